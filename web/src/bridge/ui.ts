// The native side of the UI-ready hand-shake: the window state, `desktop_ui_ready`
// and the error screens' release of the window. The hook that watches the committed route lives
// in the frame's window chrome.
import { logger } from "../log/logger";
import { invokeNative, isDesktopShell } from "./native";
import { afterNextPaint } from "./paint";

/** Result of `desktop_window_state`. */
export interface WindowState {
  platform: string;
  effects: boolean;
  generation: number;
}

/** Reads the window state (`desktop_window_state`). */
export function desktopWindowState(): Promise<WindowState> {
  return invokeNative<WindowState>("desktop_window_state");
}

/** Sends `desktop_ui_ready` {generation} (never traced). */
export function sendUiReady(generation: number): Promise<void> {
  return invokeNative("desktop_ui_ready", { generation }).then(() => undefined);
}

/**
 * For an error screen when it mounts: records "app.startup.error_screen_committed" at level
 * error and, inside the shell, after the next paint sends `desktop_ui_ready` {generation 0}
 * (errors printed). Returns a function that cancels the pending call (for the unmount).
 */
export function announceErrorScreen(metadata?: Record<string, unknown>): () => void {
  logger.error("app.startup.error_screen_committed", metadata);
  if (!isDesktopShell()) return () => {};
  return afterNextPaint(() => {
    sendUiReady(0).catch((error: unknown) => console.error(error));
  });
}
