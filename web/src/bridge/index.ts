// The native bridge: the page's only ways to call native commands and to listen
// to native events, the shutdown hooks, the UI-ready hand-shake's native calls, the outside-file
// inbox, the window-level drag state and the window calls.
export {
  isDesktopShell,
  invokeNative,
  invokeNativeText,
  listenNative,
  listenNativeOnce,
  isNativeError,
  errorCode,
  nativePrimitives,
  DESKTOP_SHELL_UNAVAILABLE,
  type NativeArgs,
  type NativeError,
  type NativeEvent,
  type NativeEventHandler,
  type NativePrimitives,
  type InvokeOptions,
  type Unlisten,
} from "./native";
export { invokeCommand, TRACED_COMMANDS, NATIVE_COMMAND_FAILED } from "./command";
export {
  registerShutdownHook,
  runResumeSteps,
  runShutdownHooks,
  type ResumeStep,
  type ShutdownHook,
} from "./shutdown";
export { afterNextPaint, nextPaint, NEXT_PAINT_FALLBACK_MS } from "./paint";
export { desktopWindowState, sendUiReady, announceErrorScreen, type WindowState } from "./ui";
export {
  subscribeOutsideFiles,
  readOutsideFile,
  releaseOutsideFiles,
  EXTERNAL_FILES_EVENT,
  type OutsideFile,
  type OutsideFileBatch,
  type OutsideFilesSubscriber,
} from "./outsideFiles";
export { watchWindowDrag, isModalDialogVisible, type WatchWindowDragOptions } from "./drag";
export { appWindow, setWebviewZoom, appVersion, openUrl, OPEN_URL_REFUSED, type WindowTheme } from "./window";
