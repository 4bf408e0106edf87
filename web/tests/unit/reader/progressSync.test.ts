import { afterEach, describe, expect, it, vi } from "vitest";
import { registerShutdownHook, runShutdownHooks } from "@/bridge";
import type { BookConfig, LibraryCommandSummary, ReaderLibraryCommand } from "@/reader/facade";
import { createProgressSync, progressCommandOf } from "@/reader/position/progressSync";
import {
  createDebouncedSaver,
  isSavedMove,
  positionShutdownHook,
  savePosition,
} from "@/reader/position/saver";

const SAVE_FAILED_TEXT = "Could not save reading progress. Please try again.";

const summary = (positions: Record<string, unknown> = {}): LibraryCommandSummary => ({
  accountId: "acct",
  generation: 0,
  positions: positions as LibraryCommandSummary["positions"],
});

function harness(run?: (account: string | null, c: ReaderLibraryCommand) => Promise<LibraryCommandSummary>) {
  const config: BookConfig = { fraction: 0.5, location: "epubcfi(/6/4!/4)" };
  const calls: [string | null, ReaderLibraryCommand][] = [];
  const errors: string[] = [];
  const sync = createProgressSync({
    runLibraryCommand: async (account, command) => {
      calls.push([account, command]);
      if (run) return run(account, command);
      return summary({ h1: { lastReadAt: 4242 } });
    },
    currentAccount: () => "acct",
    book: () => ({ book: { hash: "h1", bookId: "b1", title: "", format: "EPUB" }, config }),
    setConfig: (_key, patch) => Object.assign(config, patch),
    showError: (content) => errors.push(content),
  });
  return { config, calls, errors, sync };
}

describe("sync-book-progress", () => {
  const disposers: (() => void)[] = [];
  afterEach(() => disposers.splice(0).forEach((d) => d()));

  it("reads the account once, sends the position and takes the service time of the answer", async () => {
    const { sync, calls, config } = harness();
    disposers.push(sync.dispose);
    await sync.sync("h1");
    expect(calls).toEqual([
      ["acct", { kind: "read" }],
      [
        "acct",
        { kind: "progress", bookId: "b1", bookKey: "h1", fraction: 0.5, location: "epubcfi(/6/4!/4)" },
      ],
    ]);
    expect(config.progressUpdatedAt).toBe(4242);
  });

  it("sends the same position once, and again after a failed send", async () => {
    let fail = true;
    const { sync, calls, errors } = harness(async (_a, c) => {
      if (c.kind === "progress" && fail) throw new Error("disk full");
      return summary();
    });
    disposers.push(sync.dispose);
    vi.spyOn(console, "error").mockImplementation(() => {});
    await sync.sync("h1");
    expect(errors).toEqual([SAVE_FAILED_TEXT]);
    fail = false;
    await sync.sync("h1");
    await sync.sync("h1");
    expect(calls.filter(([, c]) => c.kind === "progress")).toHaveLength(2);
  });

  it("chains commands in order and leaves progressUpdatedAt when the position moved meanwhile", async () => {
    const order: number[] = [];
    const releases: (() => void)[] = [];
    const { sync, config } = harness(async (_a, c) => {
      if (c.kind === "progress") {
        await new Promise<void>((r) => releases.push(r));
        order.push(c.fraction);
      }
      return summary({ h1: { lastReadAt: 7 } });
    });
    disposers.push(sync.dispose);
    const first = sync.sync("h1");
    await vi.waitFor(() => expect(releases).toHaveLength(1));
    config.fraction = 0.6;
    const second = sync.sync("h1");
    releases[0]!();
    await first;
    expect(config.progressUpdatedAt).toBeUndefined();
    await vi.waitFor(() => expect(releases).toHaveLength(2));
    releases[1]!();
    await second;
    expect(order).toEqual([0.5, 0.6]);
    expect(config.progressUpdatedAt).toBe(7);
  });

  it("writes nothing into an account that is no longer the page's", async () => {
    const { sync, errors } = harness(async (account, c) => {
      if (c.kind === "progress" && account !== "other") throw new Error("The account changed");
      return summary();
    });
    disposers.push(sync.dispose);
    vi.spyOn(console, "error").mockImplementation(() => {});
    await sync.sync("h1");
    expect(errors).toEqual([SAVE_FAILED_TEXT]);
  });

  it.each([[{ fraction: 1.2 }], [{ fraction: "0.5" }], [{ location: "x" }]])(
    "config %j sends nothing",
    (config) => {
      expect(
        progressCommandOf(
          "h1",
          { hash: "h1", bookId: "b1", title: "", format: "EPUB" },
          config as BookConfig,
        ),
      ).toBeNull();
    },
  );

  it("a derived copy reports under its source book", () => {
    expect(
      progressCommandOf(
        "h2",
        { hash: "h2", bookId: "b2", sourceBookId: "b1", title: "", format: "EPUB" },
        { fraction: 0 },
      ),
    ).toMatchObject({ bookId: "b1", bookKey: "h2", location: null });
  });

  it("its shutdown hook waits for queued commands", async () => {
    let release!: () => void;
    const { sync } = harness(async (_a, c) => {
      if (c.kind === "progress") await new Promise<void>((r) => (release = r));
      return summary();
    });
    disposers.push(sync.dispose);
    void sync.sync("h1");
    let done = false;
    const hooks = runShutdownHooks().then(() => (done = true));
    await vi.waitFor(() => expect(release).toBeTypeOf("function"));
    expect(done).toBe(false);
    release();
    await hooks;
    expect(done).toBe(true);
  });
});

describe("saving while reading", () => {
  it.each([
    ["page", false, true, true],
    ["scroll", false, true, true],
    ["navigation", false, true, true],
    ["page", false, false, false],
    ["user-scroll", true, true, true],
    ["user-scroll", false, true, false],
    ["snap", false, true, false],
    ["selection", false, true, false],
    [undefined, false, true, false],
  ])("a move for %s (PDF %s, restored %s) is saved: %s", (reason, isPdf, restored, saved) => {
    expect(isSavedMove(reason, { isPdf, restored })).toBe(saved);
  });

  afterEach(() => vi.useRealTimers());

  it("saves one second after the last move, also while offline", async () => {
    vi.useFakeTimers();
    vi.spyOn(navigator, "onLine", "get").mockReturnValue(false);
    const saved: string[] = [];
    const saver = createDebouncedSaver(async (key) => void saved.push(key));
    saver.schedule("h1");
    await vi.advanceTimersByTimeAsync(600);
    saver.schedule("h1");
    await vi.advanceTimersByTimeAsync(999);
    expect(saved).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(saved).toEqual(["h1"]);
  });

  it("a close flushes the pending save at once", async () => {
    vi.useFakeTimers();
    const saved: string[] = [];
    const saver = createDebouncedSaver(async (key) => void saved.push(key));
    saver.schedule("h1");
    await saver.flush("h1");
    await vi.advanceTimersByTimeAsync(2000);
    expect(saved).toEqual(["h1"]);
  });

  it("saves only a primary view's position: the progress command and the config", async () => {
    const steps: string[] = [];
    const deps = {
      isPrimary: (key: string) => key === "h1",
      book: () => ({ book: { hash: "h1", title: "", format: "EPUB" }, config: { fraction: 0.1 } }),
      settings: () => ({ globalReadSettings: {}, globalViewSettings: {}, globalPdfViewSettings: {} }),
      syncProgress: async (key: string) => void steps.push(`sync ${key}`),
      saveConfig: async (key: string) => void steps.push(`config ${key}`),
    };
    await savePosition("h2", deps);
    await savePosition("h1", deps);
    expect(steps).toEqual(["sync h1", "config h1"]);
  });
});

describe("the page's shutdown hook", () => {
  it("saves the position, waits for its command, then saves the settings, before the hooks end", async () => {
    const steps: string[] = [];
    let release!: () => void;
    const { sync } = harness(async (_a, c) => {
      if (c.kind === "progress") {
        steps.push("command sent");
        await new Promise<void>((r) => (release = r));
        steps.push("command done");
      }
      return summary();
    });
    const saver = createDebouncedSaver(async () => void steps.push("debounced save"));
    saver.schedule("h1");
    const remove = registerShutdownHook(
      positionShutdownHook({
        cancelPending: () => saver.cancel(),
        savePosition: async () => {
          steps.push("position");
          void sync.sync("h1");
        },
        progressIdle: () => sync.idle(),
        saveSettings: async () => void steps.push("settings"),
      }),
    );
    const hooks = runShutdownHooks().then(() => steps.push("hooks done"));
    await vi.waitFor(() => expect(release).toBeTypeOf("function"));
    expect(steps).toEqual(["position", "command sent"]);
    release();
    await hooks;
    expect(steps).toEqual(["position", "command sent", "command done", "settings", "hooks done"]);
    remove();
    sync.dispose();
  });
});
