// The routed page: the page's component followed by the route-commit marker, the
// pair wrapped in the library layout for paths at or below "/library"; and the route observer.
import { lazy, useEffect, useLayoutEffect, useRef, type ComponentType } from "react";
import { logger } from "@/log";
import { clearCommittedRoute, setCommittedRoute } from "./committedRoute";
import { usePathname } from "./hooks";
import {
  LIBRARY_LAYOUT,
  ROUTES,
  ROUTE_KEYS,
  SHARE_ROUTE,
  isHomePath,
  resolveRoute,
  type PageKey,
  type PageModule,
  type RouteEntry,
  type RouteKey,
} from "./routes";
import { runStartupStep } from "../startupStep";

// A route module loaded once, inside the start-up step named by its stage name. Once it is in,
// its lazy component renders at once: a settled promise would still suspend the page for a tick,
// and React then holds back the revealed page for up to 300 ms after the last fallback it showed.
function routeModule<M>(entry: RouteEntry<M>) {
  let loaded: M | undefined;
  let loading: Promise<M> | undefined;
  const load = () => (loading ??= runStartupStep(entry.stage, entry.load).then((m) => (loaded = m)));
  const thenable = {
    then: <R,>(resolve: (m: M) => R, reject: (error: unknown) => R) =>
      loaded !== undefined ? resolve(loaded) : load().then(resolve, reject),
  };
  return { load, lazy: () => thenable as unknown as Promise<M> };
}

const pageModules = {} as Record<RouteKey, ReturnType<typeof routeModule<PageModule>>>;
for (const key of ROUTE_KEYS) pageModules[key] = routeModule(ROUTES[key]);
const shareModule = routeModule(SHARE_ROUTE);
const layoutModule = routeModule(LIBRARY_LAYOUT);

// One lazy component per page, made once.
const PAGES = {} as Record<RouteKey, ComponentType>;
for (const key of ROUTE_KEYS) PAGES[key] = lazy(pageModules[key].lazy);
const SHARE_PAGE = lazy(shareModule.lazy);
const LibraryLayout = lazy(layoutModule.lazy);

/** Starts loading what the first route shows, before the first render asks for it; "/" goes on
 *  to the library at once (the start-up renders the library first), so it brings the library's
 *  modules instead. */
export function preloadRoute(path: string): void {
  const route = resolveRoute(isHomePath(path) ? "/library" : path);
  const load = (promise: Promise<unknown>) => promise.catch(() => undefined);
  if (route.page === "share") void load(shareModule.load());
  else void load(pageModules[route.page].load());
  if (route.usesLibraryLayout) void load(layoutModule.load());
}

export function pageComponent(page: PageKey): ComponentType {
  return page === "share" ? SHARE_PAGE : PAGES[page];
}

export function RouteCommitMarker({ pathname, page }: { pathname: string; page: PageKey }) {
  useLayoutEffect(() => {
    setCommittedRoute(pathname);
    logger.info("app.route.committed", { route: page });
    return () => clearCommittedRoute(pathname);
  }, [pathname, page]);
  return null;
}

function RoutePage({ page }: { page: PageKey }) {
  return page === "share" ? <SHARE_PAGE /> : <PageOf page={page} />;
}

function PageOf({ page }: { page: RouteKey }) {
  const Page = PAGES[page];
  return <Page />;
}

export function RoutedPage() {
  const route = resolveRoute(usePathname());
  const content = (
    <>
      <RoutePage page={route.page} />
      <RouteCommitMarker pathname={route.pathname} page={route.page} />
    </>
  );
  if (!route.usesLibraryLayout) return content;
  return <LibraryLayout>{content}</LibraryLayout>;
}

// Records "app.route.observed" after every change of path.
export function RouteObserver() {
  const pathname = usePathname();
  const previous = useRef<PageKey | null>(null);
  useEffect(() => {
    const route = resolveRoute(pathname).page;
    logger.info("app.route.observed", { from: previous.current, route });
    previous.current = route;
  }, [pathname]);
  return null;
}
