import { describe, expect, it } from "vitest";
import { deleteFromReader, relatedVersions, type DeleteDeps } from "@/reader/header/deleteBook";
import type { LibraryBook } from "@/store/shelf";

const book = (hash: string, fields: Partial<LibraryBook> = {}) =>
  ({ hash, bookId: `id-${hash}`, title: hash, format: "EPUB", ...fields }) as LibraryBook;

const source = book("src");
const derived = book("epub", { sourceBookId: "id-src" });
const sibling = book("txt", { sourceBookId: "id-src" });
const other = book("other");
const library = [source, derived, sibling, other];

function deps(options: { confirm?: boolean; shared?: boolean; failDelete?: boolean } = {}) {
  const log: string[] = [];
  const value: DeleteDeps = {
    library: () => library,
    check: {
      online: () => true,
      preCheck: async (ids) =>
        options.shared
          ? { cannotDeleteReasons: [{ reason: "BOOK_SHARED", bookIds: ids }] }
          : { canDeleteAll: true },
      confirm: async () => ({ confirmed: true, skip: false }),
      log: () => {},
    },
    confirm: async () => options.confirm ?? true,
    deleteInBatch: async (books) => {
      if (options.failDelete) throw new Error("offline");
      log.push(`delete ${books.map((b) => b.hash).join(",")}`);
    },
    removeFromLibrary: async (hashes) => void log.push(`remove ${hashes.join(",")}`),
    usage: (id) => log.push(id),
    notify: {
      success: (key, title) => log.push(`${key} ${title}`),
      error: (key, title) => log.push(`${key} ${title}`),
    },
    backToLibrary: () => log.push("library"),
    log: () => {},
  };
  return { value, log };
}

describe("deleting the open book", () => {
  it.each([
    [source, ["src", "epub", "txt"]],
    [derived, ["epub", "src", "txt"]],
    [other, ["other"]],
  ])("takes every version of %o", (entry, hashes) => {
    expect(relatedVersions(entry, library).map((b) => b.hash)).toEqual(hashes);
  });

  it("deletes the versions in one batch after the confirmation and returns to the library", async () => {
    const { value, log } = deps();
    await deleteFromReader(derived, value);
    expect(log).toEqual([
      "click_reader_headerBar_deleteBook",
      "click_reader_headerBar_deleteBook_confirm",
      "delete epub,src,txt",
      "remove epub,src,txt",
      "library_delete_success epub",
      "library",
    ]);
  });

  it.each([
    ["a cancelled confirmation", { confirm: false }, ["click_reader_headerBar_deleteBook"]],
    [
      "a failed deletion",
      { failDelete: true },
      [
        "click_reader_headerBar_deleteBook",
        "click_reader_headerBar_deleteBook_confirm",
        "library_delete_fail src",
      ],
    ],
  ])("%s stays in the book", async (_name, options, expected) => {
    const { value, log } = deps(options);
    await deleteFromReader(source, value);
    expect(log).toEqual(expected);
  });

  it("lets the shared-book check delete and end the flow without a second confirmation", async () => {
    const { value, log } = deps({ shared: true, confirm: false });
    await deleteFromReader(source, value);
    expect(log).toEqual([
      "click_reader_headerBar_deleteBook",
      "delete src,epub,txt",
      "remove src,epub,txt",
      "library_delete_success src",
      "library",
    ]);
  });
});
