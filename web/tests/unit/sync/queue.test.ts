import { describe, expect, it } from "vitest";
import { getAllRecords, getRecord, putRecord, type EntityRecord, type TaskRecord } from "@/store";
import { claimNextTask, finishTask, markTaskSent, retryAllTasks, LEASE_MS } from "@/store/sync";
import { acquireSchedulerLease, pruneCompletionMarks, releaseSchedulerLease } from "@/store/sync/queue";
import { backoffDue, dispositionOf } from "@/store/sync/policy";
import { SYNC_MESSAGES, SyncError } from "@/store/sync/errors";
import { freshName, putTasks, task } from "./support";

const NOW = 1_000_000;

async function claimedIds(tasks: TaskRecord[]): Promise<string | undefined> {
  const name = freshName();
  await putTasks(name, tasks);
  return (await claimNextTask(name, "me", { now: NOW }))?.id;
}

describe("claim order", () => {
  const running = { status: "running", owner: "other", leaseUntil: NOW + 1 } as const;
  it.each<[string, TaskRecord[], string | undefined]>([
    ["oldest first", [task("b", { createdAt: 2 }), task("a", { createdAt: 1 })], "a"],
    ["lower version at the same time", [task("b", { version: 3 }), task("a", { version: 2 })], "a"],
    ["not yet due", [task("a", { due: NOW + 1 }), task("b", { createdAt: 5 })], "b"],
    [
      "failed holds its entity",
      [task("a", { status: "failed" }), task("b", { entity: "a", createdAt: 2 })],
      undefined,
    ],
    [
      "confirmation holds its entity",
      [
        task("a", { status: "confirmation" }),
        task("b", { entity: "a", createdAt: 2 }),
        task("c", { createdAt: 3 }),
      ],
      "c",
    ],
    ["running entity waits", [task("a", running), task("b", { entity: "a", createdAt: 0 })], undefined],
    [
      "dependsOn an existing task",
      [task("a", { status: "failed" }), task("b", { dependsOn: ["a"] })],
      undefined,
    ],
    ["dependsOn a finished task", [task("b", { dependsOn: ["gone"] })], "b"],
    [
      "two running files cap a third",
      [
        task("f1", { operation: "file.upload", ...running }),
        task("f2", { operation: "file.download", ...running }),
        task("f3", { operation: "file.upload", createdAt: 2 }),
        task("r", { createdAt: 3 }),
      ],
      "r",
    ],
    [
      "one running file leaves room",
      [
        task("f1", { operation: "file.upload", ...running }),
        task("f3", { operation: "file.cover", createdAt: 2 }),
      ],
      "f3",
    ],
    [
      "metadata does not wait for an older upload",
      [
        task("u", { operation: "file.upload", entity: "k" }),
        task("m", { operation: "book.metadata", entity: "k", createdAt: 2 }),
      ],
      "m",
    ],
    [
      "upload waits for a later metadata",
      [
        task("u", { operation: "file.upload", entity: "k" }),
        task("m", { operation: "book.metadata", entity: "k", createdAt: 2, due: NOW + 9 }),
      ],
      undefined,
    ],
  ])("%s", async (_label, tasks, expected) => {
    expect(await claimedIds(tasks)).toBe(expected);
  });

  it("a claim holds the task under the owner's lease", async () => {
    const name = freshName();
    await putTasks(name, [task("a")]);
    const claimed = await claimNextTask(name, "me", { now: NOW });
    expect(claimed).toMatchObject({ status: "running", owner: "me", leaseUntil: NOW + LEASE_MS });
    expect(await claimNextTask(name, "you", { now: NOW })).toBeUndefined();
  });
});

describe("setting discards", () => {
  const push = (id: string, entity: string, extra: Partial<TaskRecord> = {}) =>
    task(id, {
      store: "settings",
      entity,
      operation: "setting",
      request: { method: "POST", path: "/api/user/config/push", body: [{}] },
      fields: ["value"],
      ...extra,
    });

  it("drops pushes of device-only settings with their dirty marks, keeps the voice configurations", async () => {
    const name = freshName();
    const record: EntityRecord = {
      id: "theme",
      value: { value: 1 },
      dirty: { value: 5, other: 9 },
      deleted: false,
    };
    await putRecord(name, "settings", record);
    await putTasks(name, [
      push("theme-push", "theme", { version: 5 }),
      push("tts", "ttsConfigs", { createdAt: 2 }),
      push("live", "font", { status: "running", owner: "x", leaseUntil: NOW + 5 }),
    ]);
    expect((await claimNextTask(name, "me", { now: NOW }))?.id).toBe("tts");
    const ids = (await getAllRecords<TaskRecord>(name, "tasks")).map((t) => t.id).sort();
    expect(ids).toEqual(["live", "tts"]);
    expect((await getRecord<EntityRecord>(name, "settings", "theme"))?.dirty).toEqual({ other: 9 });
  });

  it.each<[string, Partial<TaskRecord>, Partial<TaskRecord>, boolean]>([
    ["a later pending task with its fields supersedes", {}, {}, true],
    ["needing verification is kept", { needsVerification: true }, {}, false],
    ["a later task missing a field does not", { fields: ["value", "updatedAt"] }, {}, false],
    ["a sent later task does not", {}, { sentAt: 3 }, false],
  ])("a failed voice push: %s", async (_label, failed, later, superseded) => {
    const name = freshName();
    await putTasks(name, [
      push("old", "ttsConfigs", { status: "failed", version: 1, ...failed }),
      push("new", "ttsConfigs", { version: 2, createdAt: 2, due: NOW + 10, ...later }),
    ]);
    await claimNextTask(name, "me", { now: NOW });
    const ids = (await getAllRecords<TaskRecord>(name, "tasks")).map((t) => t.id);
    expect(ids.includes("old")).toBe(!superseded);
  });
});

describe("lease expiry", () => {
  it.each<[string, boolean, boolean, string]>([
    // operation, ambiguous, sent → status after expiry
    ["group.create", true, true, "confirmation"],
    ["statistics.merge", true, true, "confirmation"],
    ["book.metadata", true, true, "retry"],
    ["bookmark", true, true, "retry"],
    ["book.delete", true, true, "retry"],
    ["mark.create", true, true, "retry"],
    ["group.create", true, false, "retry"],
    ["book.rename", false, true, "retry"],
  ])("%s ambiguous %s sent %s → %s", async (operation, ambiguous, sent, status) => {
    const name = freshName();
    await putTasks(name, [
      task("a", {
        operation,
        ambiguous,
        status: "running",
        owner: "gone",
        leaseUntil: NOW - 1,
        ...(sent ? { sentAt: NOW - 10 } : {}),
      }),
      task("b", { entity: "a", createdAt: 5 }),
    ]);
    const claimed = await claimNextTask(name, "me", { now: NOW });
    const stored = await getRecord<TaskRecord>(name, "tasks", "a");
    expect(stored).toMatchObject({ needsVerification: ambiguous && sent, error: SYNC_MESSAGES.interrupted });
    // A task back in "retry" is due at once and taken again by this very claim.
    if (status === "retry") expect(claimed).toMatchObject({ id: "a", status: "running", owner: "me" });
    else {
      expect(stored).toMatchObject({ status, due: NOW });
      expect(stored && "owner" in stored).toBe(false);
    }
  });
});

describe("finishing", () => {
  async function claimed(name: string, one: TaskRecord, entity?: EntityRecord) {
    if (entity) await putRecord(name, one.store as "books", entity);
    await putTasks(name, [one]);
    return (await claimNextTask(name, "me", { now: NOW }))!;
  }

  it("success clears confirmed dirty marks, keeps newer ones, removes the frozen body and marks it done", async () => {
    const name = freshName();
    const book: EntityRecord = { id: "a", value: {}, dirty: { title: 4, pinned: 9 }, deleted: false };
    const t = await claimed(
      name,
      task("a", { version: 4, fields: ["title", "pinned"], operation: "book.metadata" }),
      book,
    );
    await putRecord(name, "checkpoints", { id: "wire:a:3", value: {} });
    await putRecord(name, "checkpoints", { id: "wire:a:4", value: {} });
    await putRecord(name, "checkpoints", { id: "wire:ab:4", value: {} });
    expect(await finishTask(name, t, undefined, undefined, { now: NOW })).toBe(true);
    const record = await getRecord<EntityRecord>(name, "books", "a");
    expect(record?.dirty).toEqual({ pinned: 9 });
    expect(record?.value.synced).toBe(true);
    const ids = (await getAllRecords<{ id: string }>(name, "checkpoints")).map((c) => c.id).sort();
    expect(ids).toEqual(["done:a", "wire:ab:4"]);
    expect(await getAllRecords(name, "tasks")).toEqual([]);
  });

  it.each<[string, string, unknown, string | undefined]>([
    ["group.create", "groups", { groupId: 77 }, "77"],
    ["mark.create", "marks", { noteId: "n-1" }, "n-1"],
    ["group.rename", "groups", { groupId: 77 }, undefined],
  ])("%s result sets the service id", async (operation, store, result, remoteId) => {
    const name = freshName();
    const t = await claimed(name, task("a", { operation, store }), {
      id: "a",
      value: {},
      dirty: {},
      deleted: false,
    });
    await finishTask(name, t, undefined, result, { now: NOW });
    expect((await getRecord<EntityRecord>(name, store as "groups", "a"))?.remoteId).toBe(remoteId);
  });

  it("a discarded deletion with 210002 confirms the deletion and leaves a discard mark", async () => {
    const name = freshName();
    const t = await claimed(name, task("a", { operation: "book.delete" }), {
      id: "a",
      value: {},
      dirty: {},
      deleted: true,
    });
    await finishTask(name, t, { disposition: "discarded", message: "m", code: "210002", due: 0 }, undefined, {
      now: NOW,
    });
    expect((await getRecord<EntityRecord>(name, "books", "a"))?.deletionConfirmed).toBe(true);
    expect(await getRecord(name, "checkpoints", "discarded:a")).toEqual({
      id: "discarded:a",
      completedAt: NOW,
      errorCode: "210002",
    });
  });

  it("a failure keeps the task with its error, one more attempt and no lease", async () => {
    const name = freshName();
    const t = await claimed(name, task("a"));
    await finishTask(name, t, { disposition: "retry", message: "m", code: "SYNC_HTTP", due: NOW + 5 });
    const stored = await getRecord<TaskRecord>(name, "tasks", "a");
    expect(stored).toMatchObject({
      status: "retry",
      error: "m",
      errorCode: "SYNC_HTTP",
      due: NOW + 5,
      attempts: 1,
    });
    expect(stored?.owner).toBeUndefined();
    expect(stored?.leaseUntil).toBeUndefined();
  });

  it.each<[string, Partial<TaskRecord>]>([
    ["another owner", { owner: "you" }],
    ["another version", { version: 2 }],
    ["not running", { status: "retry" }],
  ])("nothing is recorded for %s", async (_label, stored) => {
    const name = freshName();
    const t = await claimed(name, task("a"));
    await putTasks(name, [{ ...t, ...stored }]);
    expect(await finishTask(name, t)).toBe(false);
    expect(await getRecord(name, "tasks", "a")).toMatchObject(stored);
  });

  it("marking sent requires the claim; retry wakes failed and retrying tasks", async () => {
    const name = freshName();
    const t = await claimed(name, task("a", { ambiguous: true, needsVerification: true }));
    expect(await markTaskSent(name, t, { now: NOW })).toMatchObject({
      sentAt: NOW,
      needsVerification: false,
    });
    await expect(markTaskSent(name, { ...t, owner: "you" })).rejects.toThrow("Task ownership changed");
    await putTasks(name, [
      task("f", { status: "failed", error: "e", errorCode: "c", due: 9 }),
      task("c", { status: "confirmation", due: 9 }),
    ]);
    await retryAllTasks(name);
    const byId = new Map((await getAllRecords<TaskRecord>(name, "tasks")).map((one) => [one.id, one]));
    expect(byId.get("f")).toMatchObject({ status: "pending", due: 0 });
    expect(byId.get("f")?.error).toBeUndefined();
    expect(byId.get("c")?.status).toBe("confirmation");
  });

  it("completion marks older than a day are pruned", async () => {
    const name = freshName();
    await putRecord(name, "checkpoints", { id: "done:old", completedAt: NOW - 86_400_001 });
    await putRecord(name, "checkpoints", { id: "discarded:old", completedAt: NOW - 86_400_001 });
    await putRecord(name, "checkpoints", { id: "done:new", completedAt: NOW - 5 });
    await putRecord(name, "checkpoints", { id: "sequence", value: 1 });
    await pruneCompletionMarks(name, NOW);
    const ids = (await getAllRecords<{ id: string }>(name, "checkpoints")).map((c) => c.id).sort();
    expect(ids).toEqual(["done:new", "sequence"]);
  });
});

describe("scheduler lease", () => {
  it("is refused while another owner's is live and taken once it ran out or was released", async () => {
    const name = freshName();
    expect(await acquireSchedulerLease(name, "a", NOW)).toBe(true);
    expect(await acquireSchedulerLease(name, "b", NOW + LEASE_MS - 1)).toBe(false);
    expect(await acquireSchedulerLease(name, "b", NOW + LEASE_MS + 1)).toBe(true);
    await releaseSchedulerLease(name, "a");
    expect(await acquireSchedulerLease(name, "a", NOW + LEASE_MS + 2)).toBe(false);
    await releaseSchedulerLease(name, "b");
    expect(await acquireSchedulerLease(name, "a", NOW + LEASE_MS + 2)).toBe(true);
  });
});

describe("dispositions", () => {
  const err = (code: string, retryable: boolean, uncertain = false) =>
    new SyncError("m", { code, retryable, uncertain });
  it.each<[string, Partial<TaskRecord>, SyncError, string]>([
    ["progress 230005", { operation: "progress" }, err("230005", false), "discarded"],
    ["progress 230005 uncertain", { operation: "progress" }, err("230005", false, true), "failed"],
    [
      "single deletion 210002",
      { operation: "book.delete", request: { method: "DELETE", path: "/p", body: ["a"] } },
      err("210002", false),
      "discarded",
    ],
    [
      "several deletions 210002",
      { operation: "book.delete", request: { method: "DELETE", path: "/p", body: ["a", "b"] } },
      err("210002", false),
      "failed",
    ],
    ["ambiguous uncertain", { ambiguous: true }, err("SYNC_HTTP", true, true), "confirmation"],
    ["ambiguous certain retryable", { ambiguous: true }, err("SYNC_HTTP", true), "retry"],
    ["not retryable", {}, err("SYNC_RESPONSE", false), "failed"],
    [
      "download third failure",
      { operation: "file.download", attempts: 2 },
      err("SYNC_NETWORK", true),
      "retry",
    ],
    [
      "download fourth failure",
      { operation: "file.download", attempts: 3 },
      err("SYNC_NETWORK", true),
      "failed",
    ],
  ])("%s", (_label, extra, error, expected) => {
    expect(dispositionOf(task("a", extra), error)).toBe(expected);
  });

  it.each([
    [0, 1_600, 2_000],
    [7, 204_800, 256_000],
    [8, 240_000, 300_000],
    [20, 240_000, 300_000],
  ])("backoff after %i earlier failures lies in [%i, %i] ms", (attempts, low, high) => {
    expect(backoffDue(0, attempts, 0)).toBe(low);
    expect(backoffDue(0, attempts, 1)).toBe(high);
  });
});
