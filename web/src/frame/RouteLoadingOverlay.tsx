// The route-loading overlay: a navigation that has not committed after 1 s shows a
// full-window spinner; it goes again after 15 s at the latest, on "popstate", on any change of
// path or query, and on unmount.
import { useEffect, useRef, useState } from "react";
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
  const [visible, setVisible] = useState(false);
  const [shownFor, setShownFor] = useState(location);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  // What is on screen: a render for a pending navigation may never commit.
  const committed = useRef(location);

  // Any change of path or query hides the overlay.
  if (shownFor !== location) {
    setShownFor(location);
    setVisible(false);
  }

  useEffect(() => {
    const clearTimers = () => {
      for (const timer of timers.current) clearTimeout(timer);
      timers.current = [];
    };
    const onStart = () => {
      clearTimers();
      timers.current = [
        setTimeout(() => setVisible(true), ROUTE_LOADING_SHOW_MS),
        setTimeout(() => setVisible(false), ROUTE_LOADING_HIDE_MS),
      ];
    };
    const onPopState = () => {
      clearTimers();
      setVisible(false);
    };
    // A navigation back to the page on screen before the pending one committed: nothing is left
    // to wait for, and the committed location never changes to clear the timers.
    const onNavigation = () => {
      if (window.location.pathname + window.location.search !== committed.current) return;
      clearTimers();
      setVisible(false);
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

  useEffect(() => {
    committed.current = location;
    for (const timer of timers.current) clearTimeout(timer);
    timers.current = [];
  }, [location]);

  if (!visible) return null;
  return (
    <div className="route-loading-overlay" role="status" aria-live="polite">
      <span className="route-loading-spinner" aria-hidden="true" />
      <span className="sr-only">{t("common_loading")}</span>
    </div>
  );
}
