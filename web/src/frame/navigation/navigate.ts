// In-page navigation: navigate, the router object and the navigation shortcuts.
// Route changes never reload the document.
import { isDesktopShell, openUrl } from "@/bridge";
import { logger } from "@/log";
import { resolveRoute } from "./routes";
import { insidePath, isInsideTarget, resolveTarget } from "./targets";

export const NAVIGATION_EVENT = "quorvel:navigation";
export const ROUTE_LOADING_EVENT = "quorvel-route-loading-start";

export interface NavigateOptions {
  replace?: boolean;
}

function openOutside(url: string): void {
  if (isDesktopShell()) {
    // The main frame stays on the application's own documents: outside targets go to the browser.
    void Promise.resolve()
      .then(() => openUrl(url))
      .catch((error: unknown) => console.error("failed to open an outside link", error));
    return;
  }
  window.location.assign(url);
}

export function notifyNavigation(): void {
  window.dispatchEvent(new Event(NAVIGATION_EVENT));
}

export function navigate(target: string | URL, options: NavigateOptions = {}): void {
  const url = resolveTarget(target);
  if (!url) return;
  if (!isInsideTarget(url)) {
    openOutside(url.href);
    return;
  }
  const replace = options.replace === true;
  logger.info("app.route.navigation_requested", {
    from: resolveRoute(window.location.pathname).page,
    to: resolveRoute(url.pathname).page,
    replace,
  });
  const path = insidePath(url);
  if (replace) window.history.replaceState(window.history.state, "", path);
  else window.history.pushState(null, "", path);
  notifyNavigation();
}

export const router = {
  push: (target: string) => navigate(target),
  replace: (target: string) => navigate(target, { replace: true }),
  back: () => window.history.back(),
  forward: () => window.history.forward(),
  refresh: () => notifyNavigation(),
  prefetch: (_target?: string) => Promise.resolve(),
};

export type Router = typeof router;

// The route-loading overlay's start event is not sent for the current path and query, nor
// between two pages at or below "/library".
export function shouldShowRouteLoading(target: string | URL, current: Location = window.location): boolean {
  const url = resolveTarget(target, current);
  if (!url) return false;
  if (url.pathname + url.search === current.pathname + current.search) return false;
  if (current.pathname.startsWith("/library") && url.pathname.startsWith("/library")) return false;
  return true;
}

export function dispatchRouteLoading(target: string | URL): void {
  if (!shouldShowRouteLoading(target)) return;
  const url = resolveTarget(target);
  window.dispatchEvent(
    new CustomEvent(ROUTE_LOADING_EVENT, { detail: { url: url?.href ?? String(target) } }),
  );
}

function go(target: string, options: NavigateOptions = {}): void {
  dispatchRouteLoading(target);
  navigate(target, options);
}

// Open the reader with the caller's query and `ids` set to the book id or file hash.
export function openReader(id: string, query?: Record<string, string> | URLSearchParams): void {
  const params = new URLSearchParams(query);
  params.set("ids", id);
  go(`/reader?${params.toString()}`);
}

// Go to sign-in, coming back to the current path and query afterwards.
export function goToSignIn(): void {
  const { pathname, search } = window.location;
  const back = pathname === "/auth" ? "/" : `${pathname}${search}`;
  go(`/auth?redirect=${encodeURIComponent(back)}`);
}

export function goToLibrary(query?: Record<string, string> | URLSearchParams | string): void {
  const text = query === undefined ? "" : new URLSearchParams(query).toString();
  go(text ? `/library?${text}` : "/library");
}

export function replaceToLibrary(): void {
  go("/library", { replace: true });
}
