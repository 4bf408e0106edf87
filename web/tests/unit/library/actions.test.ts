import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  DELETE_CANCELLED,
  DELETE_HIJACKED,
  DETAIL_TIMEOUT_MESSAGE,
  OpenBookError,
  checkSharedBeforeDelete,
  createDetailCache,
  isDeleteControlFlow,
  lastReadCopy,
  mergeServiceDetail,
  openBook,
  refreshedAddress,
  useDownloadStore,
  type DetailDeps,
  type LibraryBook,
  type OpenDeps,
} from "@/store/shelf";

const book = (fields: Partial<LibraryBook> = {}): LibraryBook => ({
  hash: "h",
  bookId: "b",
  title: "t",
  format: "EPUB",
  ...fields,
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

describe("opening a book", () => {
  beforeEach(() => useDownloadStore.setState({ downloading: {}, token: 0 }));

  function deps(overrides: Partial<OpenDeps> = {}): OpenDeps & { opened: string[] } {
    const opened: string[] = [];
    return {
      opened,
      library: () => [],
      signedIn: () => false,
      downloadBook: (value) => Promise.resolve({ ...value, downloadedAt: 1 }),
      saveBook: () => undefined,
      refreshDetail: () => Promise.resolve(),
      openReader: (key) => opened.push(key),
      ...overrides,
    };
  }

  it("a double click downloads once and opens once", async () => {
    const download = deferred<LibraryBook>();
    const downloadBook = vi.fn(() => download.promise);
    const d = deps({ downloadBook });
    const uploaded = book({ uploadedAt: 1 });
    const first = openBook(uploaded, d);
    const second = openBook(uploaded, d);
    expect(useDownloadStore.getState().downloading).toEqual({ "book:b": true });
    download.resolve({ ...uploaded, downloadedAt: 2 });
    expect(await Promise.all([first, second])).toEqual(["opened", "busy"]);
    expect(downloadBook).toHaveBeenCalledTimes(1);
    expect(d.opened).toEqual(["b"]);
    expect(useDownloadStore.getState().downloading).toEqual({});
  });

  it("a second book clicked while the first downloads is the only one opened", async () => {
    const download = deferred<LibraryBook>();
    const d = deps({ downloadBook: () => download.promise });
    const slow = openBook(book({ uploadedAt: 1 }), d);
    const fast = openBook(book({ bookId: "other", hash: "o" }), d);
    expect(await fast).toBe("opened");
    download.resolve(book({ downloadedAt: 2 }));
    expect(await slow).toBe("superseded");
    expect(d.opened).toEqual(["other"]);
  });

  it("reports a failed download with its step", async () => {
    const d = deps({ downloadBook: () => Promise.reject(new Error("gone")) });
    const error = await openBook(book({ uploadedAt: 1 }), d).catch((caught: unknown) => caught);
    expect(error).toBeInstanceOf(OpenBookError);
    expect(error).toMatchObject({ code: "OPEN_BOOK_FAILED", step: "download", message: "gone" });
    expect(d.opened).toEqual([]);
  });

  it("opens the copy read last, refreshing its detail when signed in", async () => {
    const own = book({ bookId: "own", hash: "oh", lastReadBookHash: "ch", lastReadBookId: "x" });
    const copy = book({ bookId: "own", hash: "ch", sourceBookId: "own" });
    const stranger = book({ bookId: "zz", hash: "ch2", sourceBookId: "zz" });
    const refreshDetail = vi.fn(() => Promise.reject(new Error("offline")));
    const d = deps({ library: () => [own, copy, stranger], signedIn: () => true, refreshDetail });
    expect(await openBook(own, d)).toBe("opened");
    expect(refreshDetail).toHaveBeenCalledWith(copy);
    expect(d.opened).toEqual(["ch"]);
    expect(
      lastReadCopy({ ...own, lastReadBookHash: "ch2" }, [own, stranger, book({ bookId: "x", hash: "xh" })])
        .hash,
    ).toBe("xh");
  });
});

describe("service detail", () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>, Record<string, unknown>]>([
    [
      "newer service progress wins",
      { fraction: 0.2, location: "epubcfi(/6/2)", progressUpdatedAt: 1_000_000 },
      { progress: "0.6", currentPosition: "epubcfi(/6/8)", lastReadAt: 2000 },
      { fraction: 0.6, location: "epubcfi(/6/8)", progressUpdatedAt: 2_000_000 },
    ],
    [
      "equal fractions keep the location",
      { fraction: 0.6, location: "epubcfi(/6/2)", progressUpdatedAt: 1_000_000 },
      { progress: 0.6, currentPosition: "epubcfi(/6/8)", lastReadAt: 2000 },
      { fraction: 0.6, location: "epubcfi(/6/2)", progressUpdatedAt: 2_000_000 },
    ],
    [
      "older service progress keeps the config",
      { fraction: 0.2, location: "epubcfi(/6/2)", progressUpdatedAt: 3_000_000 },
      { progress: 0.6, currentPosition: "epubcfi(/6/8)", updatedAt: 2_000 },
      { fraction: 0.2, location: "epubcfi(/6/2)", progressUpdatedAt: 3_000_000 },
    ],
    [
      "a position that is no text never reaches the reader",
      { fraction: 0.2, location: "epubcfi(/6/2)", progressUpdatedAt: 0 },
      { progress: 0.5, currentPosition: { toString: "x" }, lastReadAt: 5 },
      { fraction: 0.5, progressUpdatedAt: 5000 },
    ],
  ])("%s", (_, config, service, expected) => {
    const merged = mergeServiceDetail(book(), config, service);
    expect(merged.config).toEqual(expected);
  });

  it("takes the service's entry fields, times in ms and the group as text", () => {
    const merged = mergeServiceDetail(
      book({ fraction: 0.1 }),
      {},
      {
        title: "New",
        groupId: 42,
        createdAt: 1_700_000_000,
        updatedAt: 1_700_000_000_123,
        cover: "https://cdn.example/c.jpg",
        progress: 0.3,
      },
    );
    expect(merged.book).toMatchObject({
      title: "New",
      groupId: "42",
      createdAt: 1_700_000_000_000,
      updatedAt: 1_700_000_000_123,
      remoteCoverImageUrl: "https://cdn.example/c.jpg",
      fraction: 0.3,
    });
  });

  it.each<[string, Partial<LibraryBook>, Record<string, unknown>, string | null]>([
    ["derived copy", { sourceBookId: "s" }, { epubUrl: "E", sourceUrl: "S", bookFile: "F" }, "E"],
    ["pdf", { sourceFileType: "pdf" }, { epubUrl: "E", sourceUrl: "S", bookFile: "F" }, "S"],
    ["pdf without source", { sourceFileType: "pdf" }, { epubUrl: "E", bookFile: "F" }, "F"],
    ["pdf whose file is the epub", {}, { epubUrl: "E", bookFile: "E" }, null],
    ["text", { sourceFileType: "txt" }, { sourceUrl: "S", bookFile: "F" }, "S"],
    ["epub", { sourceFileType: "epub" }, { sourceUrl: "S", bookFile: "F" }, "F"],
    ["epub without file", { sourceFileType: "epub" }, { sourceUrl: "S" }, "S"],
  ])("address refresh for a %s", (_, fields, detail, expected) => {
    expect(refreshedAddress(book(fields), detail)).toBe(expected);
  });
});

describe("detail cache", () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
  afterEach(() => vi.useRealTimers());

  function cacheWith(fetchDetail: DetailDeps["fetchDetail"]) {
    const saved: LibraryBook[] = [];
    const cache = createDetailCache({
      now: () => Date.now(),
      signedIn: () => true,
      fetchDetail,
      loadConfig: () => Promise.resolve({}),
      library: () => [],
      save: (entry) => {
        saved.push(entry);
        return Promise.resolve();
      },
      patchOpenReader: () => undefined,
    });
    return { cache, saved };
  }

  it("reuses a result for 10 s and asks once at a time", async () => {
    const fetchDetail = vi.fn(() => Promise.resolve({ title: "S" }));
    const { cache } = cacheWith(fetchDetail);
    const [a, b] = await Promise.all([cache.refresh(book()), cache.refresh(book())]);
    expect(a?.book.title).toBe("S");
    expect(b?.book.title).toBe("S");
    expect(fetchDetail).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(9_999);
    await cache.refresh(book());
    expect(fetchDetail).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    await cache.refresh(book());
    expect(fetchDetail).toHaveBeenCalledTimes(2);
    expect(fetchDetail).toHaveBeenCalledWith("b", expect.any(AbortSignal));
  });

  it("after a failure or a timeout asks nothing for 10 s", async () => {
    const fetchDetail = vi.fn(
      (_id: string, signal: AbortSignal) =>
        new Promise<Record<string, unknown>>((_, reject) =>
          signal.addEventListener("abort", () => reject(new Error("aborted"))),
        ),
    );
    const { cache } = cacheWith(fetchDetail);
    const first = cache.refresh(book());
    vi.advanceTimersByTime(5_000);
    await expect(first).rejects.toThrow(DETAIL_TIMEOUT_MESSAGE);
    expect(await cache.refresh(book())).toBeNull();
    cache.prefetch(book());
    expect(fetchDetail).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(10_000);
    cache.prefetch(book());
    expect(fetchDetail).toHaveBeenCalledTimes(2);
  });

  it("downloads once more with the address of the service detail", async () => {
    const { cache } = cacheWith(() =>
      Promise.resolve({ sourceUrl: "https://new/f.pdf", epubUrl: "https://e" }),
    );
    const urls: unknown[] = [];
    const download = vi.fn((value: LibraryBook) => {
      urls.push(value.url);
      return value.url === "https://new/f.pdf" ? Promise.resolve("ok") : Promise.reject(new Error("expired"));
    });
    const pdf = book({ format: "PDF", sourceFileType: "pdf", url: "https://old/f.pdf" });
    await expect(cache.downloadWithAddressRefresh(pdf, download)).resolves.toBe("ok");
    expect(urls).toEqual(["https://old/f.pdf", "https://new/f.pdf"]);
    expect(download.mock.calls[1]![0]).toMatchObject({ originalPdfUrl: "https://new/f.pdf" });
    const same = book({ format: "PDF", sourceFileType: "pdf", url: "https://new/f.pdf", bookId: "c" });
    download.mockImplementation(() => Promise.reject(new Error("first")));
    await expect(cache.downloadWithAddressRefresh(same, download)).rejects.toThrow("first");
  });
});

describe("delete check", () => {
  const books = [book({ bookId: "s1" }), book({ bookId: "n1", hash: "n" })];
  const sharedAnswer = {
    canDeleteAll: false,
    cannotDeleteReasons: [{ reason: "BOOK_SHARED", bookIds: ["s1"] }],
  };

  it.each<
    [
      string,
      { online?: boolean; answer?: unknown; fails?: boolean; choice?: { confirmed: boolean; skip: boolean } },
      string | null,
      unknown[] | null,
    ]
  >([
    ["offline checks nothing", { online: false }, null, null],
    ["no shared book", { answer: { canDeleteAll: true } }, null, null],
    ["a failed pre-check counts as none", { fails: true }, null, null],
    [
      "cancelled",
      { answer: sharedAnswer, choice: { confirmed: false, skip: false } },
      DELETE_CANCELLED,
      null,
    ],
    [
      "confirmed deletes all",
      { answer: sharedAnswer, choice: { confirmed: true, skip: false } },
      DELETE_HIJACKED,
      [["s1", "n1"], []],
    ],
    [
      "confirmed with skip keeps the shared",
      { answer: sharedAnswer, choice: { confirmed: true, skip: true } },
      DELETE_HIJACKED,
      [["n1"], ["s1"]],
    ],
  ])("%s", async (_, setup, error, helperCall) => {
    const delHelper = vi.fn((_books: LibraryBook[], _ids: string[]) => Promise.resolve());
    const run = checkSharedBeforeDelete(
      { type: "book", books, delHelper },
      {
        online: () => setup.online ?? true,
        preCheck: () =>
          setup.fails ? Promise.reject(new Error("down")) : Promise.resolve(setup.answer as never),
        confirm: () => Promise.resolve(setup.choice ?? { confirmed: false, skip: false }),
        log: () => undefined,
      },
    );
    if (error) {
      const caught = await run.catch((value: unknown) => value);
      expect((caught as Error).message).toBe(error);
      expect(isDeleteControlFlow(caught)).toBe(true);
    } else {
      await expect(run).resolves.toBeUndefined();
    }
    if (helperCall) {
      const [called, ids] = delHelper.mock.calls[0]!;
      expect([called.map((entry) => entry.bookId), ids]).toEqual(helperCall);
    } else {
      expect(delHelper).not.toHaveBeenCalled();
    }
  });
});
