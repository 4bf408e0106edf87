import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { sessionTaskCache } from "@/ai/podcast/tasks";
import { PodcastTracker, POLL_INTERVAL_MS } from "@/ai/podcast/tracker";
import type { PodcastStatusInfo, PodcastTask } from "@/ai/podcast/types";
import { createEventBus } from "@/services/eventBus";

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

let visibility: DocumentVisibilityState = "visible";

function setUp(active: PodcastStatusInfo[] = []) {
  const bus = createEventBus();
  const cache = sessionTaskCache();
  let database = "db1";
  const status = vi.fn(async (ids: string[]): Promise<PodcastStatusInfo[]> =>
    ids.map((podcastId) => ({ podcastId, state: "GENERATING" })),
  );
  const api = { active: vi.fn(async () => active), status };
  const notify = vi.fn();
  const updates: PodcastTask[][] = [];
  const deletes: unknown[] = [];
  bus.on("aiPodcastTask:update", (event) => void updates.push(event.detail as PodcastTask[]));
  bus.on("aiPodcastTask:delete", (event) => void deletes.push(event.detail));
  const tracker = new PodcastTracker({
    api,
    cache,
    database: () => database,
    translate: (key) => `t:${key}`,
    notify,
    bus,
  });
  return {
    bus,
    cache,
    api,
    notify,
    updates,
    deletes,
    tracker,
    switchDatabase: (name: string) => (database = name),
  };
}

const pending = (localId: string, podcastId?: string): PodcastTask => ({
  localId,
  podcastId,
  title: "mine",
  status: "pending",
  state: podcastId ? "GENERATING" : undefined,
  progress: 0,
  generationProgress: 0,
  playable: false,
  durationMs: 0,
  latestSegmentIndex: -1,
  retryAllowed: false,
  unread: false,
  createdAt: 1,
  updatedAt: 1,
});

beforeEach(() => {
  visibility = "visible";
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
  window.sessionStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("the podcast tracker", () => {
  it("starts from the active podcasts: drops id-less pending tasks, merges, notifies and polls once", async () => {
    const t = setUp([
      { podcastId: "p1", state: "PLAYABLE_GENERATING" },
      { podcastId: "p2", state: "QUEUED", title: "" },
    ]);
    t.cache.write("db1", { a: pending("a"), b: pending("b", "p1") });
    await t.tracker.refresh();
    const cached = t.cache.read("db1");
    expect(Object.keys(cached).sort()).toEqual(["b", "p2"]);
    expect(cached.b).toMatchObject({ playable: true, title: "mine" });
    expect(cached.p2).toMatchObject({ title: "t:ai_podcast_title", status: "pending" });
    expect(t.notify).toHaveBeenCalledTimes(1);
    expect(t.notify).toHaveBeenCalledWith(expect.objectContaining({ localId: "b" }), "playable");
    expect(t.updates[0]!.map((task) => task.localId)).toEqual(["b", "p2"]);
    expect(t.api.status).toHaveBeenCalledTimes(1);
    expect(t.api.status.mock.calls[0]![0].sort()).toEqual(["p1", "p2"]);
  });

  it("runs one poll at a time, every 3 s while visible, and again when visible", async () => {
    vi.useFakeTimers();
    const t = setUp();
    t.tracker.track([pending("a", "p1")]);
    const held = deferred<PodcastStatusInfo[]>();
    t.api.status.mockImplementationOnce(() => held.promise);
    t.tracker.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.api.status).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3);
    expect(t.api.status).toHaveBeenCalledTimes(1);
    held.resolve([{ podcastId: "p1", state: "GENERATING" }]);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(t.api.status).toHaveBeenCalledTimes(2);

    visibility = "hidden";
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 5);
    expect(t.api.status).toHaveBeenCalledTimes(2);
    visibility = "visible";
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(t.api.active).toHaveBeenCalledTimes(2);
    expect(t.api.status).toHaveBeenCalledTimes(3);
    t.tracker.stop();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 5);
    expect(t.api.status).toHaveBeenCalledTimes(3);
  });

  it.each(["online", "focus"])("reads the active podcasts again on %s", async (name) => {
    const t = setUp();
    t.tracker.start();
    await vi.waitFor(() => expect(t.api.active).toHaveBeenCalledTimes(1));
    window.dispatchEvent(new Event(name));
    await vi.waitFor(() => expect(t.api.active).toHaveBeenCalledTimes(2));
    t.tracker.stop();
  });

  it("a podcast the service no longer knows leaves the tracker and the cache", async () => {
    const t = setUp();
    t.tracker.track([pending("a", "p1")]);
    t.api.status.mockResolvedValueOnce([{ podcastId: "p1", found: false }]);
    await t.tracker.poll();
    expect(t.cache.read("db1")).toEqual({});
    expect(t.tracker.trackedIds).toEqual([]);
    expect(t.deletes).toEqual([{ localId: "a", podcastId: "p1" }]);
  });

  it("notifies the playable and failed ones once and stops following finished ones", async () => {
    const t = setUp();
    const inbox = vi.fn();
    t.bus.on("aiPodcastInbox:refresh", inbox);
    t.tracker.track([pending("a", "p1"), pending("b", "p2")]);
    t.api.status.mockResolvedValueOnce([
      { podcastId: "p1", state: "PLAYABLE_GENERATING" },
      { podcastId: "p2", state: "FAILED", retryAllowed: true },
    ]);
    await t.tracker.poll();
    expect(t.notify.mock.calls.map(([task, type]) => `${(task as PodcastTask).localId}:${type}`)).toEqual([
      "a:playable",
      "b:failed",
    ]);
    expect(inbox).toHaveBeenCalledTimes(1);
    expect(t.tracker.trackedIds).toEqual(["a"]);
    t.api.status.mockResolvedValueOnce([{ podcastId: "p1", state: "SUCCESS" }]);
    await t.tracker.poll();
    expect(t.notify).toHaveBeenCalledTimes(2);
    expect(t.tracker.trackedIds).toEqual([]);
    expect(t.cache.read("db1").a).toMatchObject({ status: "success" });
  });

  it("drops answers that arrive after a user or profile change", async () => {
    const t = setUp();
    t.tracker.track([pending("a", "p1")]);
    const held = deferred<PodcastStatusInfo[]>();
    t.api.status.mockImplementationOnce(() => held.promise);
    const polling = t.tracker.poll();
    t.switchDatabase("db2");
    held.resolve([{ podcastId: "p1", state: "SUCCESS" }]);
    await polling;
    expect(t.cache.read("db1").a).toMatchObject({ status: "pending" });
    expect(t.cache.read("db2")).toEqual({});
    expect(t.updates).toEqual([]);

    t.switchDatabase("db1");
    t.tracker.start();
    await vi.waitFor(() => expect(t.api.active).toHaveBeenCalledTimes(1));
    const late = deferred<PodcastStatusInfo[]>();
    t.api.active.mockImplementationOnce(() => late.promise);
    await t.bus.dispatch("globalUserChange");
    expect(t.cache.read("db1")).toEqual({});
    expect(t.tracker.trackedIds).toEqual([]);
    t.tracker.stop();
  });

  it("reads the service again when the user's database becomes current after the user change", async () => {
    const t = setUp([{ podcastId: "guest-1", state: "GENERATING" }]);
    t.tracker.start();
    await vi.waitFor(() => expect(t.api.status).toHaveBeenCalledTimes(1));
    // The sign-in announces its user while the guest's database is still the current one.
    t.api.active.mockResolvedValue([{ podcastId: "mine-1", state: "GENERATING" }]);
    await t.bus.dispatch("globalUserChange");
    await vi.waitFor(() => expect(t.api.active).toHaveBeenCalledTimes(2));
    t.switchDatabase("db2");
    t.api.status.mockResolvedValueOnce([{ podcastId: "mine-1", state: "FAILED" }]);
    await t.tracker.poll();
    await vi.waitFor(() =>
      expect(t.notify).toHaveBeenCalledWith(expect.objectContaining({ podcastId: "mine-1" }), "failed"),
    );
    expect(Object.values(t.cache.read("db2")).map((task) => task.podcastId)).toEqual(["mine-1"]);
    t.tracker.stop();
  });
});

describe("the podcast tracker while a sign-in's database becomes current", () => {
  const failing = async (ids: string[]) => ids.map((podcastId) => ({ podcastId, state: "FAILED" }));

  it("keeps following a podcast that fails meanwhile and notifies its failure once", async () => {
    vi.useFakeTimers();
    const t = setUp();
    t.tracker.start();
    await vi.advanceTimersByTimeAsync(0);
    // The sign-in announces its user while the guest's database is still the current one.
    t.api.active.mockResolvedValue([{ podcastId: "mine-1", state: "GENERATING" }]);
    await t.bus.dispatch("globalUserChange");
    await vi.advanceTimersByTimeAsync(0);
    expect(t.tracker.trackedIds).toEqual(["mine-1"]);
    // It fails before the tracker reads the service under the user's own database: the running
    // podcasts no longer list it.
    t.api.active.mockResolvedValue([]);
    t.api.status.mockImplementation(failing);
    t.switchDatabase("db2");
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3);
    expect(t.notify.mock.calls.map(([task, type]) => `${(task as PodcastTask).podcastId}:${type}`)).toEqual([
      "mine-1:failed",
    ]);
    expect(t.cache.read("db2")["mine-1"]).toMatchObject({ status: "failed" });
    expect(t.cache.read("db1")).toEqual({});
    expect(t.tracker.trackedIds).toEqual([]);
    t.tracker.stop();
  });

  it("reads the running podcasts again when the read after the user change lands too late", async () => {
    vi.useFakeTimers();
    const t = setUp();
    t.tracker.start();
    await vi.advanceTimersByTimeAsync(0);
    const late = deferred<PodcastStatusInfo[]>();
    t.api.active.mockImplementationOnce(() => late.promise);
    t.api.active.mockResolvedValue([{ podcastId: "mine-1", state: "GENERATING" }]);
    await t.bus.dispatch("globalUserChange");
    t.switchDatabase("db2");
    late.resolve([{ podcastId: "mine-1", state: "GENERATING" }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.cache.read("db1")).toEqual({});
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(t.api.active).toHaveBeenCalledTimes(3);
    expect(Object.keys(t.cache.read("db2"))).toEqual(["mine-1"]);
    expect(t.tracker.trackedIds).toEqual(["mine-1"]);
    t.tracker.stop();
  });
});
