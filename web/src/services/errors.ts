// The errors of service access: each an `Error` with a fixed `code` (and `retryable` where it is
// known), except the two type errors of a refused target and the time-out's DOM exception.

export interface ServiceError extends Error {
  code: string;
  retryable?: boolean;
}

export const API_SESSION_CHANGED = "API_SESSION_CHANGED";
export const API_REQUEST_INVALID = "API_REQUEST_INVALID";
export const API_RESPONSE_TOO_LARGE = "API_RESPONSE_TOO_LARGE";
export const AUTH_REAUTH_REQUIRED = "AUTH_REAUTH_REQUIRED";

export const NOT_A_SERVICE_PATH = "Authenticated requests must target a Quorvel service path";
export const INVALID_SERVICE_ORIGIN = "Invalid service origin";
export const REQUEST_TIMED_OUT = "Request timed out";

export function serviceError(code: string, message: string, retryable?: boolean): ServiceError {
  const error = new Error(message) as ServiceError;
  error.code = code;
  if (retryable !== undefined) error.retryable = retryable;
  return error;
}

export const apiSessionChanged = (): ServiceError =>
  serviceError(API_SESSION_CHANGED, "The API session changed", false);

export const requestBodyTooLarge = (): ServiceError =>
  serviceError(API_REQUEST_INVALID, "Request body exceeds 32 MiB", false);

export const responseTooLarge = (): ServiceError =>
  serviceError(API_RESPONSE_TOO_LARGE, "Response too large");

export const authenticationRejected = (): ServiceError =>
  serviceError(AUTH_REAUTH_REQUIRED, "Authentication rejected", false);

export const requestTimedOut = (): DOMException => new DOMException(REQUEST_TIMED_OUT, "TimeoutError");

/** Throws the signal's reason when it is aborted. */
export function throwIfAborted(signal: AbortSignal): void {
  if (signal.aborted) throw signal.reason;
}
