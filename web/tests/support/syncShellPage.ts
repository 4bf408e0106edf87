// Hooks for the sync tests in our binary, run in the application's own page next to its own
// sync engine (the provider the frame mounts): records a guest made on this device, changes
// queued as the pages queue them, the databases' state, and leases aged as a restarted page
// finds them once the old page's leases ran out (the binary's clock cannot be moved).
import { applyChanges } from "../../src/store/applyChanges";
import { getAllRecords, putLocalRecord, runTransaction } from "../../src/store/database";
import { SCHEDULER_LEASE_ID } from "../../src/store/sync/queue";
import type { Change, TaskRecord } from "../../src/store/types";

const GUEST = "AppFileSystem";

const metadata = (bookId: string, title: string): Change => ({
  store: "books",
  id: `k-${bookId}`,
  patch: { bookId, hash: `h-${bookId}`, title, format: "EPUB", createdAt: 1_000 },
  operation: "book.metadata",
  ambiguous: true,
  request: {
    method: "POST",
    path: "/api/bookshelves/books/metadata",
    body: [{ bookId, sourceFileMd5: `h-${bookId}`, title }],
  },
  payload: { bookId },
});

const syncShell = {
  online: () => navigator.onLine,

  /** A guest's own books, group, position and note, made before any sync (nothing queued). */
  async seedGuest(): Promise<void> {
    for (const [bookId, title] of [
      ["gb1", "Guest one"],
      ["gb2", "Guest two"],
    ] as const)
      await putLocalRecord(GUEST, "books", `k-${bookId}`, {
        bookId,
        hash: `h-${bookId}`,
        title,
        author: "Ann",
        format: "EPUB",
        createdAt: 1_000,
      });
    await putLocalRecord(GUEST, "groups", "g-guest", { groupId: "local:g-guest", name: "Guest shelf" });
    await putLocalRecord(GUEST, "positions", "p-gb1", { bookId: "gb1", fraction: 0.25, lastReadAt: 2_000 });
    await putLocalRecord(GUEST, "marks", "m-gb1", {
      bookId: "gb1",
      cfi: "epubcfi(/6/4!/4/2/1:0)",
      text: "First words",
      type: "highlight",
    });
  },

  /** Books queued for the service as the library queues a new book: ambiguous creations. */
  async queueBooks(name: string, ids: string[]): Promise<void> {
    await applyChanges(
      name,
      ids.map((id) => metadata(id, `Title ${id}`)),
    );
  },

  async state(name: string) {
    const [tasks, books, groups, positions, marks, cursors] = await Promise.all(
      (["tasks", "books", "groups", "positions", "marks", "cursors"] as const).map((store) =>
        getAllRecords(name, store),
      ),
    );
    return { tasks, books, groups, positions, marks, cursors };
  },

  /** Every lease of the database as if its holder's time had run out. */
  async ageLeases(name: string): Promise<void> {
    await runTransaction(name, ["tasks", "checkpoints"], "readwrite", async (tx) => {
      const tasks = tx.objectStore("tasks");
      for (const task of (await tasks.getAll()) as TaskRecord[])
        if (task.status === "running") void tasks.put({ ...task, leaseUntil: 1 });
      const checkpoints = tx.objectStore("checkpoints");
      const lease = (await checkpoints.get(SCHEDULER_LEASE_ID)) as { until: number } | undefined;
      if (lease) void checkpoints.put({ ...lease, until: 1 });
    });
    window.dispatchEvent(new Event("focus"));
  },
};

(window as unknown as { syncShell: typeof syncShell }).syncShell = syncShell;
