// Shared set-up of the service-access unit tests: fresh service modules per test (their state is
// module-level), a shell fake answering the session and context commands, and a scripted fetch.
import { vi } from "vitest";
import { installNativeFake, type NativeFake } from "../support/nativeFake";

export const BASE_URL = "https://service.test/";

export interface SessionState {
  profileId: string;
  generation: number;
  database: string;
}

export interface ContextCall {
  profileId: string;
  generation: number;
  rejectedVersion?: string;
  invalidate: boolean;
}

export interface ShellStage {
  fake: NativeFake;
  session: SessionState;
  contextCalls: () => ContextCall[];
  sessionCalls: () => number;
  /** Moves the generation on and tells the page, as the shell's invalidation does. */
  changeSession(generation?: number): void;
}

/** A guest profile at generation 3; each context call hands out token "t<n>" (version "v<n>"). */
export function stageShell(options: { account?: boolean; refreshAfter?: number } = {}): ShellStage {
  const session: SessionState = { profileId: "profile-1", generation: 3, database: "AppFileSystem" };
  let issued = 0;
  const fake = installNativeFake({
    get_api_session: () => ({ ...session }),
    get_webview_request_context: (args: ContextCall) => {
      if (args.profileId !== session.profileId || args.generation !== session.generation)
        throw { code: "API_SESSION_CHANGED", message: "The API session changed.", retryable: false };
      issued += 1;
      const token = options.account ? "x-token" : "x-g-token";
      return {
        refreshAfter: options.refreshAfter ?? Date.now() + 3_600_000,
        baseUrl: BASE_URL,
        headers: {
          "x-app-name": "quorvelai",
          "x-device-id": "device-1",
          "x-lang": "en-US",
          "x-os": "linux/12/x86_64",
          [token]: `t${issued}`,
        },
        credentialVersion: `v${issued}`,
        account: options.account ?? false,
      };
    },
  });
  return {
    fake,
    session,
    contextCalls: () => fake.callsOf("get_webview_request_context").map((call) => call.args as ContextCall),
    sessionCalls: () => fake.callsOf("get_api_session").length,
    changeSession(generation = session.generation + 1) {
      session.generation = generation;
      fake.emit("quorvel://api-session-changed");
    },
  };
}

export interface SentRequest {
  url: string;
  init: RequestInit;
  headers: Headers;
}

export type FetchAnswer = (request: SentRequest) => Response | Promise<Response>;

/** Replaces the platform fetch; answers come from `answers` in turn (the last one repeats). */
export function stubFetch(...answers: FetchAnswer[]): SentRequest[] {
  const sent: SentRequest[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const request = { url: String(url), init, headers: new Headers(init.headers) };
      sent.push(request);
      const answer = answers[Math.min(sent.length - 1, answers.length - 1)];
      if (!answer) throw new Error("no answer scripted");
      return answer(request);
    }),
  );
  return sent;
}

export const json = (value: unknown, init: ResponseInit = {}): Response =>
  new Response(JSON.stringify(value), {
    ...init,
    headers: { "content-type": "application/json", ...(init.headers as Record<string, string>) },
  });

/** A body of `total` bytes in chunks of `chunk`, made as it is read. */
export function byteStream(total: number, chunk = 1 << 20): ReadableStream<Uint8Array> {
  let sent = 0;
  const block = new Uint8Array(chunk);
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      if (sent >= total) {
        controller.close();
        return;
      }
      const size = Math.min(chunk, total - sent);
      sent += size;
      controller.enqueue(size === chunk ? block : block.subarray(0, size));
    },
  });
}

/** A stream the test feeds by hand. */
export function manualStream(): {
  stream: ReadableStream<Uint8Array>;
  push(bytes: Uint8Array | string): void;
  end(): void;
} {
  let control!: ReadableStreamDefaultController<Uint8Array>;
  const stream = new ReadableStream<Uint8Array>({
    start(controller) {
      control = controller;
    },
  });
  return {
    stream,
    push: (bytes) => control.enqueue(typeof bytes === "string" ? new TextEncoder().encode(bytes) : bytes),
    end: () => control.close(),
  };
}

export async function drain(response: Response): Promise<number> {
  const reader = response.body!.getReader();
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return total;
    total += value.byteLength;
  }
}

/** Fresh service modules (module-level caches start empty). */
export async function freshServices() {
  vi.resetModules();
  return import("@/services");
}
