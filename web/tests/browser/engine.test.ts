// The reader engine in Chromium: its test page is built from source into a temporary folder and
// served from loopback under the production policy; generated books are opened in a `vellis-view`.
import { existsSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { extname, join, normalize } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium, recordViolations } from "../support/chromium";
import { buildEpub, paragraphs, pngStub, type EpubSpec } from "../support/epub";
import { CANARY, buildHostileEpub } from "../support/hostileEpub";
import { startStaticServer, type StaticServer } from "../support/staticServer";
import { buildTestSite } from "../support/testBundle";
import { developmentPolicy } from "../../scripts/policy";

interface State {
  location: {
    cfi: string;
    fraction: number;
    section: { current: number; total: number };
    text: string;
    reason?: string;
  };
  page: number;
  pages: number;
  size: number;
  atStart: boolean;
  atEnd: boolean;
  columnCount: number;
  sections: number;
}

type EngineTest = Record<string, (...args: never[]) => unknown>;

let outDir: string;
let server: StaticServer;
const pageServers: Server[] = [];
const origins: Record<string, string> = {};
let browser: Browser;

// The same page under the development server's policy, or under no page policy at all: there only
// the section's own policy keeps remote book resources out.
async function servePage(root: string, policy: string | null): Promise<[Server, string]> {
  const types: Record<string, string> = {
    ".html": "text/html",
    ".js": "text/javascript",
    ".css": "text/css",
  };
  const http = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    if (policy) response.setHeader("Content-Security-Policy", policy);
    if (!file.startsWith(root) || !existsSync(file)) return void response.writeHead(404).end();
    response.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(file));
  });
  await new Promise<void>((r) => http.listen(0, "127.0.0.1", r));
  const address = http.address();
  return [http, `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`];
}

beforeAll(async () => {
  outDir = await buildTestSite("tests/support/engineTestPage.html");
  server = await startStaticServer({ root: outDir });
  origins.production = server.origin;
  for (const [name, policy] of [
    ["development", developmentPolicy()],
    ["no page", null],
  ] as const) {
    const [http, origin] = await servePage(outDir, policy);
    pageServers.push(http);
    origins[name] = origin;
  }
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  for (const http of pageServers) {
    http.closeAllConnections();
    await new Promise<void>((r) => http.close(() => r()));
  }
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

async function openPage(origin = server.origin): Promise<{ context: BrowserContext; page: Page }> {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  await recordViolations(context);
  const page = await context.newPage();
  await page.goto(`${origin}/index.html`);
  await page.waitForSelector("html[data-ready]");
  return { context, page };
}

const call = <T>(page: Page, name: string, ...args: unknown[]): Promise<T> =>
  page.evaluate(
    ([n, a]) => (window as unknown as { engineTest: EngineTest }).engineTest[n as string]!(...(a as never[])),
    [name, args] as const,
  ) as Promise<T>;

async function openBook(
  page: Page,
  spec: EpubSpec | Uint8Array,
  attributes: Record<string, string> = {},
  options: { lastLocation?: string; cancelExternal?: boolean } = {},
) {
  const bytes = spec instanceof Uint8Array ? spec : await buildEpub(spec);
  return call<State>(page, "open", Buffer.from(bytes).toString("base64"), "book.epub", attributes, options);
}

const longBook: EpubSpec = {
  title: "Long",
  chapters: [
    { id: "c1", title: "One", body: `<h1>One</h1>${paragraphs(40, 60, "A")}` },
    { id: "c2", title: "Two", body: `<h1>Two</h1>${paragraphs(40, 60, "B")}` },
    { id: "c3", title: "Three", body: `<h1>Three</h1>${paragraphs(40, 60, "C")}` },
  ],
};

describe("paginated EPUB in Chromium", () => {
  let context: BrowserContext;
  let page: Page;
  beforeAll(async () => {
    ({ context, page } = await openPage());
  });
  afterAll(async () => {
    await context?.close();
  });

  it("gives a short section three pages and shows the next section after it", async () => {
    const state = await openBook(page, {
      chapters: [
        { id: "c1", title: "Short", body: "<p id='only'>Only a line.</p>" },
        { id: "c2", title: "Next", body: paragraphs(3) },
      ],
    });
    expect(state.pages).toBe(3);
    expect(state.page).toBe(1);
    expect(state.location.section).toEqual({ current: 0, total: 2 });
    expect(state.location.text).toContain("Only a line.");
    // While the next section's frame loads, the renderer has no document to give (not the frame's
    // blank one).
    const { state: next, whileLoading } = await call<{ state: State; whileLoading: string[][] }>(
      page,
      "nextWatchingContents",
    );
    expect(next.location.section.current).toBe(1);
    expect(whileLoading).toEqual([[]]);
    const back = await call<State>(page, "prev");
    expect(back.location.section.current).toBe(0);
  });

  it("reports growing fractions page by page and relocates to a fraction", async () => {
    const first = await openBook(page, longBook);
    expect(first.pages).toBeGreaterThan(4);
    expect(first.location.fraction).toBeGreaterThan(0);
    const fractions = [first.location.fraction];
    for (let i = 0; i < 4; i++) fractions.push((await call<State>(page, "next")).location.fraction);
    for (let i = 1; i < fractions.length; i++) expect(fractions[i]!).toBeGreaterThan(fractions[i - 1]!);
    expect(fractions.at(-1)!).toBeLessThan(1);
    const middle = await call<State>(page, "goToFraction", 0.5);
    expect(middle.location.section.current).toBe(1);
    expect(Math.abs(middle.location.fraction - 0.5)).toBeLessThan(0.1);
    const end = await call<State>(page, "goToFraction", 1);
    expect(end.location.section.current).toBe(2);
    expect(end.location.fraction).toBeCloseTo(1, 5);
  });

  it("snaps a touch pan to the nearest page, pushed by its velocity, and past the end to the next section", async () => {
    const first = await openBook(page, longBook);
    expect(first.page).toBe(1);
    expect((await call<State>(page, "pan", 0.3)).page).toBe(1);
    expect((await call<State>(page, "pan", 0.7)).page).toBe(2);
    expect((await call<State>(page, "pan", 0.2, 1)).page).toBe(3);
    let state = await call<State>(page, "goTo", 0);
    expect(state.page).toBe(1);
    while (state.page < state.pages - 2) state = await call<State>(page, "pan", 1);
    state = await call<State>(page, "pan", 1);
    expect(state.location.section.current).toBe(1);
  });

  it("scrolls by a screen in scrolled flow and reports the scroll fraction", async () => {
    const first = await openBook(page, longBook, { flow: "scrolled" });
    expect(first.location.fraction).toBe(0);
    const next = await call<State>(page, "next");
    expect(next.location.section.current).toBe(0);
    expect(next.location.fraction).toBeGreaterThan(0);
    expect(next.location.text).not.toBe(first.location.text);
  });

  it("gives the visible range a CFI that resolves back to the same range", async () => {
    await openBook(page, longBook);
    await call(page, "next");
    await call(page, "next");
    const trip = await call<{
      cfi: string;
      original: string;
      resolved: string;
      same: boolean;
      index: number;
    }>(page, "roundTrip");
    expect(trip.cfi).toMatch(/^epubcfi\(\/6\/2!/);
    expect(trip.original.length).toBeGreaterThan(50);
    expect(trip.resolved).toBe(trip.original);
    expect(trip.same).toBe(true);
    const again = await call<State>(page, "goTo", trip.cfi);
    expect(again.location.text.slice(0, 40)).toBe(trip.original.slice(0, 40));
  });

  it("restores a saved position on opening", async () => {
    await openBook(page, longBook);
    await call(page, "goToFraction", 0.6);
    const saved = await call<State>(page, "next");
    const restored = await openBook(page, longBook, {}, { lastLocation: saved.location.cfi });
    expect(restored.location.section.current).toBe(saved.location.section.current);
    expect(restored.location.text.slice(0, 60)).toBe(saved.location.text.slice(0, 60));
  });

  it("follows internal links and leaves cancelled external links unopened", async () => {
    const book: EpubSpec = {
      chapters: [
        {
          id: "c1",
          title: "One",
          body: `<p><a id="inside" href="c2.xhtml#b30">to two</a> <a id="out" href="https://example.invalid/">out</a></p>`,
        },
        { id: "c2", title: "Two", body: paragraphs(40, 60, "B") },
      ],
    };
    await openBook(page, book, {}, { cancelExternal: true });
    await call(page, "click", "out");
    const followed = await call<State>(page, "follow", "inside");
    expect(followed.location.section.current).toBe(1);
    const box = await call<{ left: number; containerWidth: number }>(page, "elementBox", "b30");
    expect(box.left).toBeGreaterThanOrEqual(-1);
    expect(box.left).toBeLessThan(box.containerWidth);
    const recorded = await call<{ opened: string[]; externalLinks: string[]; internalLinks: string[] }>(
      page,
      "getRecorded",
    );
    expect(recorded.externalLinks.at(-1)).toBe("https://example.invalid/");
    expect(recorded.internalLinks.at(-1)).toBe("OEBPS/c2.xhtml#b30");
    expect(recorded.opened).toEqual([]);
  });

  it("selects a target, goes back and forward through the history, and finds the text start", async () => {
    await openBook(page, {
      ...longBook,
      landmarks: [{ type: "bodymatter", label: "Start", href: "c2.xhtml" }],
    });
    const cfi = await call<string>(page, "cfiOfElement", "a3");
    const selected = await call<string>(page, "select", cfi);
    expect(selected).toContain("A 3:");
    expect(await call<string | null>(page, "tocItemOf", cfi)).toBe("One");
    const third = await call<State>(page, "goTo", 2);
    expect(third.location.section.current).toBe(2);
    expect((await call<State>(page, "back")).location.section.current).toBe(0);
    expect((await call<State>(page, "forward")).location.section.current).toBe(2);
    expect((await call<State>(page, "textStart")).location.section.current).toBe(1);
  });

  it("starts a column at each page break of the book's style sheet", async () => {
    const blocks = Array.from({ length: 6 }, (_, i) => `<h2>Part ${i}</h2><p>Short.</p>`).join("");
    const chapter = {
      id: "c1",
      title: "Breaks",
      body: blocks,
      head: `<link rel="stylesheet" href="b.css"/>`,
    };
    const plain = await openBook(page, {
      chapters: [chapter],
      extras: [{ id: "b", href: "b.css", mediaType: "text/css", data: "h2 { color: black }" }],
    });
    const broken = await openBook(page, {
      chapters: [chapter],
      extras: [{ id: "b", href: "b.css", mediaType: "text/css", data: "h2 { page-break-before: always }" }],
    });
    expect(plain.pages).toBe(3);
    expect(broken.pages).toBe(2 + Math.ceil(6 / broken.columnCount));
  });

  it("fits sized images to the page", async () => {
    const state = await openBook(page, {
      chapters: [
        {
          id: "c1",
          title: "Images",
          body: `<p><img id="sized" src="big.png" width="300" height="200"/><img id="bare" src="big.png"/></p>`,
        },
      ],
      extras: [{ id: "big", href: "big.png", mediaType: "image/png", data: pngStub() }],
    });
    expect(state.pages).toBe(3);
    const sized = await call<{ maxHeight: string; minWidth: string; objectFit: string }>(
      page,
      "imageStyle",
      "sized",
    );
    expect(sized.minWidth).toBe("min(300px, 100%)");
    expect(sized.objectFit).toBe("contain");
    expect(Number.parseFloat(sized.maxHeight)).toBeGreaterThan(100);
    expect((await call<{ minWidth: string }>(page, "imageStyle", "bare")).minWidth).toBe("min(20px, 100%)");
  });

  it.each([
    ["10", "10cqh"],
    ["50", "20cqh"],
    ["-3", "0cqh"],
    ["abc", "5cqh"],
  ])("takes margin-percent %s as %s", async (value, margin) => {
    await openBook(page, longBook);
    expect(await call<string>(page, "marginFor", value)).toBe(margin);
  });

  it("turns animated pages to the same places", async () => {
    await openBook(page, longBook);
    await call(page, "setAttribute", "animated", "");
    const second = await call<State>(page, "next");
    expect(second.page).toBe(2);
    expect((await call<State>(page, "prev")).page).toBe(1);
  });

  it("leaves the paginator without a section when a section has no body", async () => {
    const bytes = await buildEpub({
      chapters: [
        {
          // An SVG section is shown as a picture page; a document of another kind has no body.
          id: "odd",
          title: "Odd",
          body: "",
          raw: `<?xml version="1.0"?><notes xmlns="urn:x-notes"><note>Not a page</note></notes>`,
        },
      ],
    });
    const result = await call<{ contents: number[]; warnings: string[] }>(
      page,
      "open",
      Buffer.from(bytes).toString("base64"),
      "book.epub",
      {},
      { noSection: true },
    );
    expect(result.contents).toEqual([]);
    expect(result.warnings.some((w) => w.includes("Failed to load section document"))).toBe(true);
  });

  it("lays a section out again with the styles it is given", async () => {
    const before = await openBook(page, longBook);
    const larger = await call<State>(page, "setStyles", "p { font-size: 2em !important }");
    expect(larger.pages).toBeGreaterThan(before.pages);
  });

  it("creates one read-aloud segmenter for the shown document and tells it when another is shown", async () => {
    await openBook(page, longBook);
    const before = (await call<{ segmenters: unknown[] }>(page, "getRecorded")).segmenters.length;
    expect(await call<number>(page, "initTTS", "sentence")).toBe(before + 1);
    expect(await call<number>(page, "initTTS", "sentence")).toBe(before + 1);
    await call(page, "goTo", 1);
    const { segmenters } = await call<{
      segmenters: { index: number; granularity: string; left: number[] }[];
    }>(page, "getRecorded");
    expect(segmenters.at(-1)).toEqual({ index: 0, granularity: "sentence", left: [1] });
  });

  it("draws an annotation over three paragraphs as one part per block", async () => {
    await openBook(page, longBook);
    const cfi = await call<string>(page, "cfiOfElements", "a0", "a2");
    const result = await call<{ index: number; label: string }>(page, "annotate", cfi);
    expect(result).toEqual({ index: 0, label: "One" });
    const drawn = await call<{
      keys: string[];
      rects: number;
      maxHeight: number;
      lineHeight: number;
      has: boolean;
    }>(page, "overlayRects", cfi);
    expect(drawn.has).toBe(true);
    expect(drawn.rects).toBeGreaterThanOrEqual(3);
    // Lines, not the paragraphs' own boxes, which a range over whole blocks would also report.
    expect(drawn.maxHeight).toBeLessThan(drawn.lineHeight * 1.8);
  });

  it("draws search results, redraws them after the section is reloaded, and hides them when asked", async () => {
    await openBook(page, longBook);
    const results = await call<({ label?: string; subitems?: { cfi: string }[] } | string)[]>(
      page,
      "search",
      "A 1:",
    );
    expect(results.at(-1)).toBe("done");
    const hits = results.filter((r) => typeof r === "object" && r.subitems);
    expect(hits).toHaveLength(1);
    expect((hits[0] as { label: string }).label).toBe("One");
    const keys = await call<string[]>(page, "overlayKeys");
    expect(keys.length).toBe((hits[0] as { subitems: unknown[] }).subitems.length);
    expect(keys.every((k) => k.startsWith("vellis-search:epubcfi(/6/2!"))).toBe(true);
    await call(page, "goTo", 1);
    expect(await call<string[]>(page, "overlayKeys")).toEqual([]);
    await call(page, "goTo", 0);
    expect((await call<string[]>(page, "overlayKeys")).sort()).toEqual([...keys].sort());
    await call(page, "search", "A 1:", true);
    expect(await call<string[]>(page, "overlayKeys")).toEqual([]);
  });

  it("hit-tests an annotation where it is drawn", async () => {
    await openBook(page, longBook);
    const cfi = await call<string>(page, "cfiOfElement", "a1");
    await call(page, "annotate", cfi);
    expect(await call<string | null>(page, "hitTestAt", "a1")).toBe(cfi);
    expect(await call<string | null>(page, "hitTestAt", "a3")).toBeNull();
  });

  it.each([
    ["right-to-left", "rtl", `dir="rtl"`, "", "left"],
    ["vertical-rl", undefined, "", `style="writing-mode: vertical-rl"`, "top"],
  ] as const)(
    "brings %s anchors on screen",
    async (_name, direction, htmlAttributes, bodyAttributes, axis) => {
      const text = direction ? "שלום עולם " : "縦書きの文章です。";
      const body = Array.from({ length: 60 }, (_, i) => `<p id="p${i}">${i} ${text.repeat(30)}</p>`).join("");
      const state = await openBook(page, {
        direction,
        language: direction ? "he" : "ja",
        chapters: [{ id: "c1", title: "One", body, htmlAttributes, bodyAttributes }],
      });
      expect(state.pages).toBeGreaterThan(3);
      await call(page, "goTo", "OEBPS/c1.xhtml#p45");
      const box = await call<{ left: number; top: number; containerWidth: number; containerHeight: number }>(
        page,
        "elementBox",
        "p45",
      );
      const position = axis === "left" ? box.left : box.top;
      const extent = axis === "left" ? box.containerWidth : box.containerHeight;
      expect(position).toBeGreaterThanOrEqual(-1);
      expect(position).toBeLessThan(extent);
    },
  );
});

describe("a hostile EPUB in Chromium", () => {
  let beacon: Server;
  let beaconOrigin: string;
  const beaconRequests: string[] = [];
  beforeAll(async () => {
    beacon = createServer((request, response) => {
      beaconRequests.push(request.url ?? "");
      response.writeHead(204).end();
    });
    await new Promise<void>((r) => beacon.listen(0, "127.0.0.1", r));
    const address = beacon.address();
    beaconOrigin = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
  });
  afterAll(async () => {
    beacon.closeAllConnections();
    await new Promise<void>((r) => beacon.close(() => r()));
  });

  it.each(["production", "development", "no page"])(
    "runs nothing of the book and loads nothing remote under the %s policy; links go only to the opener",
    async (policy) => {
      const origin = origins[policy]!;
      const { context, page } = await openPage(origin);
      try {
        await openBook(page, await buildHostileEpub(beaconOrigin));
        const frame = await call<{ scripts: number; policy: string; policyFirst: boolean; sandbox: string }>(
          page,
          "frameInfo",
        );
        expect(frame.policyFirst).toBe(true);
        expect(frame.scripts).toBe(0);
        expect(frame.policy).toContain("script-src 'none'");
        expect(frame.sandbox).toBe("allow-same-origin allow-scripts");
        for (const id of ["handler", "js", "svglink", "submit", "web", "mail"]) await call(page, "click", id);
        // Whatever the book could have started has had its chance once the page has painted twice.
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const canary = await page.evaluate(
          (name) => (window as unknown as Record<string, unknown>)[name],
          CANARY,
        );
        expect(canary).toBeUndefined();
        const recorded = await call<{ opened: string[]; externalLinks: string[] }>(page, "getRecorded");
        expect(recorded.opened).toEqual(["https://example.invalid/page"]);
        expect(recorded.externalLinks).toEqual([
          "https://example.invalid/page",
          "mailto:someone@example.invalid",
        ]);
        expect(page.url()).toBe(`${origin}/index.html`);
        expect(beaconRequests).toEqual([]);
      } finally {
        await context.close();
      }
    },
  );

  it("ends nested entities in an error or a bounded document", async () => {
    const { context, page } = await openPage();
    try {
      const entities = ['<!ENTITY a0 "laugh laugh ">'];
      for (let i = 1; i < 10; i++) entities.push(`<!ENTITY a${i} "${`&a${i - 1};`.repeat(10)}">`);
      const raw = `<?xml version="1.0"?><!DOCTYPE html [${entities.join("")}]><html xmlns="http://www.w3.org/1999/xhtml"><head><title>x</title></head><body><p id="p">&a9;</p></body></html>`;
      await openBook(page, { chapters: [{ id: "c1", title: "Laughs", body: "", raw }] });
      const frame = await call<{ html: number }>(page, "frameInfo");
      expect(frame.html).toBeLessThan(100_000);
    } finally {
      await context.close();
    }
  });

  it("shows a section ten thousand elements deep", async () => {
    const { context, page } = await openPage();
    try {
      const depth = 10_000;
      const body = "<div>".repeat(depth) + "<span id='deep'>deep</span>" + "</div>".repeat(depth);
      const state = await openBook(page, { chapters: [{ id: "c1", title: "Deep", body }] });
      expect(state.pages).toBeGreaterThanOrEqual(3);
    } finally {
      await context.close();
    }
  });
});
