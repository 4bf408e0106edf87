// Debian's Chromium, driven headless through playwright-core, with a fake of the shell's bridge.
// The fake is the page side of src/platform/gtk/bridge.js (`call`, `listen`, `fetchBinary`,
// `__dispatch` on a frozen window.__QUORVEL_NATIVE__ in the main frame only), defined by an init
// script before any page script runs; its commands are answered in Node by the test's handler.
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";

export const chromiumPath = process.env.QV_CHROMIUM ?? "/usr/bin/chromium";

// Answers one command: its result (serialised to JSON text for the page), or a thrown value,
// which the page's call rejects with unchanged (a {code, message, retryable} object or a text).
export type CommandHandler = (command: string, args: unknown) => unknown;

export interface NativeCall {
  command: string;
  args: unknown;
}

// A signed-out desktop with one window: what the frame asks for at start-up, answered plainly.
export const defaultAnswers: Record<string, unknown> = {
  get_service_region: {
    environment: "production",
    region: "US",
    base: "https://localhost:9",
    source: "default",
    ttsEndpoints: {},
  },
  desktop_window_state: { platform: "linux", effects: false, generation: 0 },
  desktop_ui_ready: null,
  desktop_startup_ready: null,
  desktop_menu_language: null,
  append_diagnostic_logs: null,
  finish_diagnostic_shutdown: null,
  take_pending_open_files: [],
  "plugin:window|is_fullscreen": false,
  "plugin:window|is_maximized": false,
  "plugin:window|is_focused": true,
};

// Runs in the page: the bridge's shape, forwarding calls to the binding "__qvNativeFakeCall".
function installFake(): void {
  if (window.top !== window) return;
  type Answer = { ok: string } | { error: unknown };
  const binding = (window as unknown as { __qvNativeFakeCall: (c: string, a: string) => Promise<Answer> })
    .__qvNativeFakeCall;
  const listeners = new Map<string, Map<number, (payload: string, event: string) => void>>();
  let nextId = 1;
  const call = (command: string, args?: unknown): Promise<string> => {
    const payload =
      args === undefined || args === null ? "{}" : typeof args === "string" ? args : JSON.stringify(args);
    return binding(String(command), payload).then((answer) => {
      if ("ok" in answer) return answer.ok;
      throw answer.error;
    });
  };
  const fake = {
    call,
    fetchBinary: (command: string, args?: unknown) =>
      call(command, args).then((text) => new TextEncoder().encode(text).buffer),
    listen: (event: string, handler: (payload: string, event: string) => void) => {
      const name = String(event);
      const id = nextId++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name)?.set(id, handler);
      return Promise.resolve(() => listeners.get(name)?.delete(id));
    },
    __dispatch: (event: string, payload: string) => {
      for (const handler of Array.from(listeners.get(event)?.values() ?? [])) {
        try {
          handler(payload, event);
        } catch (error) {
          console.error(error);
        }
      }
    },
  };
  Object.defineProperty(window, "__QUORVEL_NATIVE__", {
    value: Object.freeze(fake),
    writable: false,
    configurable: false,
    enumerable: false,
  });
}

export interface FakeShell {
  calls: NativeCall[];
  // Sends a shell event to the page, as the shell's `emit` does.
  emit(page: Page, event: string, payload: unknown): Promise<void>;
}

// Installs the fake in every page of `context`; `handler` answers first, then `defaultAnswers`;
// a command neither knows fails as the shell's unknown command does.
export async function installFakeShell(
  context: BrowserContext,
  handler?: CommandHandler,
): Promise<FakeShell> {
  const calls: NativeCall[] = [];
  await context.exposeBinding("__qvNativeFakeCall", async (_source, command: string, payload: string) => {
    let args: unknown;
    try {
      args = JSON.parse(payload);
    } catch {
      args = payload;
    }
    calls.push({ command, args });
    try {
      const answered = handler?.(command, args);
      const value =
        answered !== undefined
          ? await answered
          : command in defaultAnswers
            ? defaultAnswers[command]
            : undefined;
      if (value === undefined) return { error: `Command ${command} not found` };
      return { ok: JSON.stringify(value) };
    } catch (error) {
      return { error };
    }
  });
  await context.addInitScript(installFake);
  return {
    calls,
    emit: (page, event, payload) =>
      page.evaluate(
        ([name, text]) =>
          (
            window as unknown as { __QUORVEL_NATIVE__: { __dispatch(e: string, p: string): void } }
          ).__QUORVEL_NATIVE__.__dispatch(name, text),
        [event, JSON.stringify(payload ?? null)] as const,
      ),
  };
}

export async function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"],
  });
}

// What a page reported about policy violations and errors, collected from the start.
export interface PageReport {
  violations: string[];
  errors: string[];
  console: string[];
}

export async function watchPage(page: Page): Promise<PageReport> {
  const report: PageReport = { violations: [], errors: [], console: [] };
  page.on("pageerror", (error) => report.errors.push(error.message));
  page.on("console", (message) => {
    const text = message.text();
    report.console.push(`${message.type()}: ${text}`);
    if (/Content Security Policy/i.test(text)) report.violations.push(text);
  });
  return report;
}
