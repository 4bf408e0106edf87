// Debian's Chromium, driven headless through playwright-core, with a fake of the shell's bridge.
// The fake is the page side of src/platform/gtk/bridge.js (`call`, `listen`, `fetchBinary`,
// `__dispatch` on a frozen window.__QUORVEL_NATIVE__ in the main frame only), defined by an init
// script before any page script runs; its commands are answered in Node by the test's handler.
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { judgeDiagnosticBatch, unknownCommandText, type AcceptedEntry } from "./nativeFake";

export const chromiumPath = process.env.QV_CHROMIUM ?? "/usr/bin/chromium";

// Answers one command: its result (serialised to JSON text for the page), or a thrown value,
// which the page's call rejects with unchanged (a {code, message, retryable} object or a text).
export type CommandHandler = (command: string, args: unknown) => unknown;

export interface NativeCall {
  command: string;
  args: unknown;
}

// A fresh desktop with one window, signed out and without an account service (as our binary
// answers on a new machine): what the frame asks for at start-up.
const profileId = "563a72f8-d338-4c5f-90b6-e22413785fb5";
const defaultAnswers: Record<string, unknown> = {
  get_service_region: {
    environment: "production",
    region: "GLOBAL",
    base: "https://localhost:9",
    source: "preset",
    ttsEndpoints: [],
  },
  get_auth_state: {
    status: "idle",
    profile: {
      id: profileId,
      kind: "anonymous",
      accountId: null,
      displayName: null,
      createdAt: 1797404964301,
      updatedAt: 1797404964301,
      lastActivatedAt: 1797404964301,
    },
    accountId: null,
    displayName: null,
    accessExpiresAt: null,
    error: null,
  },
  get_api_session: { profileId, database: "AppFileSystem", generation: 0 },
  get_pending_logout: null,
  get_telemetry_device: {
    arch: "x86_64",
    deviceId: "3c5f421e-404f-4eb7-a0c1-996819971439",
    osType: "linux",
    osVersion: "12",
    version: "1.1.0",
  },
  desktop_window_state: { platform: "linux", effects: false, generation: 0 },
  desktop_ui_ready: null,
  desktop_startup_ready: null,
  desktop_menu_language: null,
  finish_diagnostic_shutdown: null,
  take_pending_open_files: [],
  "plugin:window|is_fullscreen": false,
  "plugin:window|is_maximized": false,
  "plugin:window|is_focused": true,
};
const defaultFailures: Record<string, unknown> = {
  ensure_desktop_guest: {
    code: "GUEST_AUTH_UNAVAILABLE",
    message: "Desktop guest authentication is not configured.",
    retryable: false,
  },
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
  // The session log: entries of the batches `append_diagnostic_logs` accepted by the native
  // rules, and the error values of the batches it refused.
  log: AcceptedEntry[];
  refusals: unknown[];
  // Sends a shell event to the page, as the shell's `emit` does.
  emit(page: Page, event: string, payload: unknown): Promise<void>;
}

// Installs the fake in every page of `context`; `handler` answers first, then the session log and
// the defaults above; a command none knows fails as the shell's unknown command does.
export async function installFakeShell(
  context: BrowserContext,
  handler?: CommandHandler,
): Promise<FakeShell> {
  const calls: NativeCall[] = [];
  const log: AcceptedEntry[] = [];
  const refusals: unknown[] = [];
  const appendLogs = (payload: string) => {
    const verdict = judgeDiagnosticBatch(payload);
    if (!verdict.ok) {
      refusals.push(verdict.error);
      throw verdict.error;
    }
    log.push(...verdict.entries);
    return null;
  };
  await context.exposeBinding("__qvNativeFakeCall", async (_source, command: string, payload: string) => {
    let args: unknown;
    try {
      args = JSON.parse(payload);
    } catch {
      args = payload;
    }
    calls.push({ command, args });
    try {
      let value = await handler?.(command, args);
      if (value === undefined && command === "append_diagnostic_logs") value = appendLogs(payload);
      if (value === undefined && command in defaultFailures) return { error: defaultFailures[command] };
      if (value === undefined) value = defaultAnswers[command];
      if (value === undefined) return { error: unknownCommandText(command) };
      return { ok: JSON.stringify(value) };
    } catch (error) {
      return { error };
    }
  });
  await context.addInitScript(installFake);
  return {
    calls,
    log,
    refusals,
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

/** `extraArgs`: further switches (a fake microphone, for one). */
export async function launchChromium(extraArgs: readonly string[] = []): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", ...extraArgs],
  });
}

// Keeps every content-security-policy violation of the context's pages from their very start
// (an init script is not subject to the policy): read them with `violations(page)`.
export async function recordViolations(context: BrowserContext): Promise<void> {
  await context.addInitScript(() => {
    const seen: { directive: string; blocked: string; sample: string }[] = [];
    Object.defineProperty(window, "__qvViolations", { value: seen });
    document.addEventListener("securitypolicyviolation", (event) =>
      seen.push({ directive: event.effectiveDirective, blocked: event.blockedURI, sample: event.sample }),
    );
  });
}

export interface Violation {
  directive: string;
  blocked: string;
  sample: string;
}

export function violations(page: Page): Promise<Violation[]> {
  return page.evaluate(() => [...(window as unknown as { __qvViolations: Violation[] }).__qvViolations]);
}
