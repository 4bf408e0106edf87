// Inside and outside targets. Protocol and host are compared, not `URL.origin`
// (which is "null" for the shell's own scheme in some engines, and in jsdom).

// The scheme under which the shell serves the application (platform::kAppOrigin).
export const APP_SCHEME = "quorvel-app:";

const INSIDE_PROTOCOLS = new Set(["http:", "https:", APP_SCHEME]);

export interface LocationLike {
  href: string;
  protocol: string;
  host: string;
}

export function resolveTarget(target: string | URL, base: LocationLike = window.location): URL | null {
  try {
    return new URL(String(target), base.href);
  } catch {
    return null;
  }
}

// Inside: resolved against the current location, its protocol is "http:", "https:" or the shell's
// asset scheme and equals the current protocol, its host equals the current host, and it carries
// no user name or password.
export function isInsideTarget(target: string | URL, base: LocationLike = window.location): boolean {
  const url = resolveTarget(target, base);
  if (!url) return false;
  return (
    INSIDE_PROTOCOLS.has(url.protocol) &&
    url.protocol === base.protocol &&
    url.host === base.host &&
    url.username === "" &&
    url.password === ""
  );
}

// Path, query and fragment of an inside target.
export function insidePath(url: URL): string {
  return `${url.pathname}${url.search}${url.hash}`;
}
