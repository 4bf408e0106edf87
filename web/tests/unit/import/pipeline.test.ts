import "../../support/nodeBlob";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { asFile, buildEpub, paragraphs, pngStub } from "../../support/epub";
import { bytesOf, palmDatabase } from "../../support/mobiWriter";
import type { BookRecord } from "@/store/types";
import { captureLogs } from "../frame/support";
import { fakeWorld, sizedFile, type FakeWorld } from "./support";

// PDFs need the renderer's worker, which jsdom lacks: a PDF here opens as a stub, or fails with
// the renderer's password error when it declares encryption.
vi.mock("@/engine", async (original) => {
  const engine = await original<typeof import("@/engine")>();
  return {
    ...engine,
    makeBook: async (file: Blob, options: unknown) => {
      const text = await file.slice(0, 512).text();
      if (!text.startsWith("%PDF-")) return engine.makeBook(file, options as never);
      if (text.includes("/Encrypt"))
        throw Object.assign(new Error("No password given"), { name: "PasswordException" });
      if (text.includes("garbage")) throw new Error("Invalid PDF structure.");
      return { metadata: { title: "A PDF" }, sections: [], getCover: async () => null };
    },
  };
});

const {
  importFiles,
  importStore,
  decideUpload,
  runImportRequest,
  importBook,
  BookDocumentLoader,
  ENTRY_LINGER,
  HASH_TIMEOUT,
} = await import("@/store/import");

const epub = async (title: string, extra: Partial<Parameters<typeof buildEpub>[0]> = {}) =>
  asFile(
    await buildEpub({ title, chapters: [{ id: "c1", title: "One", body: paragraphs(2) }], ...extra }),
    `${title}.epub`,
  );
const text = (name: string, body = `Chapter 1\n${paragraphs(3)}\nChapter 2\n${paragraphs(3)}`) =>
  new File([new TextEncoder().encode(body)], name);

let world: FakeWorld;
beforeEach(() => {
  importStore.getState().reset();
  world = fakeWorld();
});

describe("format detection", () => {
  const zip = new Uint8Array([0x50, 0x4b, 3, 4, 0, 0]);
  const mobi = palmDatabase([bytesOf("x".repeat(16))]);
  it.each<[string, Uint8Array, string, string]>([
    ["notes.docx", zip, "", "DOCX true"],
    ["notes.md", bytesOf("# Title"), "", "MD true"],
    ["a.cbz", zip, "", "CBZ"],
    ["a.bin", zip, "application/vnd.comicbook+zip", "CBZ"],
    ["a.fb2.zip", zip, "", "FBZ"],
    ["a.fbz", zip, "", "FBZ"],
    ["a.epub", zip, "", "EPUB"],
    ["a.pdf", bytesOf("%PDF-1.7"), "", "PDF"],
    ["a.txt", bytesOf("%PDF-1.7"), "", "PDF"],
    ["a.azw3", mobi, "", "AZW3"],
    ["a.azw", mobi, "", "AZW"],
    ["a.mobi", mobi, "", "MOBI"],
    ["a.fb2", bytesOf("<FictionBook/>"), "", "FB2"],
    ["a.xml", bytesOf("<FictionBook/>"), "application/x-fictionbook+xml", "FB2"],
    ["a.html", bytesOf("<html></html>"), "", "Unsupported book format"],
    ["a.epub", new Uint8Array(0), "", "File is empty"],
  ])("%s (%s, type %s) opens as %s", async (name, bytes, type, expected) => {
    const loader = new BookDocumentLoader(new File([new Uint8Array(bytes)], name, { type }));
    // Only the format decision is looked at: the engine may fail on the stub bytes afterwards.
    const spy = vi.spyOn(await import("@/engine"), "makeBook");
    spy.mockResolvedValue({ metadata: {}, sections: [], getCover: async () => null } as never);
    const got = await loader.open().then(
      (r) => `${r.format}${r.needTransform ? " true" : ""}`,
      (e: Error) => e.message,
    );
    expect(got).toBe(expected);
  });
});

describe("batch rules", () => {
  it("refuses 21 files as a whole and imports 20", async () => {
    const logs = captureLogs();
    const files = await Promise.all(Array.from({ length: 21 }, (_, i) => epub(`Book ${i}`)));
    const refused = await importFiles(files, { importType: "select" }, world.env);
    expect(refused.results).toEqual([]);
    expect(world.notices).toEqual([["warning", "library_import_file_limit"]]);
    expect(logs.of("import.batch.refused")).toHaveLength(1);
    const taken = await importFiles(files.slice(0, 20), { importType: "select" }, world.env);
    expect(taken.success).toBe(20);
    expect(world.library).toHaveLength(20);
    expect(world.events.at(-1)).toBe("importFinal");
    expect(importStore.getState().importingStatus).toBe(2);
  });

  it("the same file twice imports once and counts one skip", async () => {
    const file = await epub("Twice");
    const result = await importFiles([file, file], { importType: "select" }, world.env);
    expect([result.success, result.skipped, world.library.length]).toEqual([1, 1, 1]);
  });

  it.each([
    [209_715_200, "failed", "library_import_oversized"],
    [209_715_199, "succeeded", undefined],
  ])("a file of %i bytes is %s", async (size, expected, notice) => {
    // A text book: its conversion reads the bytes the file really holds, whatever size it claims.
    const bytes = new Uint8Array(await text("Big.txt").arrayBuffer());
    const result = await importFiles(
      [sizedFile(bytes, "Big.txt", size)],
      { importType: "select" },
      world.env,
    );
    expect(result.results).toEqual([expected]);
    expect(world.notices.find(([kind]) => kind === "error")?.[1]).toBe(notice);
  });

  it("drops unsupported names with one warning and ends when none is left", async () => {
    const result = await importFiles([new File(["<html>"], "page.html")], { importType: "drag" }, world.env);
    expect(result.results).toEqual([]);
    expect(world.notices[0]![1]).toMatch(/^library_import_unsupported .*epub、mobi/);
    expect(world.events).toEqual([]);
  });

  it.each<[string, () => Promise<File> | File]>([
    [
      "a ZIP signature then garbage",
      () => new File([new Uint8Array([0x50, 0x4b, 3, 4, 9, 9, 9, 9, 9])], "x.epub"),
    ],
    ["a PDF signature then garbage", () => new File([bytesOf("%PDF-garbage")], "x.pdf")],
    [
      "a MOBI whose offsets point past its end",
      () => {
        const bytes = palmDatabase([bytesOf("x".repeat(16)), bytesOf("y".repeat(16))]);
        new DataView(bytes.buffer).setUint32(78, 0xfffffff0);
        return new File([new Uint8Array(bytes)], "x.mobi");
      },
    ],
  ])("%s fails that file only", async (_name, make) => {
    const result = await importFiles([await make(), await epub("Fine")], { importType: "select" }, world.env);
    expect(result.results).toEqual(["failed", "succeeded"]);
    expect(world.library.map((b) => b.title)).toEqual(["Fine"]);
  });

  it.each([
    ["EXTERNAL_FILE_SIZE", "library_import_oversized"],
    ["EXTERNAL_FILE_FORMAT", "a.epub common_operation_failed"],
    ["EXTERNAL_FILE_NOT_REGULAR", "a.epub common_operation_failed"],
    ["EXTERNAL_FILE_DENIED", "a.epub common_operation_failed"],
  ])("an outside file refused with %s fails that file only", async (code, notice) => {
    const fine = await epub("Fine");
    const loadFile = async (entry: { name: string }) => {
      if (entry.name === "a.epub") throw { code, message: code, retryable: false };
      return fine;
    };
    const result = await importFiles(
      [{ name: "a.epub" }, { name: "Fine.epub" }],
      { importType: "openWith", loadFile },
      world.env,
    );
    expect(result.results).toEqual(["failed", "succeeded"]);
    expect(world.notices).toContainEqual(["error", notice]);
  });

  it("shelves an encrypted PDF without a cover and without asking for its password", async () => {
    const pdf = new File([bytesOf("%PDF-1.7\n/Encrypt 5 0 R\n")], "Locked.pdf");
    const result = await importFiles([pdf], { importType: "select" }, world.env);
    expect(result.books[0]).toMatchObject({ format: "PDF", title: "Locked", pdfEncrypted: true });
    expect([...world.service.files.keys()].some((p) => p.endsWith("cover.png"))).toBe(false);
  });

  it("a text book is kept as its EPUB with the text beside it and its chapter map", async () => {
    const result = await importFiles([text("Story.txt")], { importType: "select" }, world.env);
    const book = result.books[0]!;
    expect(book).toMatchObject({ format: "EPUB", sourceFileType: "txt", title: "Story" });
    expect(book.txtChapterMap).toHaveLength(2);
    expect([...world.service.files.keys()].sort()).toEqual([
      `${book.hash}/Story.epub`,
      `${book.hash}/Story.txt`,
    ]);
  });

  it("imports a user's own file named like a sample, but not a sample by id, hash or URL", async () => {
    const own = await importFiles([await epub("hamlet")], { importType: "select" }, world.env);
    expect(own.results).toEqual(["succeeded"]);
    const service = world.service;
    const run = (input: File | string, extra: object) =>
      importBook(world.env, service, input, { books: [], ...extra });
    const file = await epub("Other");
    expect(await run(file, { options: { bookId: "162aa322-3e3c-4644-b25a-5014f4a761f5" } })).toBeNull();
    expect(await run(file, { fileHash: "2b1c13bbebfb8f7caad0ae4c369d277e" })).toBeNull();
    expect(await run("https://localhost/static/file/default/ebook/x.epub", {})).toBeNull();
  });

  it("stores a raster cover typed by its bytes and never an HTML cover", async () => {
    const png = pngStub();
    const withPng = await epub("Pictured", {
      extras: [
        { id: "cover", href: "cover.png", mediaType: "image/png", properties: "cover-image", data: png },
      ],
    });
    const withHtml = await epub("Scripted", {
      extras: [
        {
          id: "cover",
          href: "cover.xhtml",
          mediaType: "image/png",
          properties: "cover-image",
          data: "<html><script>parent.__coverCanary=1</script></html>",
        },
      ],
    });
    const result = await importFiles([withPng, withHtml], { importType: "select" }, world.env);
    const [pictured, scripted] = result.books;
    const cover = world.service.files.get(`${pictured!.hash}/cover.png`) as Blob;
    expect(cover.type).toBe("image/png");
    expect(world.service.files.has(`${scripted!.hash}/cover.png`)).toBe(false);
  });
});

describe("upload decision", () => {
  const base = {
    duplicate: false,
    guest: false,
    needsConversion: false,
    autoUpload: true,
    forceUpload: false,
    uploaded: false,
  };
  it.each<[string, Partial<typeof base>, string]>([
    ["a duplicate", { duplicate: true, forceUpload: true }, "none"],
    ["a guest's ready book", { guest: true }, "none"],
    ["a guest's ready book, forced", { guest: true, forceUpload: true }, "none"],
    ["a guest's book to convert", { guest: true, needsConversion: true }, "upload"],
    ["an account with automatic upload", {}, "upload"],
    ["an account without automatic upload", { autoUpload: false }, "none"],
    ["an account without automatic upload, forced", { autoUpload: false, forceUpload: true }, "upload"],
    ["an uploaded book", { uploaded: true }, "alreadyUploaded"],
  ])("%s: %s", (_name, change, expected) => expect(decideUpload({ ...base, ...change })).toBe(expected));

  it("an account's new book gets its shelf record before its upload", async () => {
    world = fakeWorld({ database: "42" });
    const result = await importFiles([await epub("Up")], { importType: "select" }, world.env);
    expect(world.metadata).toEqual([
      expect.objectContaining({ sourceFileMd5: result.books[0]!.hash, title: "Up" }),
    ]);
    expect(world.uploads).toEqual([result.books[0]!.hash]);
  });

  it("a guest's DOCX waits for conversion at 80 and is uploaded", async () => {
    const docx = new File([new Uint8Array([0x50, 0x4b, 3, 4, 1])], "Report.docx");
    const result = await importFiles([docx], { importType: "select" }, world.env);
    expect(result.books[0]).toMatchObject({ format: "DOCX", needTransform: true, downloadedAt: null });
    expect(world.uploads).toHaveLength(1);
    expect(importStore.getState().importingBooks[0]!.importProgress).toBe(80);
    expect(world.events).toContain("syncBooks");
  });

  it("a book waiting for conversion outlasts the finished entries and the next batch", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const docx = new File([new Uint8Array([0x50, 0x4b, 3, 4, 1])], "Report.docx");
      await importFiles([docx, await epub("Ready")], { importType: "select" }, world.env);
      vi.advanceTimersByTime(ENTRY_LINGER + 1);
      const listed = () => importStore.getState().importingBooks.map((e) => [e.name, e.importProgress]);
      expect(listed()).toEqual([["Report.docx", 80]]);
      await importFiles([await epub("Later")], { importType: "select" }, world.env);
      vi.advanceTimersByTime(ENTRY_LINGER + 1);
      expect(listed()).toEqual([["Report.docx", 80]]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("open with", () => {
  const request = (files: File[], importType = "openWith") => ({
    files,
    importType,
    groupId: undefined,
    isCurrent: () => true,
    load: async (file: File) => file,
  });

  it.each<[string, () => Promise<File[]>, number]>([
    ["a new EPUB", async () => [await epub("New")], 1],
    ["a text book", async () => [text("Tale.txt")], 1],
  ])("%s opened twice yields one book that opens both times", async (_name, make, books) => {
    const [file] = await make();
    const first = await runImportRequest(request([file!]), world.env);
    const second = await runImportRequest(request([file!]), world.env);
    expect(world.library).toHaveLength(books);
    expect(first?.openBookId).toBe(world.library[0]!.bookId);
    expect(second?.openBookId).toBe(first?.openBookId);
    expect(await second?.openable).toBe(true);
  });

  it("a shelved file opens without being imported again", async () => {
    const file = await epub("Known");
    await importFiles([file], { importType: "select" }, world.env);
    const saves = world.saved.length;
    const outcome = await runImportRequest(request([file]), world.env);
    expect(outcome?.openBookId).toBe(world.library[0]!.bookId);
    expect(world.saved.length).toBe(saves);
  });

  it.each<[string, boolean, Partial<BookRecord>]>([
    ["a ready book", true, { status: 1 }],
    ["a book whose conversion failed", false, { needTransform: true, status: 4 }],
    ["a book still converting", false, { needTransform: true, status: 2 }],
  ])("a shelved file of %s opens in the reader: %s", async (_name, openable, state) => {
    const file = await epub("Shelved");
    await importFiles([file], { importType: "select" }, world.env);
    Object.assign(world.library[0]!, state);
    expect(await (await runImportRequest(request([file]), world.env))?.openable).toBe(openable);
  });

  it("an unsupported file opened with the application is refused with the warning", async () => {
    expect(await runImportRequest(request([new File(["x"], "a.html")]), world.env)).toBeUndefined();
    expect(world.notices[0]![1]).toMatch(/^library_import_unsupported/);
  });

  // A file whose bytes never arrive: its hash can only end by the time limit.
  const stalled = (name: string) => {
    const file = new File(["x"], name);
    Object.defineProperty(file, "slice", {
      value: () => ({ arrayBuffer: () => new Promise<never>(() => {}) }),
    });
    return file;
  };
  it.each<[string, (file: File) => Promise<File>, string]>([
    [
      "the shell refuses an oversized file",
      () => Promise.reject({ code: "EXTERNAL_FILE_SIZE", message: "Book must be smaller than 200 MB." }),
      "library_import_oversized",
    ],
    [
      "the shell cannot read the file",
      () => Promise.reject({ code: "EXTERNAL_FILE_READ", message: "gone" }),
      "Big.epub common_operation_failed",
    ],
    ["the hash is not ready in time", async () => stalled("Big.epub"), "Big.epub common_operation_failed"],
  ])("one file opened with the application: %s shows its message", async (_name, load, shown) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const outcome = runImportRequest({ ...request([new File(["x"], "Big.epub")]), load }, world.env);
      await vi.advanceTimersByTimeAsync(HASH_TIMEOUT);
      expect(await outcome).toBeUndefined();
    } finally {
      vi.useRealTimers();
    }
    expect(world.notices).toEqual([["error", shown]]);
    expect(world.library).toEqual([]);
  });

  it("several files import through their loader and open nothing", async () => {
    const files = [await epub("A"), await epub("B")];
    expect(await runImportRequest(request(files, "drag"), world.env)).toBeUndefined();
    expect(world.library.map((b) => b.title).sort()).toEqual(["A", "B"]);
  });
});
