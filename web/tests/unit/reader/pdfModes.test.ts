import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { effectivePdfSettings, pdfPageModeChange } from "@/reader/pdf/pageMode";
import {
  cellPosition,
  gridLayout,
  scrollTopFor,
  sideBarPixels,
  visibleRows,
} from "@/reader/pdf/thumbnailGrid";
import { clampZoom, rendererZoom, stepZoom } from "@/reader/pdf/zoom";
import {
  carriedFraction,
  completionSignature,
  ConversionProgress,
  findTextVersion,
  hasPdfSignature,
  isFetchableUrl,
  sourcePdfCandidates,
  switchView,
  type ConversionStatus,
  type SwitchInput,
} from "@/reader/conversion/rules";

describe("zoom", () => {
  it.each([
    [50, -1, 50],
    [60, -1, 50],
    [500, 1, 500],
    [100, 1, 110],
    [230, -1, 220],
    [Number.NaN, 1, 110],
    [9999, -1, 490],
  ] as const)("%s step %s gives %s", (from, direction, to) => expect(stepZoom(from, direction)).toBe(to));

  it.each([
    [100, "fit-page"],
    [230, "2.3"],
    [10, "0.5"],
    ["x", "fit-page"],
  ] as const)("level %s sets the renderer to %s", (level, zoom) => expect(rendererZoom(level)).toBe(zoom));

  it("clamps into 50..500", () =>
    expect([clampZoom(-3), clampZoom(700), clampZoom(333.4)]).toEqual([50, 500, 333]));
});

describe("PDF settings per mode", () => {
  const global = { scrolled: false, maxColumnCount: 2 };
  const book = { scrolled: true, maxColumnCount: 1 };
  it.each([
    [true, undefined, undefined, { scrolled: true, maxColumnCount: 1 }],
    [true, global, book, global],
    [false, global, book, book],
    [false, global, undefined, global],
  ])("global %s, global %o, book %o → %o", (isGlobal, globalPdfViewSettings, bookPdfViewSettings, want) =>
    expect(effectivePdfSettings({ isGlobal, globalPdfViewSettings, bookPdfViewSettings })).toEqual(want),
  );

  it("a change resets zoom and keeps the mode out of the config's view settings", () => {
    const out = pdfPageModeChange(
      { scrolled: true, maxColumnCount: 1 },
      { scrolled: false },
      {
        zoomLevel: 230,
        defaultFontSize: 16,
      },
    );
    expect(out.pdf).toEqual({ scrolled: false, maxColumnCount: 1 });
    expect(out.view).toEqual({ zoomLevel: 100, defaultFontSize: 16, scrolled: false, maxColumnCount: 1 });
    expect(out.configView).toEqual({ zoomLevel: 100, defaultFontSize: 16 });
  });
});

describe("thumbnail grid", () => {
  it.each([
    [390, { columns: 1, padding: 20 }],
    [391, { columns: 2, padding: 50.5 }],
    [300, { columns: 1, padding: 20 }],
    [600, { columns: 2, padding: 155 }],
  ])("%s px → %o", (width, layout) => expect(gridLayout(width)).toEqual(layout));

  it("places cells on 152 px rows and 142 px columns", () => {
    expect(cellPosition(5, { columns: 2, padding: 50 })).toEqual({ top: 304, left: 192 });
    expect(cellPosition(5, { columns: 1, padding: 20 })).toEqual({ top: 760, left: 20 });
    expect([sideBarPixels("25%", 1600), sideBarPixels("300px", 1600), sideBarPixels("x", 1600)]).toEqual([
      400, 300, 0,
    ]);
  });

  it.each([
    // scrollTop, viewport, rows → first, last
    [0, 600, 200, 0, 7],
    [152 * 50, 600, 200, 46, 57],
    [152 * 50 + 1, 152, 200, 46, 55],
    [152 * 199, 600, 200, 195, 199],
    [0, 600, 2, 0, 1],
    [0, 600, 0, 0, -1],
  ])("scrollTop %s, viewport %s, %s rows draw %s..%s", (top, height, rows, firstRow, lastRow) =>
    expect(visibleRows(top, height, rows)).toEqual({ first: firstRow, last: lastRow }),
  );

  it("puts the current page's row second from the top", () => {
    expect([scrollTopFor(0, 1), scrollTopFor(1, 1), scrollTopFor(10, 1), scrollTopFor(10, 2)]).toEqual([
      0, 0, 1368, 608,
    ]);
  });
});

describe("text version switch", () => {
  const base: SwitchInput = {
    derivedFromPdf: false,
    encrypted: false,
    uploading: false,
    status: { epubStatus: 0 },
    isGuest: false,
    hasEpubBookId: false,
    tipDismissed: true,
    downloading: false,
    percent: 0,
    badge: false,
  };
  it.each<[string, Partial<SwitchInput>, object]>([
    [
      "derived",
      { derivedFromPdf: true, encrypted: true },
      { kind: "button", action: "back", label: "reader_pdf_view_as_pdf" },
    ],
    [
      "encrypted",
      { encrypted: true, uploading: true },
      { kind: "disabled", label: "reader_pdf_encrypted_cant_convert" },
    ],
    ["uploading", { uploading: true }, { kind: "progress", label: "reader_pdf_uploading", tone: "grey" }],
    [
      "first use",
      { tipDismissed: false },
      { kind: "tip", label: "reader_pdf_convert_hint", action: "convert" },
    ],
    ["not converted", {}, { kind: "button", label: "reader_pdf_convert_to_text", action: "convert" }],
    ["linked", { hasEpubBookId: true }, { kind: "button", label: "reader_pdf_view_as_text", action: "open" }],
    [
      "waiting",
      { status: { epubStatus: 1, status: "waiting_parse" } },
      { kind: "progress", tone: "grey", label: "reader_pdf_waiting_parse" },
    ],
    [
      "parsing",
      { status: { epubStatus: 1, status: "parsing_pdf", current: "4", total: 9 }, percent: 40 },
      {
        kind: "progress",
        tone: "primary",
        percent: 40,
        label: "reader_pdf_parsing",
        params: { current: 4, total: 9 },
      },
    ],
    [
      "generating",
      { status: { epubStatus: 1, status: "generating_epub" } },
      { label: "reader_pdf_generating_epub" },
    ],
    ["other", { status: { epubStatus: 1, status: "?" } }, { label: "reader_pdf_converting" }],
    ["done", { status: { epubStatus: 2 }, badge: true }, { kind: "button", action: "open", badge: true }],
    [
      "downloading",
      { status: { epubStatus: 2 }, downloading: true, percent: 97 },
      { kind: "progress", label: "reader_pdf_downloading_epub", percent: 97 },
    ],
    [
      "failed",
      { status: { epubStatus: 3 } },
      { kind: "button", action: "convert", label: "reader_pdf_convert_to_text" },
    ],
    [
      "not convertible",
      { status: { epubStatus: 4 } },
      { kind: "disabled", label: "reader_pdf_cant_convert" },
    ],
    ["guest, no status", { status: null, isGuest: true }, { kind: "button", action: "convert" }],
    ["account, no status", { status: null }, { kind: "none" }],
  ])("%s", (_, change, want) => expect(switchView({ ...base, ...change })).toMatchObject(want));
});

describe("conversion progress", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const run = (answers: (ConversionStatus | number)[], initial = 0) => {
    const published: number[] = [];
    const progress = new ConversionProgress(initial, (value) => published.push(value));
    const outcomes = answers.map((answer) => {
      if (typeof answer === "number") {
        vi.advanceTimersByTime(answer);
        return "time";
      }
      return progress.apply(answer);
    });
    progress.dispose();
    return { published, outcomes, percent: progress.percent };
  };
  const parsing = (current: unknown, total: unknown, updatedAt?: number): ConversionStatus => ({
    epubStatus: 1,
    status: "parsing_pdf",
    current,
    total,
    updatedAt,
  });

  // name, answers (a number lets that much time pass), published values, stored percentage at the start
  it.each<[string, (ConversionStatus | number)[], number[], number?]>([
    [
      "waiting then parsing",
      [{ epubStatus: 1, status: "waiting_parse" }, parsing(1, 3), parsing(3, 3)],
      [0, 30, 90],
    ],
    ["junk counts", [parsing("x", 9), parsing(5, 0), parsing(Number.NaN, 2), parsing(50, 5)], [0, 0, 0, 90]],
    ["a late answer is ignored", [parsing(2, 3, 2000), parsing(1, 3, 1000), parsing(3, 3, 3000)], [60, 90]],
    [
      "generating creeps to 96",
      [{ epubStatus: 1, status: "generating_epub" }, 5000, 5000, 30000, { epubStatus: 2 }],
      [91, 92, 93, 94, 95, 96, 100],
    ],
    ["unknown stage adds one up to 95", [{ epubStatus: 1, status: "?" }, { epubStatus: 1 }], [95, 95], 94],
    ["failure once", [{ epubStatus: 3 }, { epubStatus: 3 }, { epubStatus: 4 }], [-1]],
  ])("%s", (_, answers, published, initial = 0) => {
    expect(run(answers, initial).published).toEqual(published);
  });

  it("names the outcome of each answer", () => {
    expect(
      run([parsing(1, 3, 5), parsing(1, 3, 1), { epubStatus: 2 }, { epubStatus: 3 }, { epubStatus: 3 }])
        .outcomes,
    ).toEqual(["progress", "ignored", "done", "failed", "ignored"]);
    expect(run([{ epubStatus: 4 }]).outcomes).toEqual(["notSupport"]);
  });
});

describe("text version links", () => {
  const pdf = { hash: "p", bookId: "B", format: "PDF", lastReadBookHash: "e2", epubBookId: "E3" };
  const epub = (hash: string, extra: object = {}) => ({ hash, format: "EPUB", ...extra });
  it.each([
    [
      "source id",
      [
        epub("e4", { bookId: "B" }),
        epub("e3", { bookId: "E3" }),
        epub("e2"),
        epub("e1", { sourceBookId: "B" }),
      ],
      "e1",
    ],
    ["source hash", [epub("e2"), epub("e1", { sourceBookId: "p" })], "e1"],
    ["last read", [epub("e3", { bookId: "E3" }), epub("e2")], "e2"],
    ["epubBookId as hash", [epub("e4", { bookId: "B" }), epub("E3")], "E3"],
    ["same bookId", [epub("e4", { bookId: "B" })], "e4"],
    [
      "not the PDF itself, not a PDF",
      [
        { hash: "p", format: "EPUB", sourceBookId: "B" },
        { hash: "x", format: "PDF", sourceBookId: "B" },
      ],
      undefined,
    ],
  ])("%s", (_, records, hash) => expect(findTextVersion(pdf, records)?.hash).toBe(hash));

  it("finds source PDFs by bookId or hash, never a derived record", () => {
    const records = [
      { hash: "a", bookId: "B", format: "PDF" },
      { hash: "B", format: "pdf" },
      { hash: "c", bookId: "B", format: "PDF", sourceBookId: "Z" },
      { hash: "d", bookId: "B", format: "EPUB" },
    ];
    expect(sourcePdfCandidates("B", records).map((record) => record.hash)).toEqual(["a", "B"]);
  });

  it("signs a conversion and carries only a fraction in [0, 1]", () => {
    expect(completionSignature({ bookId: "B", hash: "h", createdAt: 1, uploadedAt: undefined })).toBe(
      "B|h|1|",
    );
    expect([
      carriedFraction(0.4, 0.9),
      carriedFraction(undefined, 0.9),
      carriedFraction(1.2, 0.3),
      carriedFraction("0.4", 0.3),
    ]).toEqual([0.4, 0.9, null, null]);
  });

  it("checks the PDF signature and fetchable addresses", () => {
    const bytes = (text: string) => new TextEncoder().encode(text);
    expect([
      hasPdfSignature(bytes("%PDF-1.7")),
      hasPdfSignature(bytes("%PDF")),
      hasPdfSignature(bytes("XPDF-1")),
    ]).toEqual([true, false, false]);
    expect(
      ["https://a/b.epub", "http://127.0.0.1:1/x", "file:///etc/passwd", "javascript:1", "/relative", 7].map(
        isFetchableUrl,
      ),
    ).toEqual([true, true, false, false, false, false]);
  });
});
