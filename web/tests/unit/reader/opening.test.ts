import { describe, expect, it } from "vitest";
import { documentJumpOf, firstBookKey, isForceReload, rawQueryParam } from "@/reader/address";
import type { ReaderLibraryEntry } from "@/reader/facade";
import {
  findLibraryRecord,
  libraryRecordFromShelfEntry,
  numberContents,
  restoredSourceRecord,
} from "@/reader/lookup";
import { errorViewKeyOf, isWidthLayoutError } from "@/reader/openErrors";

const entry = (extra: Partial<ReaderLibraryEntry>): ReaderLibraryEntry => ({
  hash: "",
  title: "",
  format: "EPUB",
  ...extra,
});

describe("the address", () => {
  it.each([
    ["a+b", "a"],
    ["+b", "b"],
    ["a", "a"],
    ["", null],
    [null, null],
  ])("ids %j opens %j", (ids, key) => expect(firstBookKey(ids)).toBe(key));

  it.each([
    ["?ids=a+b&forceReload=1", "a"],
    ["?ids=a%2Bb", "a"],
    ["?x=1&ids=%E4%B9%A6+b", "书"],
    ["?ids=%E0%A4%A", null],
    ["?idsx=a", null],
  ])("the address %s opens %j", (search, key) =>
    expect(firstBookKey(rawQueryParam(search, "ids"))).toBe(key),
  );

  it.each([
    ["true", true],
    ["1", true],
    ["yes", false],
    [null, false],
  ])("forceReload %j is %s", (value, expected) => expect(isForceReload(value)).toBe(expected));

  const CFI = "epubcfi(/6/4!/4/2/1:3)";
  it.each([
    ["an encoded CFI", `cfi=${encodeURIComponent(encodeURIComponent(CFI))}`, { kind: "cfi", cfi: CFI }],
    ["a plain CFI", `cfi=${encodeURIComponent(CFI)}`, { kind: "cfi", cfi: CFI }],
    [
      "a source reference",
      "ids=k+z&source_index=3&sequenceId=ab-7",
      { kind: "source", bookKey: "k", sourceIndex: "3", sequenceId: "ab-7" },
    ],
    ["a reference without ids", "source_index=3&sequenceId=7", null],
    ["a malformed CFI", `cfi=${encodeURIComponent("epubcfi(/6/4!/4[")}`, null],
    ["a foreign value", "cfi=javascript%3Aalert(1)", null],
    ["text that does not decode", "cfi=%25E0%25A4%25A", null],
    ["a 1 MB CFI", `cfi=${encodeURIComponent(`epubcfi(/6/4!${"/4".repeat(500_000)})`)}`, null],
    ["a reference with markup", "ids=k&source_index=%3Cb%3E&sequenceId=7", null],
  ])("%s", (_name, query, jump) => {
    const dropped: string[] = [];
    expect(documentJumpOf(new URLSearchParams(query), (reason) => dropped.push(reason))).toEqual(jump);
    if (jump === null && query.includes("cfi=")) expect(dropped).toEqual(["reader.jump.dropped"]);
  });
});

describe("opening errors", () => {
  it.each([
    [`can't access property "width", e is undefined`, true],
    ["can't access property width of null", true],
    ["Cannot read properties of undefined (reading 'width')", true],
    ["Cannot read properties of null (reading width)", true],
    ["undefined is not an object (evaluating 'rect.width')", true],
    ["null is not an object (evaluating 'a.b.width')", true],
    ["Cannot read properties of undefined (reading 'height')", false],
    ["undefined is not an object (evaluating 'a.widths')", false],
    ["Unsupported book format", false],
  ])("%j is a width layout error: %s", (message, expected) =>
    expect(isWidthLayoutError(message)).toBe(expected),
  );

  it.each([
    ["Failed to download book file", "library_book_download_failed"],
    ["Book not found", "library_book_corrupted"],
  ])("%j shows %s", (message, key) => expect(errorViewKeyOf(message)).toBe(key));
});

describe("the library record", () => {
  it("is an own book by service id, else any by hash, else any by service id", () => {
    const derived = entry({ hash: "d", bookId: "k", sourceBookId: "s" });
    const own = entry({ hash: "o", bookId: "k" });
    const byHash = entry({ hash: "k" });
    expect(findLibraryRecord([derived, byHash, own], "k")).toBe(own);
    expect(findLibraryRecord([derived, byHash], "k")).toBe(byHash);
    expect(findLibraryRecord([derived], "k")).toBe(derived);
    expect(findLibraryRecord([derived], "zz")).toBeUndefined();
  });

  it.each([
    ["txt", { sourceUrl: "s", bookFile: "f" }, "s"],
    ["pdf", { sourceUrl: "s", bookFile: "f" }, "s"],
    ["pdf", { bookFile: "f", epubUrl: "e" }, "f"],
    ["pdf", { bookFile: "e", epubUrl: "e" }, null],
    ["epub", { bookFile: "f", sourceUrl: "s" }, "f"],
    ["epub", { sourceUrl: "s" }, "s"],
  ])("a %s entry %j reads from %j", (type, urls, url) => {
    const record = libraryRecordFromShelfEntry({ bookId: "b", sourceFileType: type, ...urls });
    expect(record).toMatchObject({ hash: "b", bookId: "b", format: type.toUpperCase(), url });
  });

  it("takes progress, position, seconds as ms and the conversion flag", () => {
    const record = libraryRecordFromShelfEntry({
      bookId: 9 as unknown as string,
      sourceFileType: "docx",
      status: 2,
      progress: "0.25",
      currentPosition: "epubcfi(/6/2)",
      updatedAt: 1_700_000_000,
      groupId: 12,
      originalPdfUrl: "x",
    });
    expect(record).toMatchObject({
      hash: "9",
      fraction: 0.25,
      curLocation: "epubcfi(/6/2)",
      updatedAt: 1_700_000_000_000,
      groupId: "12",
      needTransform: true,
    });
    const pdf = libraryRecordFromShelfEntry({
      bookId: "p",
      sourceFileType: "pdf",
      sourceUrl: "s",
      epubUrl: "e",
    });
    expect(pdf).toMatchObject({ originalPdfUrl: "s", convertedEpubUrl: "e" });
  });

  it("numbers the contents depth-first with their sections' CFIs", async () => {
    const toc = [
      { label: "a", href: "a.xhtml", subitems: [{ label: "a1", href: "a.xhtml#x", subitems: null }] },
      { label: "b", href: "b.xhtml", subitems: null },
    ];
    await numberContents({
      toc,
      sections: [
        { id: "a.xhtml", cfi: "epubcfi(/6/2)", size: 1, load: () => "" },
        { id: "b.xhtml", cfi: "epubcfi(/6/4)", size: 1, load: () => "" },
      ],
      splitTOCHref: (href: string) => href.split("#") as [string, string | undefined],
    });
    expect(toc.map((i) => [i.label, (i as { id?: number }).id, (i as { cfi?: string }).cfi])).toEqual([
      ["a", 0, "epubcfi(/6/2)"],
      ["b", 2, "epubcfi(/6/4)"],
    ]);
    expect(toc[0]!.subitems![0]).toMatchObject({ id: 1, cfi: "epubcfi(/6/2)" });
  });

  it("a failed derived book hands the reading back to its source", () => {
    const source = entry({ hash: "s", bookId: "S", lastReadBookHash: "d", lastReadBookId: "D" });
    const derived = entry({ hash: "d", bookId: "D", sourceBookId: "S" });
    const restored = restoredSourceRecord([source, derived], derived);
    expect(restored).toMatchObject({ hash: "s", lastReadBookId: "S" });
    expect(restored).not.toHaveProperty("lastReadBookHash");
    expect(restoredSourceRecord([restored!, derived], derived)).toBeNull();
    const byEpub = entry({ hash: "p", bookId: "P", epubBookId: "D", lastReadBookId: "D" });
    expect(restoredSourceRecord([byEpub], entry({ hash: "d", bookId: "D" }))).toMatchObject({
      lastReadBookId: "P",
    });
  });
});
