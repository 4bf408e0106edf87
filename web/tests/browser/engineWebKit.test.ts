// The reader engine in our own binary (WebKitGTK, the reference engine) under WebKitWebDriver: the
// engine's test page is served by the application's own scheme with the application's content
// policy (tests/page_launcher); generated books are opened in a `vellis-view` there.
import { createServer, type Server } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildEpub, paragraphs, pngStub, type EpubSpec } from "../support/epub";
import { CANARY, buildHostileEpub } from "../support/hostileEpub";
import { buildPageBundle, launchPageShell, type PageBundle, type PageShell } from "../support/pageShell";
import { AppHome } from "../support/shell";
import { callPage } from "../support/testBundle";

interface State {
  location: { cfi: string; fraction: number; section: { current: number; total: number }; text: string };
  page: number;
  pages: number;
  columnCount: number;
}

let bundle: PageBundle;
let home: AppHome;
let app: PageShell;
let beacon: Server;
let beaconOrigin: string;
const beaconRequests: string[] = [];

beforeAll(async () => {
  bundle = await buildPageBundle("tests/support/engineTestPage.html", "engine-test");
  beacon = createServer((request, response) => {
    beaconRequests.push(request.url ?? "");
    response.writeHead(204).end();
  });
  await new Promise<void>((r) => beacon.listen(0, "127.0.0.1", r));
  const address = beacon.address();
  beaconOrigin = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
  home = new AppHome();
  app = await launchPageShell(bundle, home);
});

afterAll(async () => {
  await app?.stop();
  home?.remove();
  bundle?.remove();
  beacon?.closeAllConnections();
  await new Promise<void>((r) => (beacon ? beacon.close(() => r()) : r()));
});

const call = <T>(name: string, ...args: unknown[]): Promise<T> =>
  callPage<T>(app.session, "engineTest", name, args, { serialise: true });

async function openBook(spec: EpubSpec | Uint8Array): Promise<State> {
  const bytes = spec instanceof Uint8Array ? spec : await buildEpub(spec);
  return call<State>("open", Buffer.from(bytes).toString("base64"));
}

const longBook: EpubSpec = {
  chapters: [
    { id: "c1", title: "One", body: paragraphs(30, 60, "A") },
    { id: "c2", title: "Two", body: paragraphs(30, 60, "B") },
  ],
};

describe("the engine in our binary", () => {
  it("gives a short section three pages and shows the next section after it", async () => {
    const state = await openBook({
      chapters: [
        { id: "c1", title: "Short", body: "<p>Only a line.</p>" },
        { id: "c2", title: "Next", body: paragraphs(3) },
      ],
    });
    expect(state.pages).toBe(3);
    expect(state.location.text).toContain("Only a line.");
    expect((await call<State>("next")).location.section.current).toBe(1);
  });

  it("turns pages with growing fractions and round-trips the visible range's CFI", async () => {
    const first = await openBook(longBook);
    const second = await call<State>("next");
    expect(second.location.fraction).toBeGreaterThan(first.location.fraction);
    const trip = await call<{ original: string; resolved: string; same: boolean }>("roundTrip");
    expect(trip.original.length).toBeGreaterThan(50);
    expect(trip.same).toBe(true);
  });

  it("draws an annotation over three paragraphs as lines", async () => {
    await openBook(longBook);
    const cfi = await call<string>("cfiOfElements", "a0", "a2");
    await call("annotate", cfi);
    const drawn = await call<{ rects: number; maxHeight: number; lineHeight: number }>("overlayRects", cfi);
    expect(drawn.rects).toBeGreaterThanOrEqual(3);
    expect(drawn.maxHeight).toBeLessThan(drawn.lineHeight * 1.8);
  });

  it.each([
    ["right-to-left", "rtl", `dir="rtl"`, "", "left"],
    ["vertical-rl", undefined, "", `style="writing-mode: vertical-rl"`, "top"],
  ] as const)(
    "brings %s anchors on screen",
    async (_name, direction, htmlAttributes, bodyAttributes, axis) => {
      const text = direction ? "שלום עולם " : "縦書きの文章です。";
      const body = Array.from({ length: 60 }, (_, i) => `<p id="p${i}">${i} ${text.repeat(30)}</p>`).join("");
      const state = await openBook({
        direction,
        language: direction ? "he" : "ja",
        chapters: [{ id: "c1", title: "One", body, htmlAttributes, bodyAttributes }],
      });
      expect(state.pages).toBeGreaterThan(3);
      await call("goTo", "OEBPS/c1.xhtml#p45");
      const box = await call<{ left: number; top: number; containerWidth: number; containerHeight: number }>(
        "elementBox",
        "p45",
      );
      const position = axis === "left" ? box.left : box.top;
      expect(position).toBeGreaterThanOrEqual(-1);
      expect(position).toBeLessThan(axis === "left" ? box.containerWidth : box.containerHeight);
    },
  );

  it("starts a column at each page break of the book's style sheet, none before the first", async () => {
    const blocks = Array.from({ length: 6 }, (_, i) => `<h2 id="h${i}">Part ${i}</h2><p>Short.</p>`).join("");
    const state = await openBook({
      chapters: [{ id: "c1", title: "Breaks", body: blocks, head: `<link rel="stylesheet" href="b.css"/>` }],
      extras: [{ id: "b", href: "b.css", mediaType: "text/css", data: "h2 { page-break-before: always }" }],
    });
    const first = await call<{ left: number }>("elementBox", "h0");
    expect(first.left).toBeLessThan(100);
    expect(state.pages).toBe(2 + Math.ceil(6 / state.columnCount));
  });

  it("contains the glyphs of the blocks whose lines are shorter than their text, and only those", async () => {
    const body = [
      `<p id="normal">Normal lines, the font's own height.</p>`,
      `<p id="tall" style="line-height: 3">Lines three times the font size.</p>`,
      `<p id="tight" style="line-height: 0.5">Lines half the font size.</p>`,
      `<p id="holder" style="line-height: 16px">Small <span id="big" style="font-size: 48px">Big</span></p>`,
      `<div id="box" style="line-height: 2"><span id="inner" style="display: inline-block; line-height: 0.6">In</span></div>`,
    ].join("");
    await openBook({ chapters: [{ id: "c1", title: "Lines", body }] });
    const ids = ["normal", "tall", "tight", "holder", "big", "box", "inner"];
    const contained = "block glyphs replaced";
    expect(await call<string[]>("lineBoxContain", ids)).toEqual([
      "",
      "",
      contained,
      contained,
      "",
      "",
      contained,
    ]);
    await call("setStyles", "p { line-height: 4 !important }");
    expect(await call<string[]>("lineBoxContain", ids)).toEqual(["", "", "", "", "", "", contained]);
  });

  // Each book is paged through; no line may be cut by a page's edge and no image may cover text.
  const image = { id: "i", href: "i.png", mediaType: "image/png", data: pngStub() };
  const laidOut = (body: string, css = ""): EpubSpec => ({
    chapters: [{ id: "c1", title: "Layout", body, head: `<link rel="stylesheet" href="s.css"/>` }],
    extras: [image, { id: "s", href: "s.css", mediaType: "text/css", data: css }],
  });
  const MIXED = laidOut(
    [19, 13.3, 23.7, 16]
      .map(
        (px, i) =>
          `<h2>Part ${i}</h2><div style="font-size: ${px}px; line-height: ${1.1 + i * 0.17}">${paragraphs(6, 150, `S${i}`)}</div>`,
      )
      .join(""),
    "h2 { font-size: 2.3em; line-height: 1.05 }",
  );
  it.each<[string, EpubSpec, Record<string, string>?]>([
    [
      "a paragraph beside a floated image",
      laidOut(
        `${paragraphs(4)}<img id="float" src="i.png" style="float: left; width: 45%; height: 380px"/>${paragraphs(12)}`,
      ),
    ],
    [
      "a layout for wide windows chosen by a width media rule",
      laidOut(
        `${paragraphs(3)}<p class="wide">${"wide ".repeat(200)}</p>${paragraphs(6)}`,
        "@media (min-width: 900px) { .wide { width: 1100px } }",
      ),
    ],
    [
      "lengths in viewport units",
      laidOut(
        `${paragraphs(3)}<p style="width: 70vw">${"wide ".repeat(200)}</p><div class="indent">${paragraphs(6)}</div>` +
          `<img id="vw" class="vw" src="i.png"/>${paragraphs(6)}`,
        ".indent { margin-left: 20vw } .vw { width: 80vw; height: 40vh; margin-left: 10vmax }",
      ),
    ],
    [
      "an image taller than a page",
      laidOut(`${paragraphs(3)}<img id="tall" src="i.png" width="200" height="3000"/>${paragraphs(6)}`),
    ],
    ["long paragraphs in mixed font sizes and line heights", MIXED],
    [
      "mixed font sizes on a page of fractional geometry",
      MIXED,
      { gap: "6.37%", margin: "37.3px", "max-inline-size": "401.7px" },
    ],
  ])("lays out %s without cut lines or covered text", async (_name, spec, attributes = {}) => {
    await call("open", Buffer.from(await buildEpub(spec)).toString("base64"), "book.epub", attributes);
    const faults = await call<{ lines: number; cutLines: string[]; cutImages: string[]; covered: string[] }>(
      "layoutFaults",
    );
    expect(faults.lines).toBeGreaterThan(20);
    expect({ cutLines: faults.cutLines, cutImages: faults.cutImages, covered: faults.covered }).toEqual({
      cutLines: [],
      cutImages: [],
      covered: [],
    });
  });

  it("shows a section ten thousand elements deep", async () => {
    const depth = 10_000;
    const body = "<div>".repeat(depth) + "<span id='deep'>deep</span>" + "</div>".repeat(depth);
    const state = await openBook({ chapters: [{ id: "c1", title: "Deep", body }] });
    expect(state.pages).toBeGreaterThanOrEqual(3);
  });

  it("runs on a page of the application's scheme whose policy refuses inline scripts", async () => {
    const page = await app.session.execute<{ href: string; inlineRan: boolean }>(`
      const script = document.createElement("script");
      script.textContent = "window.inlineRan = true";
      document.head.append(script);
      return { href: location.href, inlineRan: window.inlineRan === true };`);
    expect(page).toEqual({ href: bundle.url, inlineRan: false });
  });

  it("runs nothing of a hostile book and loads nothing remote; links go only to the opener", async () => {
    await openBook(await buildHostileEpub(beaconOrigin));
    const frame = await call<{ scripts: number; policyFirst: boolean }>("frameInfo");
    expect(frame.scripts).toBe(0);
    expect(frame.policyFirst).toBe(true);
    for (const id of ["handler", "js", "svglink", "submit", "web", "mail"]) await call("click", id);
    await app.session.evaluate("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
    expect(await app.session.execute(`return window[${JSON.stringify(CANARY)}] === undefined`)).toBe(true);
    const recorded = await call<{ opened: string[] }>("getRecorded");
    expect(recorded.opened).toEqual(["https://example.invalid/page"]);
    expect(beaconRequests).toEqual([]);
    expect(home.browserVisits()).toEqual([]);
  });
});
