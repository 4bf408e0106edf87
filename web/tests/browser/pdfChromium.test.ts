// The PDF adapter in Chromium: its test page is built from source, the renderer's directory is
// written beside it, and both are served from loopback under the production policy.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { writePdfVendor } from "../../scripts/pdfVendor";
import { launchChromium, recordViolations, violations } from "../support/chromium";
import { buildEpub } from "../support/epub";
import { fxlSpec } from "../support/fxlEpub";
import { buildPdf, numberedPdf } from "../support/pdfWriter";
import { startStaticServer, type StaticServer } from "../support/staticServer";
import { buildTestSite } from "../support/testBundle";

let outDir: string;
let server: StaticServer;
let browser: Browser;
let context: BrowserContext;
let page: Page;

beforeAll(async () => {
  outDir = await buildTestSite("tests/support/pdfTestPage.html");
  writePdfVendor(join(outDir, "vendor"));
  server = await startStaticServer({ root: outDir });
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
  await recordViolations(context);
  page = await context.newPage();
  await page.goto(`${server.origin}/index.html`);
  await page.waitForSelector("html[data-ready]", { state: "attached" });
});

afterAll(async () => {
  await context?.close();
  await browser?.close();
  await server?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

const call = <T>(name: string, ...args: unknown[]): Promise<T> =>
  page.evaluate(
    ([n, a]) =>
      (window as unknown as { pdfTest: Record<string, (...x: unknown[]) => unknown> }).pdfTest[n as string]!(
        ...(a as unknown[]),
      ),
    [name, args] as const,
  ) as Promise<T>;

const base64 = (bytes: Uint8Array) => Buffer.from(bytes).toString("base64");

// Debian's qpdf encrypts a generated PDF (AES-256, user password "user").
const qpdf = "/usr/bin/qpdf";
function encrypted(bytes: Uint8Array): Uint8Array {
  const plain = join(outDir, "plain.pdf");
  const locked = join(outDir, "locked.pdf");
  writeFileSync(plain, bytes);
  execFileSync(qpdf, ["--encrypt", "user", "owner", "256", "--", plain, locked]);
  return readFileSync(locked);
}

interface Opened {
  pages?: number;
  error?: string;
  metadata?: Record<string, unknown>;
  toc?: { label: string; href: string }[];
  pageSize?: { width: number; height: number };
  passwordReasons: string[];
}
interface Shown {
  canvas: { width: number; height: number; style: string };
  darkPixels: number;
  text: string;
  links: (string | null)[];
  policy: string;
  layers: string[];
}

const hostile = buildPdf({
  title: "Hostile",
  author: "Tester",
  openActionScript: "app.alert('x')",
  outline: [
    { title: "Start", page: 0 },
    { title: "Second", page: 1 },
  ],
  pages: [
    {
      lines: ["Links page"],
      links: [
        { rect: [72, 600, 300, 630], uri: "https://example.org/ok" },
        { rect: [72, 560, 300, 590], uri: "javascript:alert(1)" },
        { rect: [72, 520, 300, 550], launch: "calc.exe" },
        { rect: [72, 480, 300, 510], page: 1 },
      ],
    },
    { lines: ["Second page text"] },
  ],
});

describe("PDF adapter in Chromium", () => {
  it("opens with the worker of the page's origin, metadata, outline and page size", async () => {
    const opened = await call<Opened>("open", base64(hostile));
    expect(opened.pages).toBe(2);
    expect(opened.metadata).toMatchObject({ title: "Hostile", author: "Tester" });
    expect(opened.pageSize).toEqual({ width: 612, height: 792 });
    expect(opened.toc!.map((t) => t.label)).toEqual(["Start", "Second"]);
    expect(await call("resolveHref", opened.toc![1]!.href)).toEqual({ index: 1 });
    const state = await call<{ workers: string[]; onPageThread: boolean }>("workerState");
    expect(state.workers).toEqual([`${server.origin}/vendor/pdfjs/pdf.worker.bounded.mjs`]);
    expect(state.onPageThread).toBe(false);
  });

  it.each([1, 2, 5])("renders glyphs and a text layer at scale %d", async (scale) => {
    await call<Opened>("open", base64(numberedPdf(2)));
    const shown = await call<Shown>("showPage", 1, scale);
    expect(shown.canvas.width).toBe(Math.floor(612 * scale));
    expect(shown.darkPixels).toBeGreaterThan(100 * scale);
    expect(shown.text).toContain("The quick brown fox jumps over page 2.");
    expect(shown.layers).toEqual(["canvas", "textLayer", "pdfParagraphLayer", "annotationLayer"]);
    expect(shown.policy).toContain("script-src 'none'");
  });

  it("caps a page canvas at 16 Mpx and stretches it to the page's size", async () => {
    await call<Opened>("open", base64(buildPdf({ pages: [{ lines: ["Big"], width: 612, height: 792 }] })));
    const shown = await call<Shown>("showPage", 0, 10);
    expect(shown.canvas.width * shown.canvas.height).toBeLessThanOrEqual(16 * 1024 * 1024);
    expect(shown.canvas.style).toBe("6120px");
  });

  it("keeps only the https link and the internal one, and runs nothing", async () => {
    await call<Opened>("open", base64(hostile));
    const shown = await call<Shown>("showPage", 0, 1);
    const hrefs = shown.links.filter((h) => h && h !== "#");
    expect(hrefs).toHaveLength(2);
    expect(hrefs[0]).toBe("https://example.org/ok");
    expect(await call("resolveHref", hrefs[1])).toEqual({ index: 1 });
    expect(await violations(page)).toEqual([]);
  });

  it.skipIf(!existsSync(qpdf))("asks for a password; null cancels, the right one opens", async () => {
    const locked = base64(encrypted(numberedPdf(1)));
    expect(await call<Opened>("open", locked, [null])).toEqual({
      error: "PDF_PASSWORD_CANCELLED",
      passwordReasons: ["need-password"],
    });
    const opened = await call<Opened>("open", locked, ["wrong", "user"]);
    expect(opened.pages).toBe(1);
    expect(opened.passwordReasons).toEqual(["need-password", "incorrect-password"]);
  });

  it("gives the first page as an image cover", async () => {
    await call<Opened>("open", base64(numberedPdf(1)));
    const cover = await call<{ type: string; size: number }>("cover");
    expect(cover.type).toBe("image/png");
    expect(cover.size).toBeGreaterThan(1000);
  });
});

interface ViewState {
  renderer: string;
  index: number;
  next?: number;
  contents: number[];
  width: number;
  portrait?: boolean;
  toc: string[];
  warnings: string[];
}

describe("fixed layout in Chromium", () => {
  const open = async (spec: Parameters<typeof fxlSpec>[0], size: { width: number; height: number }) =>
    call<ViewState>("openView", base64(await buildEpub(fxlSpec(spec))), "fixed.epub", size);

  it("shows the first page alone on the right, then two-page spreads", async () => {
    const first = await open({}, { width: 1400, height: 900 });
    expect(first).toMatchObject({ renderer: "vellis-fxl", index: 0, contents: [0], portrait: false });
    const second = await call<ViewState>("viewAct", "next");
    expect(second.contents).toEqual([1, 2]);
    // Two 600 × 800 pages in (900 − 160) px of height: scale 740 / 800.
    expect(second.width).toBeCloseTo(1200 * (740 / 800), 0);
  });

  it("in a tall element shows one side of a spread, revealing the right page before turning", async () => {
    await open({}, { width: 600, height: 1000 });
    let state = await call<ViewState>("viewAct", "goTo", 1);
    expect(state).toMatchObject({ index: 1, portrait: true });
    state = await call<ViewState>("viewAct", "next");
    expect(state.index).toBe(2);
    state = await call<ViewState>("viewAct", "next");
    expect(state.index).toBe(3);
    state = await call<ViewState>("viewAct", "prev");
    expect(state.index).toBe(2);
  });

  it("lays out a page without viewport data at 1,000 × 2,000 and warns", async () => {
    const state = await open({ viewport: false, spread: "none" }, { width: 1000, height: 700 });
    expect(state.warnings).toContain("Missing viewport properties");
    expect(state.width).toBeCloseTo(1000 * ((700 - 160) / 2000), 0);
  });

  it("keeps the position through a flow switch", async () => {
    await open({ pages: 6 }, { width: 1400, height: 900 });
    await call<ViewState>("viewAct", "goTo", 3);
    const scrolled = await call<ViewState>("setFlow", "scrolled");
    expect(scrolled.index).toBe(3);
    expect(scrolled.contents).toEqual([3]);
    const paired = await call<ViewState>("setFlow", "paginated");
    expect(paired.index).toBe(3);
    expect(paired.contents).toEqual([3, 4]);
  });
});

interface PdfState {
  current: number;
  loaded: number[];
  rendered: boolean;
  text: string;
  canDrag: boolean;
}

describe("PDF layout in Chromium", () => {
  it("renders the current page, keeps at most its neighbours loaded, and lands outline targets", async () => {
    const pdf = numberedPdf(12, { outline: [{ title: "Nine", page: 8 }] });
    const opened = await call<ViewState>("openView", base64(pdf), "book.pdf", { width: 900, height: 700 });
    expect(opened.renderer).toBe("vellis-pdf");
    let state = await call<PdfState>("pdfState");
    expect(state).toMatchObject({ current: 0, rendered: true, loaded: [0, 1] });
    expect(state.text).toContain("page 1.");
    await call<ViewState>("viewAct", "goTo", opened.toc[0]);
    state = await call<PdfState>("pdfState");
    expect(state.current).toBe(8);
    expect(state.loaded).toEqual([7, 8, 9]);
    expect(state.text).toContain("page 9.");
  });

  it("loads the first page's neighbours only once it is drawn", async () => {
    await call("openView", base64(numberedPdf(12)), "book.pdf", { width: 900, height: 700 });
    await call<PdfState>("pdfState");
    expect(await call("loadOrder", 2)).toEqual([
      { index: 0, currentDrawn: false },
      { index: 1, currentDrawn: true },
    ]);
  });

  it("zooms with Ctrl and the wheel in tenths, reporting each level", async () => {
    await call("openView", base64(numberedPdf(3)), "book.pdf", { width: 900, height: 700 });
    await call<PdfState>("pdfState");
    await page.mouse.move(450, 350);
    await page.keyboard.down("Control");
    for (let i = 0; i < 3; i++) {
      await page.mouse.wheel(0, -100);
      await call("zoomChanges", i + 1);
    }
    await page.keyboard.up("Control");
    expect(await call("zoomChanges", 3)).toEqual({ levels: [110, 120, 130], attribute: "1.3", factor: 1.3 });
  });

  it("does not drag when nothing overflows", async () => {
    await call<ViewState>("openView", base64(numberedPdf(2)), "book.pdf", { width: 900, height: 700 });
    expect((await call<PdfState>("pdfState")).canDrag).toBe(false);
    expect(await call<boolean>("pressAndMove", 40, 40)).toBe(false);
  });
});

describe("PDF read-aloud placement in Chromium", () => {
  it("moves the paragraph being read from the bottom of the page to the reading area", async () => {
    await call("openView", base64(numberedPdf(3)), "book.pdf", { width: 900, height: 700 });
    await call<PdfState>("pdfState");
    const sentence = "A paragraph placed low on the second page.";
    const blocks = [{ type: "text", markdown: sentence, bbox: [72, 700, 540, 720] }];
    const result = await call<{
      found: boolean;
      before: { inReadingArea: boolean; dir: string };
      after: { inReadingArea: boolean; inView: boolean };
    }>("readAloud", [{ page_idx: 1, page_size: [612, 792], para_blocks: blocks }], 1, sentence);
    expect(result.found).toBe(true);
    expect(result.before).toMatchObject({ inReadingArea: false, dir: "after" });
    expect(result.after).toMatchObject({ inReadingArea: true, inView: true });
  });

  it("hovers a paragraph under the pointer and starts reading at the one clicked", async () => {
    await call("openView", base64(numberedPdf(2)), "book.pdf", { width: 900, height: 700 });
    await call<PdfState>("pdfState");
    const blocks = [{ type: "text", markdown: "Page 1 heading", bbox: [72, 60, 540, 120] }];
    const at = await call<{ x: number; y: number }>(
      "showParagraphs",
      [{ page_idx: 0, page_size: [612, 792], para_blocks: blocks }],
      0,
    );
    await page.mouse.move(at.x, at.y);
    expect(await call("paragraphState", 0)).toMatchObject({
      hovered: true,
      documentHover: true,
      groupOpacity: "0.32",
    });
    await page.mouse.click(at.x, at.y);
    expect(await call("paragraphState", 0)).toMatchObject({
      active: true,
      groupOpacity: "0.2",
      clicks: [{ sectionIndex: 0, textOffset: 0 }],
    });
    await page.mouse.move(at.x, 690);
    expect(await call("paragraphState", 0)).toMatchObject({ hovered: false, documentHover: false });
  });

  it("selects a range of the text layer by dragging over it, without panning or starting to read", async () => {
    await call("openView", base64(numberedPdf(2)), "book.pdf", { width: 900, height: 700 });
    await call<PdfState>("pdfState");
    const blocks = [{ type: "text", markdown: "Page 1 heading", bbox: [0, 0, 612, 300] }];
    await call("showParagraphs", [{ page_idx: 0, page_size: [612, 792], para_blocks: blocks }], 0);
    const { start, end } = await call<{ start: { x: number; y: number }; end: { x: number; y: number } }>(
      "textSpanAt",
      0,
    );
    await page.mouse.move(start.x, start.y);
    await page.mouse.down();
    await page.mouse.move((start.x + end.x) / 2, end.y, { steps: 4 });
    await page.mouse.move(end.x, end.y, { steps: 4 });
    expect(await call("selectionState", 0)).toMatchObject({ selecting: true, dragging: false });
    await page.mouse.up();
    const selected = await call<{ text: string; selecting: boolean }>("selectionState", 0);
    expect(selected.text.length).toBeGreaterThan(5);
    expect("Page 1 heading").toContain(selected.text.trim());
    expect(selected.selecting).toBe(false);
    expect(await call("paragraphState", 0)).toMatchObject({ active: false, clicks: [] });
  });

  it("never keeps the frame of a page left while it was loading", async () => {
    await call("openView", base64(numberedPdf(12)), "book.pdf", { width: 900, height: 700 });
    const result = await call<{ settled: boolean; loaded: number[]; current: number }>(
      "leaveWhileLoading",
      9,
    );
    expect(result).toEqual({ settled: true, loaded: [0, 1], current: 0 });
  });
});
