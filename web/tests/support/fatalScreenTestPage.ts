// A test page for the fatal-error screen in our binary: the application's own start-up whose
// region step fails, so that the screen and its diagnostics panel come up on the real bridge.
// `window.fatalScreen` reads the native log status and the page forwarder's dropped count that
// the panel shows.
import { invokeNative } from "../../src/bridge";
import { startApplication } from "../../src/frame/startup";
import { logForwarderStatus } from "../../src/log";

declare global {
  interface Window {
    fatalScreen: { status(): Promise<unknown>; forwarderDropped(): number };
  }
}

window.fatalScreen = {
  status: () => invokeNative("get_diagnostic_log_status"),
  forwarderDropped: () => logForwarderStatus().dropped,
};
await startApplication({ resolveRegion: () => Promise.reject(new Error("the region cannot be read")) });
document.documentElement.dataset.ready = "true";
