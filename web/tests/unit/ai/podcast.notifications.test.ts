import { describe, expect, it } from "vitest";
import { PodcastNotifications, QUEUE_LENGTH, notificationId } from "@/ai/podcast/notifications";
import type { PodcastTask } from "@/ai/podcast/types";

const task = (localId: string, requestId = "r1"): PodcastTask => ({
  localId,
  requestId,
  podcastId: `p-${localId}`,
  title: '<img src=x onerror="alert(1)">',
  status: "partial",
  progress: 100,
  generationProgress: 50,
  playable: true,
  durationMs: 0,
  latestSegmentIndex: 0,
  retryAllowed: false,
  unread: true,
  createdAt: 7,
  updatedAt: 7,
  raw: { big: true },
});

let counter = 0;
const freshDatabase = () => `podcast-notes-${++counter}-${Math.random().toString(36).slice(2)}`;

describe("podcast notifications", () => {
  it("shows each notification once, also after a reload", async () => {
    const database = freshDatabase();
    const first = new PodcastNotifications(() => database);
    await first.add(task("a"), "playable");
    await first.add(task("a"), "playable");
    const shown = await first.shown();
    expect(shown.map((item) => item.id)).toEqual([notificationId(task("a"), "playable")]);
    expect(shown[0]!.record).not.toHaveProperty("raw");
    expect(shown[0]!.record.title).toBe('<img src=x onerror="alert(1)">');

    // A reload: a new queue over the same database.
    const reloaded = new PodcastNotifications(() => database);
    await reloaded.dismiss(shown[0]!.id);
    await reloaded.add(task("a"), "playable");
    expect(await reloaded.shown()).toEqual([]);
  });

  it("a task's new notification dismisses its earlier ones; a retry's request id makes a new one", async () => {
    const database = freshDatabase();
    const queue = new PodcastNotifications(() => database);
    await queue.add(task("a"), "failed");
    await queue.add(task("b"), "failed");
    await queue.add(task("a", "r2"), "playable");
    expect((await queue.shown()).map((item) => item.id)).toEqual(["b:r1:failed", "a:r2:playable"]);
    await queue.clearTask("b");
    expect((await queue.shown()).map((item) => item.localId)).toEqual(["a"]);
  });

  it("keeps the newest 20 and tells its listeners", async () => {
    const database = freshDatabase();
    const queue = new PodcastNotifications(() => database);
    const heard: number[] = [];
    queue.subscribe((shown) => heard.push(shown.length));
    for (let at = 0; at < QUEUE_LENGTH + 5; at++) void queue.add(task(`t${at}`), "playable");
    const shown = await queue.shown();
    expect(shown).toHaveLength(QUEUE_LENGTH);
    expect(shown[0]!.localId).toBe("t5");
    expect(heard.at(-1)).toBe(QUEUE_LENGTH);
  });
});
