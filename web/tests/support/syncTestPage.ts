// The sync engine's test page: hooks that browser tests drive through `window.syncTest`. The
// engine runs with its real timers, the real queue and the real transport rules, sending to the
// page's own origin (the sync stand-in serves the page); its clock can be moved ahead, as a
// restarted page would find it after the old page's leases ran out.
import { applyChanges, getAllRecords, type Change } from "../../src/store";
import { createSyncEngine, sendRequest, type SyncEngine } from "../../src/store/sync";

let engine: SyncEngine | null = null;

function seedChanges(): Change[] {
  const metadata = (bookId: string, title: string): Change => ({
    store: "books",
    id: `k-${bookId}`,
    patch: { bookId, hash: `h-${bookId}`, title, format: "EPUB" },
    operation: "book.metadata",
    ambiguous: true,
    request: {
      method: "POST",
      path: "/api/bookshelves/books/metadata",
      body: [{ bookId, sourceFileMd5: `h-${bookId}`, title }],
    },
    payload: { bookId },
  });
  return [
    metadata("b1", "One"),
    metadata("b2", "Two"),
    {
      store: "groups",
      id: "g1",
      patch: { groupId: "local:g1", name: "Shelf" },
      operation: "group.create",
      ambiguous: true,
      request: { method: "POST", path: "/api/bookshelves/book-group", body: { name: "Shelf" } },
    },
    {
      store: "books",
      id: "k-b1",
      patch: { title: "One renamed" },
      operation: "book.rename",
      request: {
        method: "POST",
        path: "/api/bookshelves/books/rename",
        body: { bookId: "b1", name: "One renamed" },
      },
    },
    {
      store: "positions",
      id: "p-b1",
      patch: { bookId: "b1", fraction: 0.5, lastReadAt: 1_000 },
      operation: "progress",
      request: {
        method: "PUT",
        path: "/api/reading/v2/records",
        body: { bookId: "b1", progress: "0.5", lastReadAt: 1_000 },
      },
      payload: { clockOffset: 0 },
    },
  ];
}

const syncTest = {
  async seed(name: string): Promise<void> {
    await applyChanges(name, seedChanges());
  },
  start(name: string, clockOffsetMs = 0): void {
    engine?.stop();
    engine = createSyncEngine({
      now: () => Date.now() + clockOffsetMs,
      isVisible: () => true,
      transport: (session, request) =>
        sendRequest((input, init) => fetch(input as string, init), session, request),
    });
    engine.start({ profileId: "p", database: name, generation: 1 });
  },
  refresh(): void {
    engine?.refresh();
  },
  stop(): void {
    engine?.stop();
    engine = null;
  },
  async state(name: string) {
    const [tasks, books, groups, positions, cursors] = await Promise.all(
      (["tasks", "books", "groups", "positions", "cursors"] as const).map((store) =>
        getAllRecords(name, store),
      ),
    );
    return { tasks, books, groups, positions, cursors };
  },
};

(window as unknown as { syncTest: typeof syncTest }).syncTest = syncTest;
