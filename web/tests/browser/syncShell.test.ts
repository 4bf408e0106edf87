// Library sync in our binary: the service launcher against the account-service stand-in with the
// sync stand-in mounted on its origin. The frame's own sync engine carries a guest's records into
// the account once, resumes its queue after the process was killed mid-push, and finishes a pull
// that was killed between change pages, leaving the device and the service in step.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { poll } from "../support/processes";
import {
  GUEST_SIGNING_KEY,
  launcherBinary,
  launchServiceShell,
  signIn,
  type LaunchedShell,
} from "../support/serviceShell";
import { AppHome } from "../support/shell";
import { createSyncService, type SyncService } from "../support/syncService";
import { bundleTestPage, callPage } from "../support/testBundle";

interface StoredRecord {
  id: string;
  value: Record<string, unknown>;
  dirty: Record<string, number>;
  deleted: boolean;
}
interface Task {
  id: string;
  entity: string;
  operation: string;
  status: string;
}
interface State {
  tasks: Task[];
  books: StoredRecord[];
  groups: StoredRecord[];
  positions: StoredRecord[];
  marks: StoredRecord[];
}

const METADATA = "/api/bookshelves/books/metadata";
const CHANGES = "/api/bookshelves/books/sync/changes";

describe.skipIf(!existsSync(launcherBinary))("library sync in our binary", () => {
  let service: AccountService;
  let sync: SyncService;
  let home: AppHome;
  let shell: LaunchedShell | undefined;
  let bundle: string;

  const page = <T>(name: string, ...args: unknown[]) =>
    callPage<T>(shell!.session, "syncShell", name, args, { serialise: true });
  const state = () => page<State>("state", service.accountId);
  const effectsOf = (prefix: string) => sync.effects.filter((effect) => effect.startsWith(prefix));

  async function launch(): Promise<LaunchedShell> {
    shell = await launchServiceShell(service, home);
    await shell.session.setTimeouts({ script: 60_000 });
    await shell.session.execute(bundle);
    return shell;
  }

  // Every live record with nothing dirty and no task left equals the service's; the rest is
  // queued; nothing the service holds is missing here.
  function expectShelfInStep(current: State): void {
    const queued = new Set(current.tasks.map((task) => task.entity));
    const local = current.books.filter((record) => !record.deleted);
    for (const record of local) {
      const entry = sync.books.get(String(record.value.bookId));
      if (Object.keys(record.dirty).length > 0 || queued.has(record.id)) continue;
      expect(entry?.status, String(record.value.bookId)).not.toBe(0);
      expect(entry?.title, String(record.value.bookId)).toBe(record.value.title);
    }
    const held = new Set(local.map((record) => record.value.bookId));
    const missing = [...sync.books.values()].filter((entry) => entry.status !== 0 && !held.has(entry.bookId));
    expect(missing).toEqual([]);
  }

  beforeAll(async () => {
    service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    sync = createSyncService();
    service.mount(sync.handle);
    bundle = await bundleTestPage("tests/support/syncShellPage.ts", "SyncShellPage", {
      "process.env.NODE_ENV": JSON.stringify("production"),
    });
    home = new AppHome();
    await launch();
  });
  afterAll(async () => {
    await shell?.stop();
    home?.remove();
    await service?.stop();
  });

  it("runs where the binary reports a network", async () => {
    // A machine without a default route reports offline and the engine never ticks.
    expect(await page<boolean>("online")).toBe(true);
  });

  it("a guest's records reach the service once after sign-in; a new start sends nothing new", async () => {
    await page("seedGuest");
    await signIn(shell!, service);
    const expected = [
      "book.metadata:gb1",
      "book.metadata:gb2",
      "group.create:Guest shelf",
      "progress:gb1:0.25",
      "mark.create:m-gb1",
    ];
    await poll(() => expected.every((effect) => sync.effects.includes(effect)), {
      what: "the guest's records at the service",
      timeoutMs: 60_000,
    });
    // File uploads wait for the transfers; everything else is done.
    await poll(async () => (await state()).tasks.every((task) => task.operation === "file.upload"), {
      what: "the account's queue to drain",
    });
    const effects = [...sync.effects];
    for (const effect of expected) expect(effects.filter((e) => e === effect)).toHaveLength(1);

    await shell!.stop();
    const pulledBefore = sync.requests.length;
    await launch();
    // The new start ran its migration again and then worked with the service.
    await poll(() => sync.requests.slice(pulledBefore).some((request) => request.path.includes("/sync/")), {
      what: "the restarted engine's pull",
      timeoutMs: 60_000,
    });
    const after = await state();
    expect(after.tasks.filter((task) => task.operation !== "file.upload")).toEqual([]);
    expect(sync.effects).toEqual(effects);
  });

  // Killed while the service held the answer of a book's creation, applied or not: after the
  // restart the creation is checked at the service, not sent again; found, it is done; not found,
  // it waits for the user and stays unsent.
  it.each([
    { applied: true, book: "kb1", effects: ["book.metadata:kb1"], left: [] },
    { applied: false, book: "kb2", effects: [], left: ["confirmation"] },
  ])("a push killed while the service held it (applied: $applied) is never applied twice", async (row) => {
    const sentBefore = sync.requests.filter((request) => request.path === METADATA).length;
    sync.fault(METADATA, { kind: "hold", apply: row.applied });
    await page("queueBooks", service.accountId, [row.book]);
    await poll(() => sync.heldCount(METADATA) > 0, { what: "the held push", timeoutMs: 30_000 });
    expect(effectsOf(`book.metadata:${row.book}`)).toEqual(row.effects);
    await shell!.kill();
    // Released before the stand-in saw the connection close, the push would be applied now.
    await poll(() => sync.connectedCount(METADATA) === 0, { what: "the killed push's connection to close" });
    sync.releaseAll();

    await launch();
    await page("ageLeases", service.accountId);
    const entity = `k-${row.book}`;
    await poll(
      async () =>
        (await state()).tasks
          .filter((task) => task.entity === entity)
          .every((task) => task.status === "confirmation"),
      { what: "the resumed queue", timeoutMs: 60_000 },
    );
    const left = (await state()).tasks.filter((task) => task.entity === entity).map((task) => task.status);
    expect(left).toEqual(row.left);
    expect(effectsOf(`book.metadata:${row.book}`)).toEqual(row.effects);
    expect(sync.requests.filter((request) => request.path === METADATA).length - sentBefore).toBe(1);
    expect(
      sync.requests.filter((request) => request.path === `/api/bookshelves/books/${row.book}`),
    ).toHaveLength(1);
  });

  it("a pull killed between change pages finishes after the restart", async () => {
    sync.addBooks(
      Array.from({ length: 1_200 }, (_, i) => ({
        bookId: `rb${String(i).padStart(4, "0")}`,
        title: `Remote ${i}`,
      })),
    );
    sync.fault(CHANGES, { kind: "hold", apply: false }, { skip: 1 });
    await shell!.session.execute('window.dispatchEvent(new Event("focus"));');
    await poll(() => sync.heldCount(CHANGES) > 0, { what: "the held second page", timeoutMs: 30_000 });
    const partial = (await state()).books.filter((record) => String(record.value.bookId).startsWith("rb"));
    expect(partial.length).toBeGreaterThan(0);
    expect(partial.length).toBeLessThan(1_200);
    await shell!.kill();
    sync.releaseAll();

    await launch();
    await page("ageLeases", service.accountId);
    await poll(
      async () =>
        (await state()).books.filter((record) => String(record.value.bookId).startsWith("rb")).length ===
        1_200,
      { what: "the remote books", timeoutMs: 60_000 },
    );
    const current = await state();
    expectShelfInStep(current);
    const ids = current.books.map((record) => record.value.bookId);
    expect(new Set(ids).size).toBe(ids.length);
  });
});
