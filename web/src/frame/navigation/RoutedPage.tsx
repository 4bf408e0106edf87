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
  resolveRoute,
  type PageKey,
  type PageModule,
  type RouteEntry,
  type RouteKey,
} from "./routes";
import { runStartupStep } from "../startupStep";

function lazyPage(entry: RouteEntry<PageModule>) {
  return lazy(() => runStartupStep(entry.stage, entry.load));
}

// One lazy component per page, made once: each loads its module inside the start-up step named by
// the module's stage name.
const PAGES = {} as Record<RouteKey, ComponentType>;
for (const key of ROUTE_KEYS) PAGES[key] = lazyPage(ROUTES[key]);
const SHARE_PAGE = lazyPage(SHARE_ROUTE);
const LibraryLayout = lazy(() => runStartupStep(LIBRARY_LAYOUT.stage, LIBRARY_LAYOUT.load));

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
