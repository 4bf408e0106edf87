// The authenticated fetch: every request of the page to a service path goes through it. It
// takes the credentials from the shell's request context (the page sends none of its own), keeps
// the request inside the API session it started under, bounds bodies and time, and renews a
// rejected credential once before it reports the rejection.
import { assertApiSession, loadApiSession, registerRequestController, type ApiSession } from "./apiSession";
import {
  INVALID_SERVICE_ORIGIN,
  NOT_A_SERVICE_PATH,
  authenticationRejected,
  requestBodyTooLarge,
  requestTimedOut,
  responseTooLarge,
  throwIfAborted,
} from "./errors";
import { abortable } from "./abortable";
import { interfaceLanguage } from "./language";
import { requestContext, type WebviewRequestContext } from "./requestContext";
import { isServicePath, resolveQuorvelServicePath, sameOrigin } from "./servicePath";

export const REQUEST_BODY_LIMIT = 33_554_432;
export const RESPONSE_BODY_LIMIT = 67_108_864;
export const DOWNLOAD_PATH = "/zxkf/messaging/file/v1/download";
export const DOWNLOAD_BODY_LIMIT = 104_857_600;
export const REQUEST_TIMEOUT_MS = 60_000;

/** Removed from every caller's headers: credentials, session keys and what the context sets. */
export const STRIPPED_REQUEST_HEADERS: readonly string[] = Object.freeze([
  "authorization",
  "cookie",
  "host",
  "content-length",
  "transfer-encoding",
  "x-quorvel-profile",
  "x-quorvel-generation",
  "x-token",
  "x-refresh-token",
  "x-g-token",
  "x-g-refresh-token",
  "x-device-id",
  "x-user-agent",
  "x-os",
  "x-v",
  "x-time-zone",
  "x-lang",
  "x-client-region",
  "x-client-sys-region",
]);

const ACCOUNT_REJECTIONS = new Set(["200000", "200001", "200035"]);
const GUEST_REJECTIONS = new Set(["200007"]);
const PODCASTS_PATH = "/api/reading/podcasts";
const EVENT_STREAM = "text/event-stream";
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

interface RequestParts {
  method: string;
  headers: Headers;
  body: BodyInit | ReadableStream<Uint8Array> | null;
  signal: AbortSignal | null;
  cache: RequestCache | undefined;
  /** Outlives the page (a cancel sent while the page goes). */
  keepalive: boolean;
}

function requestParts(input: RequestInfo | URL, init: RequestInit | undefined): RequestParts {
  const base = input instanceof Request ? input : undefined;
  return {
    method: (init?.method ?? base?.method ?? "GET").toUpperCase(),
    headers: new Headers(init?.headers ?? base?.headers),
    body: init?.body !== undefined ? init.body : (base?.body ?? null),
    signal: init?.signal !== undefined ? init.signal : (base?.signal ?? null),
    cache: init?.cache ?? base?.cache,
    keepalive: init?.keepalive ?? base?.keepalive ?? false,
  };
}

function bodySize(body: unknown): number | undefined {
  if (body instanceof ArrayBuffer) return body.byteLength;
  if (ArrayBuffer.isView(body)) return body.byteLength;
  if (typeof Blob !== "undefined" && body instanceof Blob) return body.size;
  return undefined;
}

// The whole request body in memory; over the limit it fails as soon as the count passes it.
async function readRequestBody(parts: RequestParts, signal: AbortSignal): Promise<Uint8Array | undefined> {
  if (parts.body === null || parts.body === undefined) return undefined;
  const known = bodySize(parts.body);
  if (known !== undefined && known > REQUEST_BODY_LIMIT) throw requestBodyTooLarge();
  const wrapped = new Response(parts.body as BodyInit);
  const type = wrapped.headers.get("content-type");
  if (type && !parts.headers.has("content-type")) parts.headers.set("content-type", type);
  if (!wrapped.body) return new Uint8Array(0);
  const reader = wrapped.body.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    throwIfAborted(signal);
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > REQUEST_BODY_LIMIT) {
      await reader.cancel().catch(() => undefined);
      throw requestBodyTooLarge();
    }
    chunks.push(value);
  }
  if (chunks.length === 1) return chunks[0];
  const body = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    body.set(chunk, at);
    at += chunk.byteLength;
  }
  return body;
}

function serviceTarget(servicePath: string, baseUrl: string): URL {
  const base = new URL(baseUrl);
  const target = new URL(servicePath, base);
  if (!sameOrigin(target, base)) throw new TypeError(INVALID_SERVICE_ORIGIN);
  // Parsed again under the service's scheme the path must still be a service path.
  if (!isServicePath(target.pathname)) throw new TypeError(NOT_A_SERVICE_PATH);
  return target;
}

function serviceHeaders(caller: Headers, context: WebviewRequestContext, pathname: string): Headers {
  const headers = new Headers(caller);
  for (const name of STRIPPED_REQUEST_HEADERS) headers.delete(name);
  for (const [name, value] of Object.entries(context.headers)) headers.set(name, value);
  const language = interfaceLanguage();
  if (language) headers.set("x-lang", language);
  if (pathname === PODCASTS_PATH || pathname.startsWith(`${PODCASTS_PATH}/`)) {
    const os = headers.get("x-os");
    headers.set("x-os", os ? (os.split("/")[0] ?? os) : "unknown");
  }
  return headers;
}

function responseLimit(pathname: string): number {
  return pathname === DOWNLOAD_PATH ? DOWNLOAD_BODY_LIMIT : RESPONSE_BODY_LIMIT;
}

// The source's reason when our own controller ended the read.
function readFailure(error: unknown, signal: AbortSignal): unknown {
  return signal.aborted ? signal.reason : error;
}

// The response body counted: each chunk stops if aborted; past the limit (not for event
// streams) the stream fails with "API_RESPONSE_TOO_LARGE" and the source is cancelled.
function countedBody(
  source: ReadableStream<Uint8Array>,
  limit: number | null,
  signal: AbortSignal,
): ReadableStream<Uint8Array> {
  const reader = source.getReader();
  let count = 0;
  return new ReadableStream<Uint8Array>(
    {
      async pull(stream) {
        let chunk: ReadableStreamReadResult<Uint8Array>;
        try {
          chunk = await abortable(reader.read(), signal);
        } catch (error) {
          reader.cancel().catch(() => undefined);
          throw readFailure(error, signal);
        }
        if (chunk.done) {
          stream.close();
          return;
        }
        count += chunk.value.byteLength;
        if (limit !== null && count > limit) {
          reader.cancel().catch(() => undefined);
          throw responseTooLarge();
        }
        stream.enqueue(chunk.value);
      },
      cancel(reason) {
        return reader.cancel(reason);
      },
    },
    { highWaterMark: 0 },
  );
}

// The caller's body: each chunk after the abort and session checks; the end, a failure or the
// consumer's cancel runs the clean-up.
function guardedBody(
  source: ReadableStream<Uint8Array>,
  session: ApiSession,
  controller: AbortController,
  cleanUp: () => void,
): ReadableStream<Uint8Array> {
  const reader = source.getReader();
  return new ReadableStream<Uint8Array>(
    {
      async pull(stream) {
        try {
          const chunk = await abortable(reader.read(), controller.signal);
          if (chunk.done) {
            cleanUp();
            stream.close();
            return;
          }
          await assertApiSession(session);
          throwIfAborted(controller.signal);
          stream.enqueue(chunk.value);
        } catch (error) {
          const failure = readFailure(error, controller.signal);
          controller.abort(failure);
          cleanUp();
          reader.cancel(failure).catch(() => undefined);
          throw failure;
        }
      },
      cancel(reason) {
        controller.abort(reason);
        cleanUp();
        return reader.cancel(reason);
      },
    },
    { highWaterMark: 0 },
  );
}

async function isRejection(response: Response, account: boolean): Promise<boolean> {
  if (response.status === 401) return true;
  const type = response.headers.get("content-type");
  if (type !== null && !type.includes("json") && !type.startsWith("text/plain")) return false;
  let envelope: unknown;
  try {
    envelope = await response.clone().json();
  } catch {
    return false;
  }
  if (typeof envelope !== "object" || envelope === null) return false;
  const code = (envelope as { code?: unknown }).code;
  if (code === undefined || code === null) return false;
  return (account ? ACCOUNT_REJECTIONS : GUEST_REJECTIONS).has(String(code));
}

function cancelBody(response: Response): Promise<void> {
  return response.body ? response.body.cancel().catch(() => undefined) : Promise.resolve();
}

/**
 * `fetch` for service paths: the credentials of the shell's request context, sent only to its
 * origin. `session` pins the request to an API session (default: the current one). The body of
 * the answer streams; a session change cancels it at any point.
 */
export async function authenticatedFetch(
  input: RequestInfo | URL,
  init?: RequestInit,
  session?: ApiSession,
): Promise<Response> {
  const servicePath = resolveQuorvelServicePath(input);
  if (servicePath === null) throw new TypeError(NOT_A_SERVICE_PATH);
  const parts = requestParts(input, init);
  const callerSignal = parts.signal;
  if (callerSignal?.aborted) throw callerSignal.reason;

  const controller = new AbortController();
  const onCallerAbort = () => controller.abort(callerSignal?.reason);
  callerSignal?.addEventListener("abort", onCallerAbort);
  let unregister: (() => void) | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let cleaned = false;
  const cleanUp = () => {
    if (cleaned) return;
    cleaned = true;
    unregister?.();
    clearTimeout(timer);
    callerSignal?.removeEventListener("abort", onCallerAbort);
  };

  try {
    unregister = await registerRequestController(controller);
    const pinned = session ?? (await loadApiSession());
    await assertApiSession(pinned);
    const accept = parts.headers.get("accept") ?? "";
    const eventStream = accept.includes(EVENT_STREAM);
    if (!eventStream) timer = setTimeout(() => controller.abort(requestTimedOut()), REQUEST_TIMEOUT_MS);
    const body =
      parts.method === "GET" || parts.method === "HEAD"
        ? undefined
        : await readRequestBody(parts, controller.signal);
    let context = await requestContext(pinned);

    for (let attempt = 1; ; attempt += 1) {
      throwIfAborted(controller.signal);
      await assertApiSession(pinned);
      const target = serviceTarget(servicePath, context.baseUrl);
      const fetched = await fetch(target.href, {
        method: parts.method,
        headers: serviceHeaders(parts.headers, context, target.pathname),
        body: body as BodyInit | undefined,
        signal: controller.signal,
        credentials: "omit",
        redirect: "error",
        ...(parts.cache ? { cache: parts.cache } : {}),
        ...(parts.keepalive ? { keepalive: true } : {}),
      });
      await assertApiSession(pinned);
      throwIfAborted(controller.signal);

      const init = { status: fetched.status, statusText: fetched.statusText, headers: fetched.headers };
      const streamsEvents = (fetched.headers.get("content-type") ?? "").includes(EVENT_STREAM);
      const counted = fetched.body
        ? new Response(
            countedBody(
              fetched.body,
              streamsEvents ? null : responseLimit(target.pathname),
              controller.signal,
            ),
            init,
          )
        : fetched;
      const rejected = await isRejection(counted, context.account);
      throwIfAborted(controller.signal);
      await assertApiSession(pinned);

      if (rejected) {
        await cancelBody(counted);
        if (attempt === 1) {
          context = await requestContext(pinned, context.credentialVersion);
          continue;
        }
        // The shell gives the credential up; the rejection is what the caller hears either way.
        await requestContext(pinned, context.credentialVersion, true).catch(() => undefined);
        throw authenticationRejected();
      }
      if (!counted.body || NULL_BODY_STATUSES.has(fetched.status)) {
        cleanUp();
        return new Response(null, init);
      }
      return new Response(guardedBody(counted.body, pinned, controller, cleanUp), init);
    }
  } catch (error) {
    controller.abort(error);
    cleanUp();
    throw error;
  }
}

/** The same function under its desktop name. */
export const desktopApiFetch = authenticatedFetch;
