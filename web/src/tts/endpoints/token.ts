// The token request: an HMAC-SHA1 signature over the application id, a nonce and the time,
// posted to the token endpoint; the key is only ever the signature's key.
import { SYNTHESIS_PATH } from "./settings";
import { urlForLog } from "./urls";

export interface TtsCredentials {
  appId: string;
  appKey: string;
}

export const TOKEN_TIMEOUT_MS = 10_000;
export const TOKEN_PREFIX = "speech-auth-v2 ";
const SUCCESS = 10000;

export interface TokenDeps {
  fetch: typeof fetch;
  now: () => number;
  uuid: () => string;
}

export function ttsAuthError(message: string, wsUrl: string, cause?: unknown): Error {
  const error = new Error(`${message}; wsUrl=${urlForLog(wsUrl)}`, { cause });
  error.name = "TTSAuthError";
  return error;
}

function base64(bytes: ArrayBuffer): string {
  let binary = "";
  for (const byte of new Uint8Array(bytes)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

/** Base64 of HMAC-SHA1 over the text with the key's UTF-8 bytes. */
export async function signTokenRequest(key: string, text: string): Promise<string> {
  const encoder = new TextEncoder();
  const cryptoKey = await crypto.subtle.importKey(
    "raw",
    encoder.encode(key),
    { name: "HMAC", hash: "SHA-1" },
    false,
    ["sign"],
  );
  return base64(await crypto.subtle.sign("HMAC", cryptoKey, encoder.encode(text)));
}

/** "speech-auth-v2 " and the service's token; every failure is a "TTSAuthError". */
export async function getAuthToken(
  credentials: TtsCredentials,
  wsUrl: string,
  tokenUrl: string,
  deps: TokenDeps,
): Promise<string> {
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, TOKEN_TIMEOUT_MS);
  try {
    if (!credentials.appId || !credentials.appKey) throw new Error("speech credentials are not set");
    const nonce = deps.uuid();
    const ts = deps.now();
    const signature = await signTokenRequest(
      credentials.appKey,
      `appId=${credentials.appId}&nonce=${nonce}&ts=${ts}`,
    );
    const response = await deps.fetch(tokenUrl, {
      method: "POST",
      headers: { "Content-Type": "application/json;charset=UTF-8" },
      body: JSON.stringify({ appId: credentials.appId, nonce, signature, ts, path: SYNTHESIS_PATH }),
      signal: controller.signal,
    });
    if (!response.ok) {
      throw ttsAuthError(`TTS 鉴权 HTTP 失败 ${response.status} ${response.statusText}`, wsUrl);
    }
    const body = (await response.json()) as { code?: unknown; msg?: unknown; data?: unknown };
    if (body.code === SUCCESS && typeof body.data === "string" && body.data !== "") {
      return `${TOKEN_PREFIX}${body.data}`;
    }
    throw ttsAuthError(
      `TTS 鉴权业务失败 code=${body.code ?? "unknown"} msg=${typeof body.msg === "string" && body.msg ? body.msg : "未知错误"}`,
      wsUrl,
    );
  } catch (error) {
    if (error instanceof Error && error.name === "TTSAuthError") throw error;
    if (timedOut) throw ttsAuthError(`TTS 鉴权超时 ${TOKEN_TIMEOUT_MS}ms`, wsUrl, error);
    const message = error instanceof Error ? error.message : String(error);
    throw ttsAuthError(`TTS 鉴权请求异常 ${message}`, wsUrl, error);
  } finally {
    clearTimeout(timer);
  }
}
