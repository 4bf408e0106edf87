// Which requests are service requests: targets on the page's own origin, without user info or a
// fragment, whose path lies below one of the service prefixes. Only these ever get credentials.
import { SHELL_PAGE_ORIGIN } from "./config";

export const SERVICE_PATH_PREFIXES: readonly string[] = Object.freeze([
  "/api",
  "/stat",
  "/server",
  "/oss-proxy",
  "/zxkf/messaging/file/v1/download",
]);

/** A path equal to a prefix, or beginning with a prefix and "/". */
export function isServicePath(pathname: string): boolean {
  return SERVICE_PATH_PREFIXES.some((prefix) => pathname === prefix || pathname.startsWith(`${prefix}/`));
}

function pageOrigin(): string {
  if (typeof window === "undefined") return SHELL_PAGE_ORIGIN;
  const origin = window.location?.origin;
  return origin && origin !== "null" ? origin : SHELL_PAGE_ORIGIN;
}

// Compared by scheme and host: the URL standard gives custom schemes (the shell's page) the
// origin "null", which would make every such page equal to every other.
export function sameOrigin(a: URL, b: URL): boolean {
  return a.protocol === b.protocol && a.host === b.host;
}

function inputText(input: string | URL | Request): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

/**
 * The path and query of a service request, or null: `input` resolved against the page origin
 * must stay on it, carry no user name, password or fragment, and have a service path.
 */
export function resolveQuorvelServicePath(input: string | URL | Request): string | null {
  let base: URL;
  let target: URL;
  try {
    base = new URL(`${pageOrigin()}/`);
    target = new URL(inputText(input), base);
  } catch {
    return null;
  }
  if (!sameOrigin(target, base)) return null;
  if (target.username || target.password || target.href.includes("#")) return null;
  if (!isServicePath(target.pathname)) return null;
  return target.pathname + target.search;
}

export function isQuorvelServiceRequest(input: string | URL | Request): boolean {
  return resolveQuorvelServicePath(input) !== null;
}
