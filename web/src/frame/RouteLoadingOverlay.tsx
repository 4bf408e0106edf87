// The route-loading overlay: a navigation that has not committed after 1 s shows a
// full-window spinner; it goes again after 15 s at the latest, on "popstate", on any change of
// path or query, and on unmount.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "./i18n";
import { usePathname, useSearch } from "./navigation/hooks";
import { anchorOf, isPlainPrimaryClick } from "./navigation/linkInterception";
import { NAVIGATION_EVENT, ROUTE_LOADING_EVENT, dispatchRouteLoading } from "./navigation/navigate";
import { isInsideTarget, resolveTarget } from "./navigation/targets";

export const ROUTE_LOADING_SHOW_MS = 1_000;
export const ROUTE_LOADING_HIDE_MS = 15_000;

// The capturing click listener's part: a plain click on a same-origin link without `target` or
// `download` announces the navigation it is about to cause.
function announceLinkNavigation(event: MouseEvent): void {
  if (!isPlainPrimaryClick(event)) return;
  const anchor = anchorOf(event);
  if (!anchor || anchor.hasAttribute("target") || anchor.hasAttribute("download")) return;
  const url = resolveTarget(anchor.getAttribute("href") ?? "");
  if (!url || !isInsideTarget(url)) return;
  dispatchRouteLoading(url);
}

export function RouteLoadingOverlay() {
  const { t } = useTranslation();
  const location = usePathname() + useSearch();
  // The location the overlay was raised over: it shows only while that page is on screen, so a
  // change of path or query hides it however the show and the navigation's render interleave
  // (the show is urgent, the navigation a transition that can commit before it).
  const [raisedOn, setRaisedOn] = useState<string | null>(null);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  // What is on screen: a render for a pending navigation may never commit.
  const committed = useRef(location);
  if (raisedOn !== null && raisedOn !== location) setRaisedOn(null);

  useEffect(() => {
    const clearTimers = () => {
      for (const timer of timers.current) clearTimeout(timer);
      timers.current = [];
    };
    const onStart = () => {
      clearTimers();
      const from = committed.current;
      timers.current = [
        setTimeout(() => setRaisedOn(from), ROUTE_LOADING_SHOW_MS),
        setTimeout(() => setRaisedOn(null), ROUTE_LOADING_HIDE_MS),
      ];
    };
    const onPopState = () => {
      clearTimers();
      setRaisedOn(null);
    };
    // A navigation back to the page on screen before the pending one committed: nothing is left
    // to wait for, and the committed location never changes to clear the timers.
    const onNavigation = () => {
      if (window.location.pathname + window.location.search !== committed.current) return;
      clearTimers();
      setRaisedOn(null);
    };
    window.addEventListener(ROUTE_LOADING_EVENT, onStart);
    window.addEventListener("popstate", onPopState);
    window.addEventListener(NAVIGATION_EVENT, onNavigation);
    document.addEventListener("click", announceLinkNavigation, true);
    return () => {
      window.removeEventListener(ROUTE_LOADING_EVENT, onStart);
      window.removeEventListener("popstate", onPopState);
      window.removeEventListener(NAVIGATION_EVENT, onNavigation);
      document.removeEventListener("click", announceLinkNavigation, true);
      clearTimers();
    };
  }, []);

  // At commit, before any timer due meanwhile can run.
  useLayoutEffect(() => {
    committed.current = location;
    for (const timer of timers.current) clearTimeout(timer);
    timers.current = [];
  }, [location]);

  if (raisedOn !== location) return null;
  return (
    <div className="route-loading-overlay" role="status" aria-live="polite">
      <span className="route-loading-spinner" aria-hidden="true" />
      <span className="sr-only">{t("common_loading")}</span>
    </div>
  );
}
