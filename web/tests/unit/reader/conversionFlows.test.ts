import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type ConversionBook, PDF_CONVERSION, createConversion } from "@/reader/conversion/flows";
import type { ConversionStatus } from "@/reader/conversion/rules";
import { PDF, PDF_BYTES, fake } from "./conversionFake";

const converting = (status: string, extra: Partial<ConversionStatus> = {}): ConversionStatus => ({
  epubStatus: 1,
  status,
  ...extra,
});

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("following a conversion", () => {
  it.each([
    {
      name: "parsing counts, a late answer and the creep while generating",
      answers: [
        converting("waiting_parse", { updatedAt: 1 }),
        converting("parsing_pdf", { current: 3, total: 9, updatedAt: 3 }),
        converting("parsing_pdf", { current: 1, total: 9, updatedAt: 2 }),
        converting("generating_epub", { updatedAt: 4 }),
      ],
      waitMs: 30_000,
      last: 96,
      never: [10],
    },
    {
      name: "counts as text and junk",
      answers: [
        converting("parsing_pdf", { current: "9", total: "9" }),
        converting("parsing_pdf", { current: "x" }),
      ],
      waitMs: 0,
      last: 0,
      never: [],
    },
  ])("$name", async ({ answers, waitMs, last, never }) => {
    const f = fake();
    const conversion = createConversion(f.deps, PDF_CONVERSION);
    for (const answer of answers) await conversion.follow(answer);
    await vi.advanceTimersByTimeAsync(waitMs);
    expect(f.published.at(-1)).toBe(last);
    for (const value of never) expect(f.published).not.toContain(value);
    expect(f.config.transformPercent).toBe(last);
    conversion.close();
  });

  it("each status shows its own text, parsing with its counts; a late answer changes none", async () => {
    const f = fake();
    const conversion = createConversion(f.deps, PDF_CONVERSION);
    for (const answer of [
      converting("waiting_parse", { updatedAt: 1 }),
      converting("parsing_pdf", { current: 3, total: 9, updatedAt: 3 }),
      converting("parsing_pdf", { current: 1, total: 9, updatedAt: 2 }),
      converting("parsing_pdf", { current: "x", total: 9, updatedAt: 4 }),
      converting("generating_epub", { updatedAt: 5 }),
      converting("queued", { updatedAt: 6 }),
    ])
      await conversion.follow(answer);
    expect(f.shown).toEqual([
      "reader_pdf_waiting_parse",
      'reader_pdf_parsing {"current":3,"total":9}',
      'reader_pdf_parsing {"current":0,"total":9}',
      "reader_pdf_generating_epub",
      "",
    ]);
    conversion.close();
  });

  it("polls every 3 s while converting, ignores a failing poll, stops when done or closed", async () => {
    const f = fake();
    f.answers = [converting("waiting_parse"), new Error("offline"), converting("parsing_pdf")];
    const conversion = createConversion(f.deps, PDF_CONVERSION);
    await conversion.refresh();
    await vi.advanceTimersByTimeAsync(3000);
    await vi.advanceTimersByTimeAsync(3000);
    expect(f.calls.filter((c) => c === "status")).toHaveLength(3);
    conversion.close();
    await vi.advanceTimersByTimeAsync(9000);
    expect(f.calls.filter((c) => c === "status")).toHaveLength(3);

    const done = fake();
    done.answers = [converting("waiting_parse"), { epubStatus: 2, epubUrl: "http://127.0.0.1/e.epub" }];
    const second = createConversion(done.deps, PDF_CONVERSION);
    await second.refresh();
    await vi.advanceTimersByTimeAsync(9000);
    expect(done.calls.filter((c) => c === "status")).toHaveLength(2);
    expect(done.published.at(-1)).toBe(100);
  });

  it("done: the badge and the dialog once, only for a conversion started here", async () => {
    const f = fake();
    const conversion = createConversion(f.deps, PDF_CONVERSION);
    await conversion.follow({ epubStatus: 2 });
    await conversion.follow({ epubStatus: 2 });
    expect(f.calls.filter((c) => c === "dialog")).toHaveLength(1);
    expect(f.calls).toContain("badge");
    expect(f.config.transformDoneConfirmed).toBe(true);

    const elsewhere = fake({ takePendingNotice: () => false });
    await createConversion(elsewhere.deps, PDF_CONVERSION).follow({ epubStatus: 2 });
    expect(elsewhere.calls).not.toContain("dialog");
  });

  it.each([
    { epubStatus: 3, retry: true },
    { epubStatus: 4, retry: false },
  ])("status $epubStatus: one lasting notice, -1 stored, retry only for 3", async ({ epubStatus, retry }) => {
    const f = fake();
    const conversion = createConversion(f.deps, PDF_CONVERSION);
    await conversion.follow({ epubStatus });
    await conversion.follow({ epubStatus });
    expect(f.calls.filter((c) => c === "failure")).toHaveLength(1);
    expect(f.config.transformPercent).toBe(-1);
    expect(typeof f.retry === "function").toBe(retry);
    if (!retry) return;
    f.retry!();
    await vi.waitFor(() => expect(f.calls).toContain("start"));
    expect(f.config.transformPercent).toBe(0);
  });
});

it("a PDF reopened after a failure still shows the failure, without a second notice", async () => {
  const f = fake();
  f.config.transformPercent = -1;
  const conversion = createConversion(f.deps, PDF_CONVERSION);
  await conversion.follow({ epubStatus: 3 });
  expect(conversion.state().status?.epubStatus).toBe(3);
  expect(f.calls).not.toContain("failure");
});

describe("starting a conversion", () => {
  it.each([
    { name: "signed in", guest: false, brief: { code: 0, data: {} }, upload: false },
    { name: "guest, file on the service", guest: true, brief: { code: 0, data: {} }, upload: false },
    { name: "guest, no entry", guest: true, brief: { code: 0, data: null }, upload: true },
    {
      name: "guest, deleted file",
      guest: true,
      brief: { code: 0, data: { deletedFile: true } },
      upload: true,
    },
    { name: "guest, error code", guest: true, brief: { code: 7 }, upload: true },
  ])("$name", async ({ guest, brief, upload }) => {
    const f = fake({ isGuest: () => guest, briefInfo: async () => (f.calls.push("brief"), brief) });
    await createConversion(f.deps, PDF_CONVERSION).start();
    const uploadCalls = ["metadata", "enqueue", "wait"];
    expect(f.calls.filter((c) => uploadCalls.includes(c))).toEqual(upload ? uploadCalls : []);
    expect(f.calls.at(-2)).toBe("start");
    expect(f.calls.at(-1)).toBe("pending");
    expect(f.config).toMatchObject({ transformPercent: 0, transformDoneConfirmed: false });
  });

  it("an upload failure warns and does not start", async () => {
    const f = fake({
      isGuest: () => true,
      briefInfo: async () => ({ code: 1 }),
      waitForTransfer: async () => {
        throw new Error("transfer failed");
      },
    });
    const conversion = createConversion(f.deps, PDF_CONVERSION);
    await conversion.start();
    expect(f.errors).toEqual(["library_upload_fail"]);
    expect(f.calls).not.toContain("start");
    expect(conversion.state().uploading).toBe(false);
  });

  it("a confirmed earlier conversion is marked shown instead of pending", async () => {
    const f = fake();
    f.config.transformDoneConfirmed = true;
    await createConversion(f.deps, PDF_CONVERSION).start();
    expect(f.calls).toContain("shown");
    expect(f.calls).not.toContain("pending");
  });
});

describe("opening the text version", () => {
  const done = { epubStatus: 2, epubUrl: "http://127.0.0.1/e.epub", total: 9 };

  it("imports the EPUB as a hidden derived book, links both, carries the fraction and switches", async () => {
    const f = fake();
    f.config.fraction = 0.4;
    f.config.location = "page-4";
    const conversion = createConversion(f.deps, PDF_CONVERSION);
    await conversion.follow(done);
    await conversion.openTextVersion();
    const all = new Map(f.saved.flat().map((b) => [b.hash, b]));
    expect(all.get("epubhash")).toMatchObject({
      title: "Manual",
      bookId: "b1",
      sourceBookId: "b1",
      sourcePageCount: 9,
      deletedAt: 1000,
    });
    expect(all.get("pdfhash")).toMatchObject({
      epubBookId: "b1",
      lastReadBookHash: "epubhash",
      lastReadBookId: "b1",
    });
    expect(f.progress).toEqual([
      { bookKey: "pdfhash", fraction: 0.4, location: "page-4" },
      { bookKey: "epubhash", fraction: 0.4, location: null },
    ]);
    expect(f.calls.slice(-2)).toEqual(["tts-stop", "close"]);
    expect(f.opened).toEqual([["epubhash", { forceReload: "true" }]]);
  });

  it("relinks an existing text version instead of downloading", async () => {
    const importEpub = vi.fn();
    const f = fake({ importEpub });
    await f.deps.saveBooks([{ hash: "old", title: "x", format: "EPUB", sourceBookId: "pdfhash" }]);
    const conversion = createConversion(f.deps, PDF_CONVERSION);
    await conversion.openTextVersion();
    expect(importEpub).not.toHaveBeenCalled();
    expect(f.saved[1]).toEqual([
      expect.objectContaining({ hash: "old", bookId: "b1", sourceBookId: "b1", sourcePageCount: 9 }),
      expect.objectContaining({ hash: "pdfhash", epubBookId: "b1" }),
    ]);
    expect(f.opened[0]?.[0]).toBe("old");
  });

  it.each([
    {
      name: "a non-EPUB result",
      status: done,
      imported: { hash: "h", title: "t", format: "PDF" },
      error: "library_book_download_failed",
    },
    {
      name: "a failing import",
      status: done,
      imported: new Error("404"),
      error: "library_book_download_failed",
    },
    {
      name: "a file: address",
      status: { ...done, epubUrl: "file:///etc/passwd" },
      imported: null,
      error: "library_book_download_failed",
    },
    {
      name: "no address and no text version",
      status: { epubStatus: 2 },
      imported: null,
      error: "library_book_corrupted",
    },
  ])("$name: an error, -1 published, no switch", async ({ status, imported, error }) => {
    const importEpub = vi.fn(async () => {
      if (imported instanceof Error) throw imported;
      return imported;
    });
    const f = fake({ importEpub });
    const conversion = createConversion(f.deps, PDF_CONVERSION);
    await conversion.follow(status);
    await conversion.openTextVersion();
    expect(f.errors).toEqual([error]);
    expect(f.published.at(-1)).toBe(-1);
    expect(f.opened).toEqual([]);
    if (String((status as ConversionStatus).epubUrl).startsWith("file:"))
      expect(importEpub).not.toHaveBeenCalled();
  });

  it("shows 97 % at once and one more every 5 s while downloading; one flight for two clicks", async () => {
    let finish: (book: ConversionBook) => void = () => undefined;
    const importEpub = vi.fn(() => new Promise<ConversionBook>((resolve) => (finish = resolve)));
    const f = fake({ importEpub });
    const conversion = createConversion(f.deps, PDF_CONVERSION);
    await conversion.follow(done);
    const first = conversion.openTextVersion();
    const second = conversion.openTextVersion();
    await vi.waitFor(() => expect(importEpub).toHaveBeenCalled());
    await vi.advanceTimersByTimeAsync(25_000);
    expect(f.published.slice(-4)).toEqual([97, 98, 99, 100]);
    finish({ hash: "epubhash", title: "t", format: "EPUB" });
    await Promise.all([first, second]);
    expect(importEpub).toHaveBeenCalledTimes(1);
    expect(f.opened).toHaveLength(1);
  });
});

describe("back to the PDF", () => {
  const derived: ConversionBook = {
    hash: "epubhash",
    bookId: "b1",
    sourceBookId: "b1",
    title: "Manual",
    format: "EPUB",
  };

  it.each([
    { name: "a valid local file", bytes: PDF_BYTES, calls: [] as string[] },
    {
      name: "overwritten first bytes",
      bytes: new TextEncoder().encode("<html>"),
      calls: ["delete", "download"],
    },
    { name: "no local file", bytes: null, calls: ["download"] },
  ])("$name", async ({ bytes, calls }) => {
    const f = fake({ readLocalFile: async () => bytes }, derived);
    await f.deps.saveBooks([PDF]);
    f.config.fraction = 0.4;
    await createConversion(f.deps, PDF_CONVERSION).backToPdf();
    expect(f.calls.filter((c) => c === "delete" || c === "download")).toEqual(calls);
    expect(f.progress.map((p) => [p.bookKey, p.fraction])).toEqual([
      ["epubhash", 0.4],
      ["pdfhash", 0.4],
    ]);
    expect(f.opened).toEqual([["pdfhash", { forceReload: "true" }]]);
  });

  it("without a fetchable source address: an error and no switch", async () => {
    const f = fake(
      { readLocalFile: async () => null, bookSources: async () => ["javascript:alert(1)"] },
      derived,
    );
    await f.deps.saveBooks([PDF]);
    await createConversion(f.deps, PDF_CONVERSION).backToPdf();
    expect(f.errors).toEqual(["common_operation_failed"]);
    expect(f.opened).toEqual([]);
  });
});
