import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const get = vi.fn();
vi.mock("@/services/httpClient", () => ({ httpClient: { get: (...args: unknown[]) => get(...args) } }));
vi.mock("@/services/serviceRegion", () => ({
  serviceRegion: { getRegion: async () => ({ base: "http://static.test" }) },
}));
const applyViewSettings = vi.fn();
vi.mock("@/reader/settings/host", () => ({
  applyViewSettings: (...a: unknown[]) => applyViewSettings(...a),
}));
const dispatch = vi.fn(async () => undefined);
vi.mock("@/services/eventBus", () => ({
  eventBus: { dispatch: (...a: unknown[]) => dispatch(...(a as [])) },
}));

const { closeFontDatabase, FONT_DATABASE } = await import("@/reader/fonts/fontDatabase");
const { forgetLegacyMigration, LEGACY_FONT_CACHE, loadRemoteFonts, migrateLegacyFonts, useFontStore } =
  await import("@/reader/fonts/fontService");
const { readFontRecord } = await import("@/reader/fonts/fontDatabase");
const { loadDocumentFonts, LINK_CLASS, LOCAL_FACES_ID } = await import("@/reader/fonts/documentFonts");
const { chooseFont } = await import("@/reader/fonts/FontSection");
const { useReaderStyleStore } = await import("@/reader/settings/readerStyle");

const WENKAI = "霞鹜文楷";
const builtinUrl = `http://static.test/static/file/static/font/zh-CN/${encodeURIComponent(WENKAI)}.ttf`;
const t = (key: string, values?: Record<string, unknown>) => `${key}:${String(values?.font)}`;

let load: ReturnType<typeof vi.fn>;
let fetchFont: ReturnType<typeof vi.fn>;
beforeEach(async () => {
  await closeFontDatabase();
  await new Promise((resolve) => {
    const request = indexedDB.deleteDatabase(FONT_DATABASE);
    request.onsuccess = request.onerror = resolve;
  });
  useFontStore.setState({ sources: [], states: {} });
  useReaderStyleStore.getState().setFontFaces("");
  load = vi.fn(async () => [{}]);
  Object.defineProperty(document, "fonts", { value: { load }, configurable: true });
  vi.spyOn(URL, "createObjectURL").mockImplementation(() => "blob:font");
  fetchFont = vi.fn(async () => new Response(new Uint8Array(64)));
  vi.stubGlobal("fetch", fetchFont);
  document.head.replaceChildren();
  get.mockReset();
  applyViewSettings.mockReset();
  dispatch.mockClear();
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("the font list", () => {
  it("puts the service's entries over the built-ins at the region's origin and keeps them when a later call fails", async () => {
    get.mockResolvedValueOnce({
      code: 0,
      data: [{ name: "Remote Sans", url: "https://cdn.test/r.woff2", id: 3 }],
    });
    await loadRemoteFonts();
    expect(get).toHaveBeenCalledWith("/api/configs/font", expect.objectContaining({ silent: true }));
    const sources = useFontStore.getState().sources;
    expect(sources.map((s) => s.family)).toEqual([
      "Remote Sans",
      "寒蝉半圆体",
      "思源宋体",
      "思源黑体",
      "朱雀仿宋",
      "阿里妈妈方圆体",
      WENKAI,
    ]);
    expect(sources.find((s) => s.family === WENKAI)!.url).toBe(builtinUrl);

    get.mockRejectedValueOnce(new Error("offline"));
    await loadRemoteFonts();
    expect(useFontStore.getState().sources).toEqual(sources);
  });
});

it("the web-font service's faces reach the book style sheet before the stored files' faces", async () => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  fetchFont.mockImplementation(async (url: string) =>
    url.includes("/css2?")
      ? new Response(
          `@font-face { font-family: 'Literata'; src: url(https://fonts.test/l.woff2) format('woff2'); }`,
        )
      : new Response(new Uint8Array(64)),
  );
  get.mockResolvedValueOnce({ code: 0, data: [] });
  await loadRemoteFonts();
  await vi.waitFor(() =>
    expect(useReaderStyleStore.getState().fontFaces).toMatch(/^@font-face \{ font-family: "Literata";/),
  );
});

describe("choosing a family", () => {
  it.each([
    ["a family without a file applies at once", "Georgia", 200, true, null],
    ["a downloadable family applies once stored and loaded", WENKAI, 200, true, null],
    [
      "a missing file shows the download message and changes nothing",
      WENKAI,
      404,
      false,
      "reader_font_download_failed",
    ],
  ])("%s", async (_name, family, status, applied, message) => {
    get.mockResolvedValue([]);
    await loadRemoteFonts();
    fetchFont.mockImplementation(
      async () => new Response(status === 200 ? new Uint8Array(64) : "x", { status }),
    );
    await chooseFont("book", family, t);
    expect(applyViewSettings.mock.calls).toEqual(
      applied ? [["book", { defaultFont: "Serif", serifFont: family, overrideFont: true }]] : [],
    );
    if (message) {
      expect(dispatch).toHaveBeenCalledWith("globalMessage", {
        msgType: "error",
        content: `${message}:${family}`,
      });
      expect(useFontStore.getState().states[family]).toEqual({ status: "error", progress: 0 });
    } else expect(dispatch).not.toHaveBeenCalled();
    if (family === WENKAI && applied) {
      expect(fetchFont).toHaveBeenCalledWith(builtinUrl, expect.objectContaining({ credentials: "omit" }));
      expect(useReaderStyleStore.getState().fontFaces).toContain(`font-family: "${WENKAI}"`);
    }
  });
});

describe("a book document's set-up", () => {
  it("strips the book's fonts, links and mounts the faces once, and loads the current family only when stored", async () => {
    get.mockResolvedValue([]);
    await loadRemoteFonts();
    const doc = document.implementation.createHTMLDocument("section");
    Object.defineProperty(doc, "fonts", { value: { load }, configurable: true });
    doc.body.innerHTML = `<p style="font-family: Book; color: red">text</p>`;
    const settings = { defaultFont: "Serif", serifFont: WENKAI };

    await loadDocumentFonts(doc, settings);
    expect(doc.querySelector("p")!.getAttribute("style")).toBe("color: red;");
    expect(load).not.toHaveBeenCalled();

    await chooseFont("book", WENKAI, t);
    load.mockClear();
    await loadDocumentFonts(doc, settings);
    expect(doc.querySelectorAll(`link.${LINK_CLASS}`)).toHaveLength(2);
    for (const link of doc.querySelectorAll("link")) expect(link.referrerPolicy).toBe("no-referrer");
    expect(doc.querySelectorAll(`#${LOCAL_FACES_ID}`)).toHaveLength(1);
    // The built-in families come from the database only: no static-origin file in the local faces.
    expect(doc.getElementById(LOCAL_FACES_ID)!.textContent).not.toContain("static.test");
    expect(doc.head.textContent).toContain('url("blob:font") format("truetype")');
    expect(load).toHaveBeenCalledWith(`16px "${WENKAI}"`);
  });
});

describe("the legacy font cache", () => {
  it("copies the files the database lacks as stored, keeps stored ones, then deletes the cache", async () => {
    get.mockResolvedValue([{ name: "Kept", url: "https://cdn.test/kept.ttf" }]);
    await loadRemoteFonts();
    await chooseFont("book", "Kept", t);
    const files = new Map([
      [builtinUrl, new Uint8Array(32)],
      ["https://cdn.test/kept.ttf", new Uint8Array(8)],
      [
        `http://static.test/static/file/static/font/zh-CN/${encodeURIComponent("思源黑体")}.ttf`,
        new Uint8Array(0),
      ],
    ]);
    const deleted: string[] = [];
    vi.stubGlobal("caches", {
      has: async (name: string) => name === LEGACY_FONT_CACHE,
      open: async () => ({
        match: async (url: string) => (files.has(url) ? new Response(files.get(url)) : undefined),
      }),
      delete: async (name: string) => deleted.push(name),
    });
    forgetLegacyMigration();
    await migrateLegacyFonts();
    await migrateLegacyFonts();
    expect(await readFontRecord(builtinUrl)).toMatchObject({ status: "cached", progress: 100, size: 32 });
    expect((await readFontRecord("https://cdn.test/kept.ttf"))!.size).toBe(64);
    // An empty file is not a stored font.
    expect(
      await readFontRecord(
        `http://static.test/static/file/static/font/zh-CN/${encodeURIComponent("思源黑体")}.ttf`,
      ),
    ).toBeUndefined();
    expect(deleted).toEqual([LEGACY_FONT_CACHE]);
  });
});
