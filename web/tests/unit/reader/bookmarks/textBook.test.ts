import iconv from "iconv-lite";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { View } from "@/engine";
import { goToBookmark } from "@/reader/bookmarks/Bookmarks";
import { bookTypeOf } from "@/reader/bookmarks/shownPage";
import {
  applicationTextBookDeps,
  candidateSections,
  charIndexOf,
  decodeBookText,
  holdTextBook,
  prepareTextBook,
  textOfBook,
  type TextBookDeps,
} from "@/reader/bookmarks/textBook";
import { installReaderFacade, type ReaderLibraryEntry } from "@/reader/facade";
import type { Mark } from "@/reader/notes/marks";
import { memoryWorld } from "../memoryFacade";

vi.mock("@/reader/bookmarks/shownPage", async (load) => ({
  ...(await load<object>()),
  chapterMapOf: () => MAP,
}));

// Each chapter's offset is where its body starts, after its heading.
const MAP = [
  { chapterIndex: 0, charOffset: 8, length: 17 },
  { chapterIndex: 1, charOffset: 35, length: 17 },
  { chapterIndex: 2, charOffset: 62, length: 17 },
  { chapterIndex: 3, charOffset: 89, length: 7 },
];
const NOVEL =
  "第一章 开端\n\n天色渐渐暗了下来。\n\n他走出门去。\n\n".repeat(2) +
  "第三章 归来\n\n天色渐渐暗了下来。\n\n她没有回头。\n\n" +
  "第四章 远方\n\n风从北方吹来。\n\n";
const book = (fields: Partial<ReaderLibraryEntry> = {}): ReaderLibraryEntry =>
  ({ hash: "h1", title: "Novel", format: "EPUB", sourceFileType: "txt", ...fields }) as ReaderLibraryEntry;

function deps(fields: Partial<TextBookDeps> = {}): TextBookDeps & { maps: unknown[] } {
  const maps: unknown[] = [];
  return {
    maps,
    readKeptText: async () => new TextEncoder().encode(`\n  ${NOVEL}`),
    download: async () => {
      throw new Error("no address");
    },
    saveChapterMap: async (map) => void maps.push(map),
    ...fields,
  };
}

describe("a text book's own text", () => {
  it("decodes as its import did: strict UTF-8, else the guessed encoding, without outer white space", () => {
    expect(decodeBookText(new TextEncoder().encode("  Chapter One\n"))).toBe("Chapter One");
    expect(decodeBookText(iconv.encode("\n第一章 开端\n天色渐渐暗了下来。", "gbk"))).toBe(
      "第一章 开端\n天色渐渐暗了下来。",
    );
  });

  it.each([
    [
      "in the section's own chapter, not an earlier same text",
      "天色渐渐暗了下来。",
      2,
      NOVEL.indexOf("第三章") + 8,
    ],
    ["from the first chapter", "天色渐渐暗了下来。", 0, 8],
    ["a heading before its chapter's body", "第四章 远方", 3, NOVEL.indexOf("第四章")],
    ["not a heading of an earlier chapter", "第一章 开端", 2, null],
    ["a text the book does not hold", "月亮", 1, null],
    ["an empty text", "", 1, null],
  ])("places a bookmark's text %s", (_, text, section, expected) => {
    expect(charIndexOf(text, NOVEL, MAP, section)).toBe(expected);
  });

  it("has no index without the book's text", () => {
    expect(charIndexOf("天色", null, MAP, 0)).toBeNull();
  });

  it.each([
    [35, [1, 2, 0, 3]],
    [0, [0, 1, 2]],
    [95, [3, 2, 1]],
    [-1, [0, 1, 2]],
  ])("a bookmark at character %i is searched in the sections %j", (index, expected) => {
    expect(candidateSections(index, MAP)).toEqual(expected);
  });

  it("is kept while the book is open, builds a missing chapter map, and is gone after closing", async () => {
    const release = holdTextBook("k1");
    const own = deps();
    const read = vi.spyOn(own, "readKeptText");
    await Promise.all([prepareTextBook("k1", book(), own), prepareTextBook("k1", book(), own)]);
    await prepareTextBook("k1", book(), own);
    expect(read).toHaveBeenCalledTimes(1);
    expect(textOfBook("k1")).toBe(NOVEL.trim());
    expect(own.maps).toHaveLength(1);
    expect((own.maps[0] as { charOffset: number }[]).length).toBeGreaterThan(1);
    release();
    expect(textOfBook("k1")).toBeNull();
  });

  it("keeps a stored chapter map, downloads a text kept nowhere, and skips an archive or a failure", async () => {
    const release = holdTextBook("k2");
    const downloaded = deps({
      readKeptText: async () => null,
      download: async () => new TextEncoder().encode("Only text"),
    });
    await prepareTextBook(
      "k2",
      book({ url: "https://files.test/novel.txt", txtChapterMap: MAP }),
      downloaded,
    );
    expect(textOfBook("k2")).toBe("Only text");
    expect(downloaded.maps).toEqual([]);
    release();

    for (const failing of [
      deps({ readKeptText: async () => new Uint8Array([0x50, 0x4b, 3, 4, 0, 0]) }),
      deps({ readKeptText: async () => Promise.reject(new Error("disk")) }),
      deps({ readKeptText: async () => null }),
    ]) {
      const again = holdTextBook("k3");
      await expect(
        prepareTextBook("k3", book({ url: "file:///etc/passwd" }), failing),
      ).resolves.toBeUndefined();
      expect(textOfBook("k3")).toBeNull();
      again();
    }
  });

  it("is not kept for a book closed while its text loads", async () => {
    let finish: (bytes: Uint8Array) => void = () => undefined;
    const slow = deps({ readKeptText: () => new Promise((resolve) => (finish = resolve)) });
    const release = holdTextBook("k4");
    const loading = prepareTextBook("k4", book(), slow);
    release();
    finish(new TextEncoder().encode(NOVEL));
    await loading;
    expect(textOfBook("k4")).toBeNull();
    expect(slow.maps).toEqual([]);
  });
});

describe("the book's type and chapter map in the open book", () => {
  afterEach(() => installReaderFacade(null));

  it("counts a book converted from text as a text book and keeps a built map on its record", async () => {
    const world = memoryWorld();
    installReaderFacade(world.facade);
    const open = (key: string, fields: Partial<ReaderLibraryEntry>) =>
      world.bookData.set(key, { id: key, book: book(fields), file: null, config: null, bookDoc: null });
    open("converted", {});
    open("plain", { format: "TXT", sourceFileType: "txt" });
    open("pdf", { format: "PDF", sourceFileType: "pdf" });
    open("epub", { sourceFileType: "epub" });
    expect(["converted", "plain", "pdf", "epub"].map(bookTypeOf)).toEqual(["txt", "txt", "pdf", "epub"]);

    world.library.push(book(), book({ hash: "other" }));
    await applicationTextBookDeps("converted").saveChapterMap(MAP);
    expect(world.bookData.get("converted")?.book?.txtChapterMap).toEqual(MAP);
    expect(world.saved.at(-1)?.map((entry) => entry.txtChapterMap ?? null)).toEqual([MAP, null]);
  });
});

describe("going to a bookmark without an anchor", () => {
  // A view whose search finds the query only in the given sections.
  function view(hits: Record<number, string>) {
    const searched: (number | undefined)[] = [];
    const fake = {
      searched,
      goTo: vi.fn(async () => true),
      clearSearch: vi.fn(),
      async *search({ index }: { query: string; index?: number }) {
        searched.push(index);
        if (index === undefined) {
          const first = Object.entries(hits)[0];
          if (first) yield { label: "", subitems: [{ cfi: first[1] }] };
        } else if (hits[index]) yield { cfi: hits[index] };
        yield "done";
      },
    };
    return fake;
  }
  const mark = (fields: Partial<Mark>): Mark => ({
    id: "b",
    type: "bookmark",
    text: "天色渐渐暗了下来。\n他走出门去。",
    ...fields,
  });

  it("searches a text book's chapters around its index in turn and stops at the first hit", async () => {
    const shown = view({ 0: "epubcfi(/6/2!/4/2,/1:0,/1:9)", 2: "epubcfi(/6/6!/4/2,/1:0,/1:9)" });
    const found = await goToBookmark(shown as unknown as View, mark({ charIndex: 35 }), "txt", "k");
    expect(found).toBe(true);
    expect(shown.searched).toEqual([1, 2]);
    expect(shown.goTo).toHaveBeenCalledWith("epubcfi(/6/6!/4/2,/1:0,/1:9)");
    expect(shown.clearSearch).toHaveBeenCalled();
  });

  it("searches other books whole, and tells when nothing is found", async () => {
    const whole = view({ 4: "epubcfi(/6/10!/4/2,/1:0,/1:9)" });
    expect(await goToBookmark(whole as unknown as View, mark({}), "epub", "k")).toBe(true);
    expect(whole.searched).toEqual([undefined]);

    const none = view({});
    expect(await goToBookmark(none as unknown as View, mark({ charIndex: 35 }), "txt", "k")).toBe(false);
    expect(none.searched).toEqual([1, 2, 0, 3]);
    expect(none.goTo).not.toHaveBeenCalled();
    expect(await goToBookmark(none as unknown as View, mark({ text: "" }), "epub", "k")).toBe(false);
  });

  it("uses an anchor first: the CFI, the chapter path, the page", async () => {
    const shown = view({});
    await goToBookmark(shown as unknown as View, mark({ chapterCFIPath: "/6/4!" }), "epub", "k");
    await goToBookmark(shown as unknown as View, mark({ page: 3 }), "pdf", "k");
    expect(shown.goTo.mock.calls).toEqual([["epubcfi(/6/4!)"], [3]]);
    expect(shown.searched).toEqual([]);
  });
});
