// The route table and route resolution. Every page and layout is a lazily loaded
// module, loaded inside the start-up step named by its stage name.
import type { ComponentType, ReactNode } from "react";

export type PageModule = { default: ComponentType };
export type LayoutModule = { default: ComponentType<{ children?: ReactNode }> };

export interface RouteEntry<M> {
  stage: string;
  load: () => Promise<M>;
}

export const ROUTE_KEYS = [
  "/",
  "/auth",
  "/contactus",
  "/font",
  "/import",
  "/library",
  "/library/libraryDetail",
  "/library/libraryFindBooks",
  "/library/notes",
  "/library/profiles",
  "/library/voices",
  "/reader",
] as const;

export type RouteKey = (typeof ROUTE_KEYS)[number];

export const ROUTES: Readonly<Record<RouteKey, RouteEntry<PageModule>>> = {
  "/": { stage: "module:@/app/page", load: () => import("@/app/page") },
  "/auth": { stage: "module:@/app/auth/page", load: () => import("@/app/auth/page") },
  "/contactus": { stage: "module:@/app/contactus/page", load: () => import("@/app/contactus/page") },
  "/font": { stage: "module:@/app/font/page", load: () => import("@/app/font/page") },
  "/import": { stage: "module:@/app/import/page", load: () => import("@/app/import/page") },
  "/library": { stage: "module:@/app/library/page", load: () => import("@/app/library/page") },
  "/library/libraryDetail": {
    stage: "module:@/app/library/libraryDetail/page",
    load: () => import("@/app/library/libraryDetail/page"),
  },
  "/library/libraryFindBooks": {
    stage: "module:@/app/library/libraryFindBooks/page",
    load: () => import("@/app/library/libraryFindBooks/page"),
  },
  "/library/notes": {
    stage: "module:@/app/library/notes/page",
    load: () => import("@/app/library/notes/page"),
  },
  "/library/profiles": {
    stage: "module:@/app/library/profiles/page",
    load: () => import("@/app/library/profiles/page"),
  },
  "/library/voices": {
    stage: "module:@/app/library/voices/page",
    load: () => import("@/app/library/voices/page"),
  },
  "/reader": { stage: "module:@/app/reader/page", load: () => import("@/app/reader/page") },
};
export type PageKey = RouteKey | "share";

export const SHARE_ROUTE: RouteEntry<PageModule> = {
  stage: "module:@/app/s/[code]/page",
  load: () => import("@/app/s/[code]/page"),
};

export const LIBRARY_LAYOUT: RouteEntry<LayoutModule> = {
  stage: "module:@/app/library/layout",
  load: () => import("@/app/library/layout"),
};

export interface RouteDescriptor {
  page: PageKey;
  pathname: string;
  usesLibraryLayout: boolean;
}

export function isRouteKey(path: string): path is RouteKey {
  return Object.hasOwn(ROUTES, path);
}

// One trailing "/" removed when the path is longer than one character.
export function normalizePathname(path: string): string {
  return path.length > 1 && path.endsWith("/") ? path.slice(0, -1) : path;
}

const SHARE_PATH = /^\/s\/([^/]+)$/;

export function resolveRoute(path: string): RouteDescriptor {
  const pathname = normalizePathname(path);
  let page: PageKey;
  if (pathname.startsWith("/auth/")) page = "/auth";
  else if (isRouteKey(pathname)) page = pathname;
  else if (SHARE_PATH.test(pathname)) page = "share";
  else page = "/";
  return { page, pathname, usesLibraryLayout: pathname.startsWith("/library") };
}

/** Whether `path` shows "/", which only moves on to the library: "/" and every unknown path (such
 *  as the shell's "/index.html"). */
export function isHomePath(path: string): boolean {
  return resolveRoute(path).page === "/";
}

// The share code of a path: the URL-decoded segment after "/s/"; a segment that does not decode
// (a malformed escape such as "%E0%A4%A") counts as no code.
export function shareCodeOf(path: string): string | null {
  const match = SHARE_PATH.exec(normalizePathname(path));
  if (!match?.[1]) return null;
  try {
    return decodeURIComponent(match[1]);
  } catch {
    return null;
  }
}

// The area of the page for the window chrome's `data-desktop-page`.
export function desktopPageOf(path: string): "library" | "reader" | "auth" | "other" {
  if (path.startsWith("/library")) return "library";
  if (path.startsWith("/reader")) return "reader";
  if (path === "/auth" || path.startsWith("/auth/")) return "auth";
  return "other";
}

export function routeEntryFor(page: PageKey): RouteEntry<PageModule> {
  return page === "share" ? SHARE_ROUTE : ROUTES[page];
}
