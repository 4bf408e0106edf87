// The window chrome drawn by the page and the UI-ready hand-shake,
// inside the desktop shell only. The bar "desktop-chrome" holds the drag region and, except on
// macOS, the window controls; in full screen the bar is not drawn.
import { useCallback, useEffect, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import {
  afterNextPaint,
  appWindow,
  desktopWindowState,
  isDesktopShell,
  invokeNative,
  sendUiReady,
  type WindowState,
} from "@/bridge";
import { logger } from "@/log";
import { useTranslation } from "./i18n";
import { menuLanguage } from "./languages";
import { useCommittedRoute } from "./navigation/committedRoute";
import { usePathname } from "./navigation/hooks";
import { desktopPageOf, isHomePath, normalizePathname } from "./navigation/routes";
import { runStartupStep } from "./startupStep";
import { useTheme } from "./theme";

export const ROOT_ATTRIBUTES = [
  "data-desktop",
  "data-window-effects",
  "data-window-focused",
  "data-window-fullscreen",
  "data-desktop-page",
] as const;

interface WindowFlags {
  fullscreen: boolean;
  maximized: boolean;
  focused: boolean;
}

// Window calls print and ignore their errors.
function windowCall(name: string, call: () => Promise<unknown>): void {
  void Promise.resolve()
    .then(call)
    .catch((error: unknown) => console.error(`window call ${name} failed`, error));
}

function useWindowFlags(): WindowFlags {
  const [flags, setFlags] = useState<WindowFlags>({ fullscreen: false, maximized: false, focused: true });
  useEffect(() => {
    let active = true;
    let generation = 0;
    const read = () => {
      const request = ++generation;
      Promise.all([appWindow.isFullscreen(), appWindow.isMaximized(), appWindow.isFocused()])
        .then(([fullscreen, maximized, focused]) => {
          if (active && request === generation) setFlags({ fullscreen, maximized, focused });
        })
        .catch((error: unknown) => console.error("failed to read the window state", error));
    };
    read();
    const stopResize = appWindow.onResized(read);
    const stopFocus = appWindow.onFocusChanged((focused) => {
      setFlags((current) => (current.focused === focused ? current : { ...current, focused }));
      read();
    });
    return () => {
      active = false;
      stopResize();
      stopFocus();
    };
  }, []);
  return flags;
}

function useMenuLanguage(): void {
  const { i18n } = useTranslation();
  const language = menuLanguage(i18n.resolvedLanguage, i18n.language);
  useEffect(() => {
    invokeNative("desktop_menu_language", { language }).catch((error: unknown) =>
      console.error("failed to set the menu language", error),
    );
  }, [language]);
}

// The window state read ahead of the first render (`prefetchWindowState`), so that the first
// committed route finds it known; the first chrome mounted takes it, later ones read afresh.
interface EarlyState {
  promise: Promise<WindowState>;
  value?: WindowState;
}
let early: EarlyState | undefined;

export function prefetchWindowState(): void {
  if (early || !isDesktopShell()) return;
  const entry: EarlyState = { promise: runStartupStep("window.state", desktopWindowState) };
  entry.promise.then(
    (value) => (entry.value = value),
    () => undefined,
  );
  early = entry;
}

function useWindowState(): WindowState | null {
  const [state, setState] = useState<WindowState | null>(() => early?.value ?? null);
  useEffect(() => {
    let active = true;
    const read = early?.promise ?? runStartupStep("window.state", desktopWindowState);
    early = undefined;
    read
      .then((value) => {
        if (active) setState(value);
      })
      .catch((error: unknown) => console.error("failed to read the desktop window state", error));
    return () => {
      active = false;
    };
  }, []);
  return state;
}

// The interface is ready once the window state is known and the committed route is the current
// path; "/" (and every unknown path, such as the shell's "/index.html", which shows "/") only moves
// on to the library and never counts.
export function isUiReady(
  state: WindowState | null,
  pathname: string,
  committedRoute: string | null,
): boolean {
  return state !== null && !isHomePath(pathname) && committedRoute === normalizePathname(pathname);
}

// The UI-ready hand-shake: once the window state is known and the committed route is the current
// path (never "/"), send `desktop_ui_ready` with the state's generation after the next paint;
// every later committed navigation sends it again.
function useUiReady(state: WindowState | null, pathname: string): void {
  const committedRoute = useCommittedRoute();
  useEffect(() => {
    logger.info("app.startup.readiness_checked", {
      route: pathname,
      committedRoute,
      windowStateReady: state !== null,
    });
    if (!state || !isUiReady(state, pathname, committedRoute)) return;
    const generation = state.generation;
    return afterNextPaint(() => {
      runStartupStep("ui.ready", () => sendUiReady(generation)).catch((error: unknown) =>
        console.error("failed to report the interface ready", error),
      );
    });
  }, [state, pathname, committedRoute]);
}

function DesktopChrome({ children }: { children?: ReactNode }) {
  const { t } = useTranslation();
  const { themeMode } = useTheme();
  const pathname = usePathname();
  const state = useWindowState();
  const { fullscreen, maximized, focused } = useWindowFlags();
  useMenuLanguage();
  useUiReady(state, pathname);

  const known = state !== null;
  const desktopPage = desktopPageOf(pathname);

  useEffect(() => {
    if (!state) return;
    const root = document.documentElement;
    root.setAttribute("data-desktop", state.platform);
    root.setAttribute("data-window-effects", String(state.effects));
    root.setAttribute("data-window-focused", String(focused));
    root.setAttribute("data-window-fullscreen", String(fullscreen));
    root.setAttribute("data-desktop-page", desktopPage);
  }, [state, focused, fullscreen, desktopPage]);

  useEffect(
    () => () => {
      for (const name of ROOT_ATTRIBUTES) document.documentElement.removeAttribute(name);
    },
    [],
  );

  useEffect(() => {
    if (!known) return;
    windowCall("setTheme", () => appWindow.setTheme(themeMode === "auto" ? null : themeMode));
  }, [known, themeMode]);

  const onPress = useCallback((event: ReactMouseEvent) => {
    if (event.button !== 0 || event.detail !== 1) return;
    windowCall("startDragging", () => appWindow.startDragging());
  }, []);
  const onDoubleClick = useCallback((event: ReactMouseEvent) => {
    if (event.button !== 0) return;
    windowCall("toggleMaximize", () => appWindow.toggleMaximize());
  }, []);

  const frameClass = known
    ? `desktop-frame${desktopPage === "library" ? " desktop-frame-library" : ""}`
    : undefined;
  return (
    <>
      {known && !fullscreen ? (
        <div className="desktop-chrome" role="toolbar" aria-label={t("desktop_window_toolbar")}>
          <div className="desktop-drag-region" onMouseDown={onPress} onDoubleClick={onDoubleClick} />
          {state.platform !== "macos" ? (
            <div className="desktop-window-controls">
              <button
                type="button"
                className="desktop-minimize"
                aria-label={t("desktop_window_minimize")}
                title={t("desktop_window_minimize")}
                onClick={() => windowCall("minimize", () => appWindow.minimize())}
              >
                −
              </button>
              <button
                type="button"
                className="desktop-maximize"
                aria-label={t(maximized ? "desktop_window_restore" : "desktop_window_maximize")}
                title={t(maximized ? "desktop_window_restore" : "desktop_window_maximize")}
                onClick={() => windowCall("toggleMaximize", () => appWindow.toggleMaximize())}
              >
                {maximized ? "❐" : "□"}
              </button>
              <button
                type="button"
                className="desktop-close"
                aria-label={t("common_close")}
                title={t("common_close")}
                onClick={() => windowCall("close", () => appWindow.close())}
              >
                ×
              </button>
            </div>
          ) : null}
        </div>
      ) : null}
      <div className={frameClass}>{children}</div>
    </>
  );
}

export function WindowChrome({ children }: { children?: ReactNode }) {
  if (!isDesktopShell()) return <>{children}</>;
  return <DesktopChrome>{children}</DesktopChrome>;
}
