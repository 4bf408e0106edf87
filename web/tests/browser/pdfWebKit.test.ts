// The PDF adapter and the fixed-size renderers in our own binary (WebKitGTK under WebKitWebDriver):
// the test page is served by the application's own scheme with the application's content policy
// (tests/page_launcher), from the origin that serves the renderer's worker, maps and fonts from the
// embedded build.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildEpub } from "../support/epub";
import { fxlSpec, solidPng } from "../support/fxlEpub";
import { zipWithComment } from "../support/formatFixtures";
import { annotationOnlyPdf, jbig2Pdf } from "../support/hostileBooks";
import { buildPdf, numberedPdf } from "../support/pdfWriter";
import { buildPageBundle, launchPageShell, type PageBundle, type PageShell } from "../support/pageShell";
import { AppHome } from "../support/shell";

let outDir: string;
let bundle: PageBundle;
let home: AppHome;
let app: PageShell;

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "pdf-files-"));
  bundle = await buildPageBundle("tests/support/pdfTestPage.html", "pdf-test");
  home = new AppHome();
  app = await launchPageShell(bundle, home);
});

afterAll(async () => {
  await app?.stop();
  home?.remove();
  bundle?.remove();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

async function call<T>(name: string, ...args: unknown[]): Promise<T> {
  const answer = await app.session.executeAsync<{ value?: T; error?: string }>(
    `Promise.resolve().then(() => window.pdfTest[arguments[0]](...arguments[1])).then(
      (value) => done({ value: JSON.parse(JSON.stringify(value ?? null)) }),
      (error) => done({ error: String(error && error.stack ? error.stack : error) }),
    );`,
    name,
    args,
  );
  if (answer?.error !== undefined) throw new Error(answer.error);
  return answer?.value as T;
}

const base64 = (bytes: Uint8Array) => Buffer.from(bytes).toString("base64");

/** The file with an update that makes it encrypted by the given encryption dictionary. */
function appendEncryption(file: Uint8Array, dictionary: string, id: string): Uint8Array {
  const text = Buffer.from(file).toString("latin1");
  const trailer = text.slice(text.lastIndexOf("trailer"));
  const size = Number(/\/Size (\d+)/.exec(trailer)![1]);
  const refs = ["Root", "Info"].map((key) => new RegExp(`/${key} \\d+ 0 R`).exec(trailer)?.[0] ?? "");
  const previous = /startxref\s+(\d+)/.exec(trailer)![1];
  const object = text.length;
  let update = `${size} 0 obj\n${dictionary}\nendobj\n`;
  const xref = object + update.length;
  update += `xref\n0 1\n0000000000 65535 f \n${size} 1\n${String(object).padStart(10, "0")} 00000 n \n`;
  update += `trailer\n<< /Size ${size + 1} ${refs.join(" ")} /Prev ${previous} /Encrypt ${size} 0 R /ID ${id} >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(text + update, "latin1");
}

const qpdf = "/usr/bin/qpdf";

describe("PDF in our binary", () => {
  it("opens with a worker from the application's origin", async () => {
    const opened = await call<{ pages: number; metadata: Record<string, unknown> }>(
      "open",
      base64(numberedPdf(3, { title: "In WebKit" })),
    );
    expect(opened.pages).toBe(3);
    expect(opened.metadata.title).toBe("In WebKit");
    const state = await call<{ workers: string[]; onPageThread: boolean }>("workerState");
    expect(state.workers).toHaveLength(1);
    expect(state.workers[0]).toMatch(/\/vendor\/pdfjs\/pdf\.worker\.bounded\.mjs$/);
    expect(state.onPageThread).toBe(false);
  });

  it.each([1, 2, 5])("renders glyphs and a text layer at scale %d", async (scale) => {
    await call("open", base64(numberedPdf(2)));
    const shown = await call<{ darkPixels: number; text: string; canvas: { width: number } }>(
      "showPage",
      0,
      scale,
    );
    expect(shown.darkPixels).toBeGreaterThan(100 * scale);
    expect(shown.text).toContain("The quick brown fox jumps over page 1.");
  });

  it("keeps nothing of a rendering whose page was unloaded meanwhile", async () => {
    await call("open", base64(numberedPdf(2)));
    const left = await call<{ canvases: number[]; redraw: boolean; text: number }>(
      "unloadWhileRendering",
      0,
      2,
    );
    expect(left.canvases.every((pixels) => pixels === 0)).toBe(true);
    expect(left.redraw).toBe(false);
    expect(left.text).toBe(0);
  });

  it("keeps no paragraph drawing of a page once it is unloaded", async () => {
    await call("open", base64(numberedPdf(2)));
    const blocks = [{ type: "text", markdown: "Page 1 heading", bbox: [72, 60, 540, 120] }];
    const left = await call<{ shown: { boxes: number; drawn: number[] }; drawn: number[] }>(
      "paragraphsAfterUnload",
      [{ page_idx: 0, page_size: [612, 792], para_blocks: blocks }],
      0,
    );
    expect(left.shown).toEqual({ boxes: 1, drawn: [0] });
    expect(left.drawn).toEqual([]);
  });

  it("keeps only the https link of a hostile PDF", async () => {
    const hostile = buildPdf({
      openActionScript: "app.alert('x')",
      pages: [
        {
          lines: ["Links"],
          links: [
            { rect: [72, 600, 300, 630], uri: "https://example.org/ok" },
            { rect: [72, 560, 300, 590], uri: "javascript:alert(1)" },
            { rect: [72, 520, 300, 550], launch: "calc.exe" },
          ],
        },
      ],
    });
    await call("open", base64(hostile));
    const shown = await call<{ links: (string | null)[] }>("showPage", 0, 1);
    expect(shown.links.filter((h) => h && h !== "#")).toEqual(["https://example.org/ok"]);
  });

  // [what, qpdf's encryption arguments (user password, owner password, key length, options), the
  // answers to the password requests, the reasons asked]. AES-256 files are keyed by the prepared
  // UTF-8 password, which a typed password need not be in.
  it.skipIf(!existsSync(qpdf)).each([
    ["AES-256", ["user", "owner", "256"], ["user"], ["need-password"]],
    [
      "AES-256, typed decomposed",
      ["p\u00e4ss\u00e9", "owner", "256"],
      ["pa\u0308sse\u0301"],
      ["need-password"],
    ],
    ["AES-256, soft hyphen typed", ["password", "owner", "256"], ["pass\u00adword"], ["need-password"]],
    ["AES-256, no-break space typed", ["my pass", "owner", "256"], ["my\u00a0pass"], ["need-password"]],
    ["AES-256 revision 5", ["user", "owner", "256", "--force-R5"], ["user"], ["need-password"]],
    [
      "AES-256 revision 5, no-break space typed",
      ["my pass", "owner", "256", "--force-R5"],
      ["my\u00a0pass"],
      ["need-password"],
    ],
    ["AES-128, non-ASCII", ["p\u00e4ss", "owner", "128", "--use-aes=y"], ["p\u00e4ss"], ["need-password"]],
    ["AES-256 without a user password", ["", "owner", "256"], [], []],
    ["AES-128 without a user password", ["", "owner", "128", "--use-aes=y"], [], []],
    ["RC4 without a user password", ["", "owner", "128"], [], []],
    [
      "AES-256, wrong then right",
      ["user", "owner", "256"],
      ["wrong", "user"],
      ["need-password", "incorrect-password"],
    ],
  ])("opens an encrypted PDF: %s", async (_what, encryption, answers, reasons) => {
    const plain = join(outDir, "plain.pdf");
    const locked = join(outDir, "locked.pdf");
    writeFileSync(plain, numberedPdf(1));
    const [user, owner, bits, ...options] = encryption as string[];
    execFileSync(qpdf, [
      "--allow-weak-crypto",
      "--encrypt",
      user!,
      owner!,
      bits!,
      ...options,
      "--",
      plain,
      locked,
    ]);
    const opened = await call("open", base64(readFileSync(locked)), answers);
    expect(opened).toMatchObject({ pages: 1, passwordReasons: reasons });
  });

  it.skipIf(!existsSync(qpdf))("ends the opening when the password is not given", async () => {
    const plain = join(outDir, "plain.pdf");
    const locked = join(outDir, "locked.pdf");
    writeFileSync(plain, numberedPdf(1));
    execFileSync(qpdf, ["--encrypt", "user", "owner", "256", "--", plain, locked]);
    expect(await call("open", base64(readFileSync(locked)), [null])).toEqual({
      error: "PDF_PASSWORD_CANCELLED",
      passwordReasons: ["need-password"],
    });
  });

  // A file whose encryption covers only its attachments (streams and strings in the clear, the
  // crypt filter of embedded files asked for when one is opened) opens without a password. Its
  // encryption dictionary is qpdf's for the same file, with those filters.
  it.skipIf(!existsSync(qpdf))("opens a PDF encrypting only its attachments without a password", async () => {
    const plain = numberedPdf(1);
    const locked = join(outDir, "locked.pdf");
    writeFileSync(join(outDir, "plain.pdf"), plain);
    execFileSync(qpdf, [
      "--object-streams=disable",
      "--encrypt",
      "user",
      "owner",
      "256",
      "--",
      join(outDir, "plain.pdf"),
      locked,
    ]);
    const text = readFileSync(locked, "latin1");
    const encrypt = /\/Encrypt (\d+) 0 R/.exec(text.slice(text.lastIndexOf("trailer")))![1];
    const dictionary = new RegExp(`\\n${encrypt} 0 obj\\n(<<.*>>)\\nendobj`)
      .exec(text)![1]!
      .replace("/AuthEvent /DocOpen", "/AuthEvent /EFOpen")
      .replace("/StmF /StdCF /StrF /StdCF", "/StmF /Identity /StrF /Identity /EFF /StdCF");
    expect(dictionary).toMatch(/\/EFOpen[\s\S]*\/EFF \/StdCF/);
    const id = /\/ID\s*(\[[^\]]*\])/.exec(text)![1];
    const opened = await call("open", base64(appendEncryption(plain, dictionary, id!)), ["user"]);
    expect(opened).toMatchObject({ pages: 1, passwordReasons: [] });
    const shown = await call<{ text: string }>("showPage", 0, 1);
    expect(shown.text).toContain("page 1.");
  });

  it("draws a page whose only marks are an annotation's and a form field's appearances", async () => {
    await call("open", base64(annotationOnlyPdf()));
    const shown = await call<{ darkPixels: number; inputs: number }>("showPage", 0, 1);
    // The square's 120 × 120 points and most of the field's 130 × 40; no form control is made.
    expect(shown.darkPixels).toBeGreaterThan(120 * 120 + 100 * 30);
    expect(shown.inputs).toBe(0);
  });

  it("draws a JBIG2 image", async () => {
    await call("open", base64(jbig2Pdf()));
    const shown = await call<{ darkPixels: number }>("showPage", 0, 1);
    // The image's black square, 100 × 100 points at scale 1: neither nothing nor its white
    // surround (30,000) drawn black.
    expect(shown.darkPixels).toBeGreaterThan(95 * 95);
    expect(shown.darkPixels).toBeLessThan(105 * 105);
  });

  it("shows a PDF in the view with the current page rendered and its neighbour loaded", async () => {
    const opened = await call<{ renderer: string }>("openView", base64(numberedPdf(6)), "book.pdf", {
      width: 900,
      height: 700,
    });
    expect(opened.renderer).toBe("vellis-pdf");
    const state = await call<{ loaded: number[]; rendered: boolean; text: string }>("pdfState");
    expect(state).toMatchObject({ loaded: [0, 1], rendered: true });
    expect(state.text).toContain("page 1.");
  });

  it("shows a pre-paginated EPUB as a two-page spread after its first page", async () => {
    const bytes = base64(await buildEpub(fxlSpec()));
    const first = await call<{ renderer: string; contents: number[] }>("openView", bytes, "fixed.epub", {
      width: 1400,
      height: 900,
    });
    expect(first).toMatchObject({ renderer: "vellis-fxl", contents: [0] });
    expect((await call<{ contents: number[] }>("viewAct", "next")).contents).toEqual([1, 2]);
  });
});

describe("PDF view and fixed layout in our binary", () => {
  const view = (bytes: Uint8Array, name: string, size: { width: number; height: number }) =>
    call<{
      renderer: string;
      index: number;
      contents: number[];
      width: number;
      toc: string[];
      warnings: string[];
    }>("openView", base64(bytes), name, size);
  const pdfState = () =>
    call<{ current: number; loaded: number[]; text: string; canDrag: boolean }>("pdfState");

  it("gives the first page as an image cover", async () => {
    await call("open", base64(numberedPdf(1)));
    const cover = await call<{ type: string; size: number }>("cover");
    expect(cover.type).toBe("image/png");
    expect(cover.size).toBeGreaterThan(1000);
  });

  it("lands an outline target on its page and keeps only its neighbours loaded", async () => {
    const opened = await view(numberedPdf(12, { outline: [{ title: "Nine", page: 8 }] }), "book.pdf", {
      width: 900,
      height: 700,
    });
    await pdfState();
    await call("viewAct", "goTo", opened.toc[0]);
    expect(await pdfState()).toMatchObject({ current: 8, loaded: [7, 8, 9] });
    expect((await pdfState()).text).toContain("page 9.");
  });

  it("does not drag when nothing overflows", async () => {
    await view(numberedPdf(2), "book.pdf", { width: 900, height: 700 });
    expect((await pdfState()).canDrag).toBe(false);
    expect(await call<boolean>("pressAndMove", 40, 40)).toBe(false);
  });

  it("never keeps the frame of a page left while it was loading", async () => {
    await view(numberedPdf(12), "book.pdf", { width: 900, height: 700 });
    expect(await call("leaveWhileLoading", 9)).toEqual({ settled: true, loaded: [0, 1], current: 0 });
  });

  it("shows one side of a spread in a tall element, revealing the right page before turning", async () => {
    await view(await buildEpub(fxlSpec()), "fixed.epub", { width: 600, height: 1000 });
    expect(await call("viewAct", "goTo", 1)).toMatchObject({ index: 1, portrait: true });
    for (const [action, index] of [
      ["next", 2],
      ["next", 3],
      ["prev", 2],
    ] as const)
      expect(await call("viewAct", action)).toMatchObject({ index });
  });

  it("lays out a page without viewport data at 1,000 × 2,000 and warns", async () => {
    const state = await view(await buildEpub(fxlSpec({ viewport: false, spread: "none" })), "fixed.epub", {
      width: 1000,
      height: 700,
    });
    expect(state.warnings).toContain("Missing viewport properties");
    expect(state.width).toBeCloseTo(1000 * ((700 - 160) / 2000), 0);
  });

  it("keeps the position through a flow switch", async () => {
    await view(await buildEpub(fxlSpec({ pages: 6 })), "fixed.epub", { width: 1400, height: 900 });
    await call("viewAct", "goTo", 3);
    expect(await call("setFlow", "scrolled")).toMatchObject({ index: 3, contents: [3] });
    expect(await call("setFlow", "paginated")).toMatchObject({ index: 3, contents: [3, 4] });
  });

  interface Geometry {
    width: number;
    height: number;
    pages: { index: number; left: number; top: number; right: number; bottom: number; loaded: boolean }[];
  }
  const geometry = () => call<Geometry>("fxlGeometry");
  // Comic pages larger than the window, as scans are.
  const comic = () =>
    zipWithComment(
      ["01.png", "02.png", "03.png", "04.png"].map((path, i) => ({
        path,
        data: solidPng(1200, 1800, [40 * i, 90, 160]),
      })),
    );

  it.each([
    [
      "a page of a book without spreads",
      () => buildEpub(fxlSpec({ spread: "none" })),
      "fixed.epub",
      { width: 1400, height: 900 },
      1,
      [1],
    ],
    [
      "a spread side by side",
      () => buildEpub(fxlSpec()),
      "fixed.epub",
      { width: 1400, height: 900 },
      1,
      [1, 2],
    ],
    ["a comic spread of large pages", comic, "comic.cbz", { width: 1000, height: 700 }, 1, [1, 2]],
    [
      "one side of a spread when tall",
      () => buildEpub(fxlSpec()),
      "fixed.epub",
      { width: 600, height: 1000 },
      1,
      [1],
    ],
  ] as const)(
    "shows %s whole and centred, in the documents given at load",
    async (_, book, name, size, turns, shown) => {
      await view(await book(), name, size);
      for (let i = 0; i < turns; i++) await call("viewAct", "next");
      const { width, pages } = await geometry();
      expect(pages.map((p) => p.index).sort()).toEqual(shown);
      const [first, last] = [pages.at(0)!, pages.at(-1)!].sort((a, b) => a.left - b.left);
      for (const page of pages) {
        expect(page.loaded).toBe(true);
        expect(Math.min(page.left, page.top, page.right, page.bottom)).toBeGreaterThanOrEqual(0);
        expect(Math.abs(page.top - page.bottom)).toBeLessThanOrEqual(2);
        expect(page.top).toBe(first!.top);
      }
      expect(Math.abs(first!.left - last!.right)).toBeLessThanOrEqual(2);
      if (pages.length === 2) expect(last!.left - (width - first!.right)).toBeCloseTo(16, -0.5);
    },
  );

  it("scrolls a book that asks for a continuous column, keeping only the pages near the view", async () => {
    const book = await buildEpub(fxlSpec({ pages: 8, spread: "none", flow: "scrolled-continuous" }));
    const opened = await view(book, "fixed.epub", { width: 800, height: 700 });
    expect(opened.contents).toContain(0);
    expect(opened.contents).not.toContain(7);
    const top = await geometry();
    expect(top.pages.find((p) => p.index === 0)).toMatchObject({ top: 0, loaded: true });
    expect(top.pages.find((p) => p.index === 1)!.top).toBeGreaterThan(600);
    const turned = await call<{ index: number }>("viewAct", "next");
    expect(turned.index).toBeLessThanOrEqual(1);
    expect((await geometry()).pages.find((p) => p.index === 0)!.top).toBeLessThan(-600);
    const end = await call<{ index: number; contents: number[] }>("viewAct", "goTo", 7);
    expect(end.index).toBe(7);
    expect(end.contents).toContain(7);
    expect(end.contents).not.toContain(0);
  });
});
