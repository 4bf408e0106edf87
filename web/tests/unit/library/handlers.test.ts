import { describe, expect, it, vi } from "vitest";
import { createLibraryActions, type ActionDeps, type ShelfService } from "@/app/library/actions/handlers";
import { DELETE_CANCELLED, DELETE_HIJACKED, type LibraryBook, type LibraryGroup } from "@/store/shelf";

const book = (fields: Partial<LibraryBook> = {}): LibraryBook => ({
  hash: "h",
  bookId: "b",
  title: "t",
  format: "EPUB",
  ...fields,
});

function setup(overrides: Partial<ActionDeps> = {}, service: Partial<ShelfService> = {}) {
  const shown: string[] = [];
  const updated: LibraryBook[] = [];
  const progress: (number | null)[] = [];
  const calls: string[] = [];
  const fullService: ShelfService = {
    deleteBooksInBatch: vi.fn(() => Promise.resolve()),
    renameBook: vi.fn((target: LibraryBook, title: string) => {
      target.title = title;
      return Promise.resolve();
    }),
    setBookGroup: vi.fn(() => Promise.resolve()),
    uploadBook: vi.fn(() => Promise.resolve({ queued: true as const, taskId: "t-local" })),
    downloadBook: vi.fn(() => Promise.resolve()),
    ...service,
  };
  const deps: ActionDeps = {
    service: () => Promise.resolve(fullService),
    database: () => "acct",
    signedIn: () => true,
    library: () => [],
    groups: () => [],
    updateBook: (value) => {
      updated.push(value);
      return Promise.resolve();
    },
    removeBooks: (hashes) => {
      calls.push(`remove:${hashes.join(",")}`);
      return Promise.resolve();
    },
    deleteGroups: (ids) => {
      calls.push(`groups:${ids.join(",")}`);
      return Promise.resolve(true);
    },
    applyPins: vi.fn(),
    facade: {
      addBooksMetadata: vi.fn(() => Promise.resolve({ code: 0 })),
      pinShelfBooks: vi.fn(() => Promise.resolve({ code: 0 })),
      pinShelfGroups: vi.fn(() => Promise.resolve({ code: 0 })),
    },
    enqueueUpload: vi.fn(() => Promise.resolve("t-1")),
    waitForTransfer: vi.fn((_db, _id, onProgress) => {
      onProgress({ progress: 1, total: 2 });
      return Promise.resolve({});
    }),
    setUploadProgress: (_key, percent) => progress.push(percent),
    emit: (event) => calls.push(event),
    notify: {
      success: (key) => shown.push(`ok:${key}`),
      error: (key) => shown.push(`error:${key}`),
      lasting: (key) => shown.push(`lasting:${key}`),
    },
    confirm: () => Promise.resolve(true),
    deleteCheck: () => Promise.resolve(),
    openReader: vi.fn(),
    goToSignIn: vi.fn(),
    patchOpenReader: vi.fn(),
    log: () => undefined,
    now: () => 1_000,
    ...overrides,
  };
  return { actions: createLibraryActions(deps), deps, service: fullService, shown, updated, progress, calls };
}

describe("upload", () => {
  it("records the shelf entry of an unsynced book, queues and waits for the file, then pushes", async () => {
    const { actions, deps, shown, updated, progress, calls } = setup();
    await actions.upload(book({ cloudSyncFailed: true }));
    expect(deps.facade.addBooksMetadata).toHaveBeenCalledWith([
      expect.objectContaining({ bookId: "b", sourceFileMd5: "h" }),
    ]);
    expect(deps.enqueueUpload).toHaveBeenCalledWith("acct", expect.objectContaining({ hash: "h" }));
    expect(progress.slice(0, 2)).toEqual([0, 50]);
    expect(updated.at(-1)).toMatchObject({ cloudSyncFailed: false });
    expect(calls).toContain("libraryPush");
    expect(shown).toEqual(["ok:common_done"]);
  });

  it.each<[string, string, string[], boolean]>([
    ["sends the user to sign in", "Not authenticated", [], true],
    ["marks the book failed", "boom", ["error:library_upload_fail"], false],
  ])("a failure %s", async (_, text, expected, signIn) => {
    const { actions, deps, shown, updated, progress } = setup({
      waitForTransfer: () => Promise.reject(new Error(text)),
    });
    await actions.upload(book({ synced: true }));
    expect(shown).toEqual(expected);
    expect(deps.goToSignIn).toHaveBeenCalledTimes(signIn ? 1 : 0);
    expect(progress.at(-1)).toBe(-1);
    if (!signIn) expect(updated.at(-1)).toMatchObject({ cloudSyncFailed: true });
  });
});

describe("delete", () => {
  it("deletes a book with its derived copy after the confirmation, then pulls", async () => {
    const copy = book({ hash: "d", sourceBookId: "b" });
    const { actions, service, shown, calls } = setup({ library: () => [book(), copy] });
    await actions.deleteBook(book());
    expect(service.deleteBooksInBatch).toHaveBeenCalledWith(
      [expect.objectContaining({ hash: "h" }), copy],
      true,
    );
    expect(calls).toEqual(["remove:h,d", "libraryPull"]);
    expect(shown).toEqual(["ok:library_delete_success"]);
  });

  it.each([DELETE_HIJACKED, DELETE_CANCELLED])("%s ends the flow without a failure message", async (text) => {
    const confirm = vi.fn(() => Promise.resolve(true));
    const { actions, service, shown } = setup({
      confirm,
      deleteCheck: () => Promise.reject(new Error(text)),
    });
    await actions.deleteBook(book());
    expect(shown).toEqual([]);
    expect(confirm).not.toHaveBeenCalled();
    expect(service.deleteBooksInBatch).not.toHaveBeenCalled();
  });

  it("a batch moves category books out, deletes the books, then the categories", async () => {
    const inGroup = book({ hash: "g1", bookId: "g1", groupId: "G" });
    const group: LibraryGroup = { type: "group", groupId: "G", name: "G", title: "G", books: [inGroup] };
    const { actions, service, shown, calls } = setup();
    await actions.deleteItems([group, book()]);
    expect(service.setBookGroup).toHaveBeenCalledWith([inGroup], null);
    expect(calls).toEqual(["remove:h,g1", "libraryPull", "groups:G", "libraryPull"]);
    expect(shown).toEqual(["ok:library_batch_delete_success"]);
  });

  it("a refused deletion shows its failure", async () => {
    const { actions, shown } = setup({}, { deleteBooksInBatch: () => Promise.reject(new Error("disk")) });
    await actions.deleteBook(book());
    expect(shown).toEqual(["error:library_delete_fail"]);
  });
});

describe("pin", () => {
  it("updates the stores only when both answers are 0", async () => {
    const group: LibraryGroup = { type: "group", groupId: "G", name: "G", title: "G", books: [] };
    const ok = setup();
    expect(await ok.actions.pin([book(), group], true)).toBe(true);
    expect(ok.deps.facade.pinShelfBooks).toHaveBeenCalledWith([
      { bookId: "b", pinned: true, pinTime: 1_002 },
    ]);
    expect(ok.deps.facade.pinShelfGroups).toHaveBeenCalledWith([
      { groupId: "G", pinned: true, pinTime: 1_001 },
    ]);
    expect(ok.deps.applyPins).toHaveBeenCalledTimes(1);
    const refused = setup();
    vi.mocked(refused.deps.facade.pinShelfGroups).mockResolvedValue({ code: 1 });
    expect(await refused.actions.pin([book(), group], true)).toBe(false);
    expect(refused.deps.applyPins).not.toHaveBeenCalled();
    expect(refused.shown).toEqual(["error:common_operation_failed"]);
  });
});

it("rename patches the open reader and pulls", async () => {
  const { actions, deps, updated, calls, shown } = setup();
  expect(await actions.rename(book(), "New")).toBe(true);
  expect(updated.at(-1)?.title).toBe("New");
  expect(deps.patchOpenReader).toHaveBeenCalledWith(expect.objectContaining({ title: "New", hash: "h" }));
  expect(calls).toEqual(["libraryPull"]);
  expect(shown).toEqual(["ok:library_rename_success"]);
});
