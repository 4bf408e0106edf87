// The engine's one way to the account service: the authenticated fetch of the API session, with
// every failure classified into a `SyncError` (may it pass by itself, may the request have arrived).
import { authenticatedFetch, type ApiSession } from "@/services";
import { SYNC_CODES, SYNC_MESSAGES, SyncError, errorCode, httpFailed } from "./errors";

export interface SyncRequest {
  method: string;
  path: string;
  body?: unknown;
  bytes?: BodyInit;
  contentType?: string;
  /** Aborts the request (a file transfer's guard). */
  signal?: AbortSignal;
}

export type Transport = (session: ApiSession, request: SyncRequest) => Promise<unknown>;

export type SessionFetch = (
  input: RequestInfo | URL,
  init: RequestInit,
  session: ApiSession,
) => Promise<Response>;

const AUTH_CODES = new Set(["200000", "200001", "200035", "200007"]);
const RETRYABLE_STATUSES = new Set([408, 429]);

function cancel(response: Response): Promise<void> {
  return response.body ? response.body.cancel().catch(() => undefined) : Promise.resolve();
}

export async function sendRequest(
  fetchFn: SessionFetch,
  session: ApiSession,
  request: SyncRequest,
): Promise<unknown> {
  const method = request.method.toUpperCase();
  const mayArrive = method !== "GET";
  const body =
    request.bytes !== undefined
      ? request.bytes
      : request.body === undefined
        ? undefined
        : JSON.stringify(request.body);
  let response: Response;
  try {
    response = await fetchFn(
      request.path,
      {
        method,
        headers: { "content-type": request.contentType ?? "application/json", "x-app-name": "quorvelai" },
        ...(body === undefined ? {} : { body }),
        ...(request.signal ? { signal: request.signal } : {}),
      },
      session,
    );
  } catch (error) {
    const code = errorCode(error);
    throw new SyncError(SYNC_MESSAGES.incomplete, {
      ...(code === undefined ? {} : { code }),
      retryable: (error as { retryable?: unknown } | null)?.retryable !== false,
      uncertain: mayArrive,
    });
  }
  const status = response.status;
  if (status >= 400) {
    await cancel(response);
    if (status === 401)
      throw new SyncError(SYNC_MESSAGES.signInAgain, { code: SYNC_CODES.auth, retryable: false, status });
    const serverSide = status === 408 || status >= 500;
    throw new SyncError(httpFailed(status), {
      code: SYNC_CODES.http,
      retryable: RETRYABLE_STATUSES.has(status) || status >= 500,
      uncertain: serverSide && mayArrive,
      status,
    });
  }
  const invalid = () =>
    new SyncError(SYNC_MESSAGES.invalidResponse, {
      code: SYNC_CODES.response,
      retryable: false,
      uncertain: mayArrive,
    });
  let envelope: unknown;
  try {
    envelope = JSON.parse(await response.text());
  } catch (error) {
    if (errorCode(error) === SYNC_CODES.sessionChanged) throw error;
    throw invalid();
  }
  if (typeof envelope !== "object" || envelope === null || Array.isArray(envelope)) throw invalid();
  const code = (envelope as { code?: unknown }).code;
  if (typeof code !== "string" && typeof code !== "number") throw invalid();
  const text = String(code);
  if (AUTH_CODES.has(text))
    throw new SyncError(SYNC_MESSAGES.signInAgain, { code: SYNC_CODES.auth, retryable: false });
  if (text !== "0") throw new SyncError(SYNC_MESSAGES.rejected, { code: text, retryable: false });
  return (envelope as { data?: unknown }).data;
}

export const serviceTransport: Transport = (session, request) =>
  sendRequest(authenticatedFetch, session, request);
