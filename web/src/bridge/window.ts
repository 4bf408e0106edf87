// The window calls of the shell's window interface and the small desktop facilities: window
// queries and actions, webview zoom, the program's version and the opener. Outside the shell the queries answer for a plain browser window and the actions do
// nothing.
import { invokeNative, isDesktopShell } from "./native";

export type WindowTheme = "light" | "dark" | null;

function desktopOr<T>(
  command: string,
  args: Record<string, unknown> | undefined,
  fallback: () => T,
): Promise<T> {
  if (!isDesktopShell()) return Promise.resolve(fallback());
  return invokeNative<T>(command, args);
}

function action(command: string, args?: Record<string, unknown>): Promise<void> {
  return desktopOr<unknown>(command, args, () => null).then(() => undefined);
}

function onWindowEvents(names: readonly string[], handler: (event: Event) => void): () => void {
  if (typeof window === "undefined") return () => {};
  for (const name of names) window.addEventListener(name, handler);
  return () => {
    for (const name of names) window.removeEventListener(name, handler);
  };
}

/** The main window (the page follows its own resize, focus and blur events). */
export const appWindow = Object.freeze({
  isFullscreen: (): Promise<boolean> =>
    desktopOr(
      "plugin:window|is_fullscreen",
      undefined,
      () => typeof document !== "undefined" && !!document.fullscreenElement,
    ),
  isMaximized: (): Promise<boolean> => desktopOr("plugin:window|is_maximized", undefined, () => false),
  isFocused: (): Promise<boolean> =>
    desktopOr(
      "plugin:window|is_focused",
      undefined,
      () => typeof document !== "undefined" && document.hasFocus(),
    ),
  minimize: (): Promise<void> => action("plugin:window|minimize"),
  toggleMaximize: (): Promise<void> => action("plugin:window|toggle_maximize"),
  close: (): Promise<void> => action("plugin:window|close"),
  startDragging: (): Promise<void> => action("plugin:window|start_dragging"),
  setFullscreen: (value: boolean): Promise<void> => action("plugin:window|set_fullscreen", { value }),
  /** "light", "dark", or null for the desktop's own. */
  setTheme: (value: WindowTheme): Promise<void> => action("plugin:window|set_theme", { value }),
  /** Calls back on every resize of the window; returns the remover. */
  onResized: (handler: () => void): (() => void) => onWindowEvents(["resize"], () => handler()),
  /** Calls back with true on focus and false on blur of the window; returns the remover. */
  onFocusChanged: (handler: (focused: boolean) => void): (() => void) =>
    onWindowEvents(["focus", "blur"], (event) => handler(event.type === "focus")),
});

/** Sets the webview's zoom factor (1 is 100 %). */
export function setWebviewZoom(value: number): Promise<void> {
  return action("plugin:webview|set_webview_zoom", { value });
}

/** The program's version text, or null outside the shell. */
export function appVersion(): Promise<string | null> {
  return desktopOr<string | null>("plugin:app|version", undefined, () => null);
}

/** Code of the error `openUrl` rejects with for anything but http and https. */
export const OPEN_URL_REFUSED = "OPEN_URL_REFUSED";

/**
 * Opens an http or https address in the system's browser (the shell's opener); anything else
 * ("mailto:", "file:", "javascript:" …) is refused before any call. Outside the shell the
 * address opens in a new browser tab.
 */
export function openUrl(url: string | URL): Promise<void> {
  let parsed: URL;
  try {
    parsed = new URL(String(url));
  } catch {
    return Promise.reject(refused(String(url)));
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:")
    return Promise.reject(refused(parsed.protocol));
  if (!isDesktopShell()) {
    if (typeof window !== "undefined") window.open(parsed.href, "_blank", "noopener,noreferrer");
    return Promise.resolve();
  }
  return invokeNative("plugin:opener|open_url", { url: parsed.href }).then(() => undefined);
}

function refused(what: string): Error & { code: string; retryable: boolean } {
  return Object.assign(new Error(`Only http and https addresses can be opened (${what.slice(0, 64)}).`), {
    code: OPEN_URL_REFUSED,
    retryable: false,
  });
}
