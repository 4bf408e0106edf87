// The one HTTP client of the page: requests through the routed fetch, answers read as the
// service's {code, message, data} envelope, failures reported and shown once.
import { normalizeError, reportBusinessException } from "./businessException";
import { eventBus, type GlobalMessage } from "./eventBus";
import { networkInfo } from "./network";
import { routedFetch } from "./routedFetch";

export const HTTP_TIMEOUT_MS = 60_000;
export const API_FAILED_PREFIX = "[API请求失败]";
export const OFFLINE_MESSAGE = "Network Error: You are offline";

/** Credential problems belong to the sign-in road: never a toast of their own. */
const CREDENTIAL_CODES = new Set(["200000", "200001", "200007"]);
/** Failures that are somebody else's to report: rejected unchanged and quietly. */
const QUIET_NAMES = new Set(["CanceledError", "RefreshTokenError", "LoginSessionExpiredError"]);

export interface Envelope<T = unknown> {
  code: number | string;
  message?: string;
  data?: T;
}

export interface RequestConfig {
  method?: string;
  url: string;
  params?: Record<string, unknown>;
  data?: unknown;
  headers?: Record<string, string>;
  signal?: AbortSignal;
  /** "json" (default) reads an envelope; the others return the body as it is. */
  responseType?: "json" | "text" | "blob" | "arraybuffer";
  /** No toast for a failed envelope. */
  skipGlobalBusinessError?: boolean;
  /** No toast at all. */
  silent?: boolean;
  /** Accepted for the callers' sake: tokens come from the shell's request context here. */
  allowEmptyGuestToken?: boolean;
}

export interface HttpClientOptions {
  transport?: (input: RequestInfo | URL, init?: RequestInit) => Promise<Response>;
  timeoutMs?: number;
  baseUrl?: string;
}

const shown = new WeakSet<object>();

/** True when a toast was already shown for this error. */
export function wasShown(error: unknown): boolean {
  return typeof error === "object" && error !== null && shown.has(error);
}

function markShown(error: unknown): void {
  if (typeof error === "object" && error !== null) shown.add(error);
}

function named(name: string, message: string, extra: Record<string, unknown> = {}): Error {
  const error = new Error(message);
  error.name = name;
  return Object.assign(error, extra);
}

// Without query or fragment: what is printed and reported of a target.
function plainUrl(url: string): string {
  const cut = url.search(/[?#]/);
  return cut < 0 ? url : url.slice(0, cut);
}

function withParams(url: string, params: Record<string, unknown> | undefined): string {
  if (!params) return url;
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null) continue;
    for (const item of Array.isArray(value) ? value : [value]) query.append(key, String(item));
  }
  const text = query.toString();
  if (!text) return url;
  return `${url}${url.includes("?") ? "&" : "?"}${text}`;
}

function isPlainData(data: unknown): boolean {
  if (typeof data !== "object" || data === null) return typeof data === "number" || typeof data === "boolean";
  if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) return false;
  if (typeof Blob !== "undefined" && data instanceof Blob) return false;
  if (typeof FormData !== "undefined" && data instanceof FormData) return false;
  if (data instanceof URLSearchParams || data instanceof ReadableStream) return false;
  return true;
}

function requestBody(data: unknown, headers: Headers): BodyInit | undefined {
  if (data === undefined || data === null) return undefined;
  if (isPlainData(data)) return JSON.stringify(data);
  // The platform writes the form's own content type (with its boundary).
  if (typeof FormData !== "undefined" && data instanceof FormData) headers.delete("content-type");
  return data as BodyInit;
}

function isEnvelope(value: unknown): value is Envelope {
  return (
    typeof value === "object" && value !== null && "code" in value && (value as Envelope).code !== undefined
  );
}

async function readBody(response: Response, type: RequestConfig["responseType"]): Promise<unknown> {
  if (type === "blob") return response.blob();
  if (type === "arraybuffer") return response.arrayBuffer();
  const text = await response.text();
  if (type === "text" || text === "") return text;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function toast(error: unknown, content: unknown, config: RequestConfig): void {
  if (config.skipGlobalBusinessError || config.silent) return;
  markShown(error);
  const message: GlobalMessage = {
    msgType: "error",
    content: typeof content === "string" ? content : String(content ?? ""),
  };
  eventBus.dispatch("globalMessage", message).catch((failure: unknown) => console.error(failure));
}

function isQuiet(error: unknown): boolean {
  const record = error as { code?: unknown; name?: unknown } | null;
  return record?.code === "API_SESSION_CHANGED" || QUIET_NAMES.has(String(record?.name ?? ""));
}

export interface HttpClient {
  request<T = unknown>(config: RequestConfig): Promise<T>;
  get<T = unknown>(url: string, config?: Omit<RequestConfig, "url" | "method">): Promise<T>;
  delete<T = unknown>(url: string, config?: Omit<RequestConfig, "url" | "method">): Promise<T>;
  post<T = unknown>(
    url: string,
    data?: unknown,
    config?: Omit<RequestConfig, "url" | "method" | "data">,
  ): Promise<T>;
  put<T = unknown>(
    url: string,
    data?: unknown,
    config?: Omit<RequestConfig, "url" | "method" | "data">,
  ): Promise<T>;
}

export function createHttpClient(options: HttpClientOptions = {}): HttpClient {
  const transport = options.transport ?? routedFetch;
  const timeoutMs = options.timeoutMs ?? HTTP_TIMEOUT_MS;
  const baseUrl = options.baseUrl ?? "";

  // Transport and HTTP failures: quiet ones unchanged, the others printed, reported and shown.
  const transportFailure = (error: unknown, config: RequestConfig, method: string): never => {
    if (isQuiet(error)) throw error;
    const normal = normalizeError(error);
    const status = (error as { status?: unknown } | null)?.status;
    const url = plainUrl(config.url);
    console.error(API_FAILED_PREFIX, {
      method,
      url,
      status,
      code: normal.errorCode,
      message: normal.errorMsg,
    });
    void reportBusinessException("REQ_FAILED", {
      url,
      method,
      errorCode: typeof status === "number" ? status : normal.errorCode,
      errorMsg: normal.errorMsg,
      netInfo: networkInfo(),
    });
    toast(error, (error as { message?: unknown } | null)?.message ?? normal.errorMsg, config);
    throw error;
  };

  const send = async (config: RequestConfig, method: string): Promise<Response> => {
    const headers = new Headers({ "Content-Type": "application/json;charset=UTF-8" });
    for (const [name, value] of Object.entries(config.headers ?? {})) headers.set(name, value);
    try {
      if (typeof navigator !== "undefined" && navigator.onLine === false)
        throw named("OfflineError", OFFLINE_MESSAGE);
      headers.set("x-app-name", "quorvelai");
    } catch (error) {
      const normal = normalizeError(error);
      console.error(API_FAILED_PREFIX, {
        method,
        url: plainUrl(config.url),
        status: undefined,
        code: normal.errorCode,
        message: normal.errorMsg,
      });
      throw error;
    }
    const body = method === "GET" || method === "HEAD" ? undefined : requestBody(config.data, headers);
    const controller = new AbortController();
    const caller = config.signal;
    const onAbort = () => controller.abort(caller?.reason);
    if (caller?.aborted) onAbort();
    caller?.addEventListener("abort", onAbort);
    const timer = setTimeout(
      () =>
        controller.abort(
          named("TimeoutError", `timeout of ${timeoutMs}ms exceeded`, { code: "ECONNABORTED" }),
        ),
      timeoutMs,
    );
    try {
      return await transport(withParams(baseUrl + config.url, config.params), {
        method,
        headers,
        body,
        signal: controller.signal,
      });
    } catch (error) {
      // The caller's own abort is a cancellation, as every client reports it.
      if (caller?.aborted) throw named("CanceledError", "canceled", { code: "ERR_CANCELED", cause: error });
      throw error;
    } finally {
      clearTimeout(timer);
      caller?.removeEventListener("abort", onAbort);
    }
  };

  const request = async <T>(config: RequestConfig): Promise<T> => {
    const method = (config.method ?? "GET").toUpperCase();
    let response: Response;
    let data: unknown;
    try {
      response = await send(config, method);
      if (!response.ok) {
        const failed = await readBody(response, "json").catch(() => undefined);
        throw named("HttpError", `Request failed with status code ${response.status}`, {
          status: response.status,
          response: { status: response.status, data: failed },
        });
      }
      data = await readBody(response, config.responseType);
    } catch (error) {
      if ((error as { name?: unknown } | null)?.name === "OfflineError") throw error;
      return transportFailure(error, config, method);
    }
    if (data === "" || data === undefined || data === null) {
      throw { status: response.status, error: new Error("ERROR REQUEST") };
    }
    if (!isEnvelope(data)) return data as T;
    const code = String(data.code);
    if (CREDENTIAL_CODES.has(code)) throw data;
    if (code === "0") return data as T;
    console.error(API_FAILED_PREFIX, { code: data.code, message: data.message });
    toast(data, data.message, config);
    throw data;
  };

  const withMethod =
    (method: string) =>
    <T>(url: string, config: Omit<RequestConfig, "url" | "method"> = {}) =>
      request<T>({ ...config, url, method });
  const withData =
    (method: string) =>
    <T>(url: string, data?: unknown, config: Omit<RequestConfig, "url" | "method" | "data"> = {}) =>
      request<T>({ ...config, url, method, data });

  return {
    request,
    get: withMethod("GET"),
    delete: withMethod("DELETE"),
    post: withData("POST"),
    put: withData("PUT"),
  };
}

export const httpClient: HttpClient = createHttpClient();
