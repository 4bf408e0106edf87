// Hooks for the file-transfer tests in our binary, run in the application's own page next to its
// own sync engine and transfer runner: books stored and queued as the library stores and queues
// them, a deletion as the library asks for it, a waited download, the database's state, and leases
// aged as a restarted page finds them once the old page's leases ran out.
import { getAllRecords, putLocalRecord, runTransaction } from "../../src/store/database";
import { localFacade } from "../../src/store/facade";
import { IndexedDbFileSystem, bookFilePath } from "../../src/store/fileSystem";
import { upsertLibraryBooks } from "../../src/store/library";
import { SCHEDULER_LEASE_ID } from "../../src/store/sync/queue";
import { putBlob } from "../../src/store/transferHttp";
import { enqueueTransfer, waitForTransfer } from "../../src/store/transfers";
import type { BookRecord, TaskRecord } from "../../src/store/types";

function bytesOf(size: number, seed: number): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 1) bytes[i] = (i * 31 + seed) & 0xff;
  return bytes;
}

const transferShell = {
  online: () => navigator.onLine,

  /** A book stored on this device with its file, queued for the shelf and for its upload. */
  async storeBook(name: string, bookId: string, size: number): Promise<string> {
    const book: BookRecord = {
      bookId,
      hash: `h-${bookId}`,
      title: `Title ${bookId}`,
      format: "EPUB",
      createdAt: 1_000,
    };
    await new IndexedDbFileSystem(name).writeFile(
      bookFilePath(book),
      "Books",
      new Blob([bytesOf(size, size & 0xff)]),
    );
    await upsertLibraryBooks(name, [book]);
    return enqueueTransfer(name, book, "file.upload");
  },

  /** A pre-signed PUT with its upload progress, as the transfers send a chunk. */
  async putWithProgress(url: string, size: number): Promise<{ events: number; loaded: number }> {
    let events = 0;
    let loaded = 0;
    await putBlob(url, new Blob([bytesOf(size, 3)]), {
      onProgress: (done) => {
        events += 1;
        loaded = done;
      },
    });
    return { events, loaded };
  },

  async deleteBook(bookId: string): Promise<void> {
    await localFacade.deleteShelfBook(bookId);
  },

  /** A shelf book whose file is only on the service, downloaded as the reader waits for it. */
  async download(name: string, bookId: string, url: string): Promise<{ size: number; complete: boolean }> {
    const book: BookRecord = {
      bookId,
      hash: `h-${bookId}`,
      title: "Downloaded",
      format: "EPUB",
      url,
      synced: true,
    };
    await putLocalRecord(name, "books", `book:${bookId}`, book);
    const id = await enqueueTransfer(name, book, "file.download");
    const result = await waitForTransfer(name, id);
    const stored = await new IndexedDbFileSystem(name).readBlob(bookFilePath(book), "Books");
    return { size: stored?.size ?? -1, complete: result.complete === true };
  },

  async state(name: string) {
    const [tasks, books, checkpoints] = await Promise.all(
      (["tasks", "books", "checkpoints"] as const).map((store) => getAllRecords(name, store)),
    );
    return {
      tasks,
      books,
      transfers: (checkpoints as { id: string; value?: unknown }[]).filter((c) =>
        c.id.startsWith("transfer:"),
      ),
    };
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

(window as unknown as { transferShell: typeof transferShell }).transferShell = transferShell;
