import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  closeFontDatabase,
  databaseFaces,
  displayStateOf,
  downloadSource,
  FONT_DATABASE,
  isCachedRecord,
  readFontRecord,
  sourceIsCached,
  writeFontRecord,
  type FontRecord,
} from "@/reader/fonts/fontDatabase";
import type { FontSource } from "@/reader/fonts/fontList";

const SOURCE: FontSource = {
  family: "霞鹜文楷",
  url: "https://static.test/wk.ttf",
  format: "truetype",
  primary: true,
};
const blob = (size: number) => new Blob([new Uint8Array(size)]);
const record = (fields: Partial<FontRecord>): FontRecord => ({
  url: SOURCE.url,
  family: SOURCE.family,
  format: SOURCE.format,
  blob: blob(10),
  status: "cached",
  progress: 100,
  createdAt: 1,
  updatedAt: 1,
  ...fields,
});

beforeEach(async () => {
  await closeFontDatabase();
  await new Promise((resolve) => {
    const request = indexedDB.deleteDatabase(FONT_DATABASE);
    request.onsuccess = request.onerror = resolve;
  });
});

describe("the cached test and the display state", () => {
  it.each([
    ["cached at 100", record({}), SOURCE, true, "cached"],
    ["legacy nulls", record({ status: null, progress: null }), SOURCE, true, "cached"],
    ["size matches", record({ size: 10 }), { ...SOURCE, size: 10 }, true, "cached"],
    ["blob size matches", record({}), { ...SOURCE, size: 10 }, true, "cached"],
    ["size mismatch", record({ size: 10 }), { ...SOURCE, size: 12 }, false, "idle"],
    ["empty blob", record({ blob: blob(0) }), SOURCE, false, "idle"],
    ["stale downloading", record({ status: "downloading", progress: 40, blob: null }), SOURCE, false, "idle"],
    ["error", record({ status: "error", progress: 0, blob: null }), SOURCE, false, "error"],
    ["cached below 100", record({ progress: 90 }), SOURCE, false, "idle"],
  ] as const)("%s", (_name, stored, source, cached, status) => {
    expect(isCachedRecord(stored, source)).toBe(cached);
    expect(displayStateOf(stored, source).status).toBe(status);
  });

  it("a legacy record found cached is marked cached; writes keep createdAt", async () => {
    await writeFontRecord(SOURCE, { blob: blob(4), status: null, progress: null }, 100);
    expect(await sourceIsCached(SOURCE)).toBe(true);
    const stored = await readFontRecord(SOURCE.url);
    expect(stored).toMatchObject({ status: "cached", progress: 100, createdAt: 100 });
    expect(stored!.updatedAt).toBeGreaterThan(100);
  });
});

/** A font answer whose body comes in `chunks` pieces, with or without its length. */
function answer(size: number, options: { chunks?: number; length?: boolean; status?: number } = {}) {
  const { chunks = 10, length = true, status = 200 } = options;
  const piece = Math.ceil(size / chunks);
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      for (let sent = 0; sent < size; sent += piece)
        controller.enqueue(new Uint8Array(Math.min(piece, size - sent)));
      controller.close();
    },
  });
  const headers: Record<string, string> = { "content-type": "font/ttf" };
  if (length) headers["content-length"] = String(size);
  return vi.fn(async () => new Response(size || status !== 200 ? body : null, { status, headers }));
}

describe("downloads", () => {
  afterEach(() => vi.restoreAllMocks());

  it("reports progress to 85 and 90, stores the file and asks without credentials", async () => {
    const progress: number[] = [];
    const fetch = answer(1000, { chunks: 100 });
    await downloadSource(SOURCE, { fetch, onProgress: (p) => progress.push(p) });
    expect(progress.at(-2)).toBe(85);
    expect(progress.at(-1)).toBe(90);
    expect((fetch.mock.calls[0] as unknown[])[1]).toMatchObject({ cache: "no-store", credentials: "omit" });
    const stored = await readFontRecord(SOURCE.url);
    expect(stored).toMatchObject({ status: "cached", progress: 100, size: 1000 });
    // (The file itself is compared in the browser: this database keeps no Blob contents.)
    expect(await sourceIsCached({ ...SOURCE, size: 1000 })).toBe(true);
  });

  it("without a length the progress stays 0 until stored, or follows the list's size", async () => {
    const bare: number[] = [];
    await downloadSource(SOURCE, { fetch: answer(400, { length: false }), onProgress: (p) => bare.push(p) });
    expect(bare.slice(0, -1).every((p) => p === 0)).toBe(true);
    const sized: number[] = [];
    await downloadSource(
      { ...SOURCE, size: 400 },
      { fetch: answer(400, { length: false }), onProgress: (p) => sized.push(p) },
    );
    expect(sized).toContain(85);
  });

  it.each([
    ["a 404", answer(10, { status: 404 }), "Font HTTP status: 404"],
    ["an empty body", answer(0), "Empty font file: 霞鹜文楷"],
  ])("%s fails its stage and marks the record as an error", async (_name, fetch, message) => {
    await expect(downloadSource(SOURCE, { fetch })).rejects.toMatchObject({ stage: "download", message });
    expect(await readFontRecord(SOURCE.url)).toMatchObject({ status: "error", progress: 0, blob: null });
  });
});

describe("database faces", () => {
  it("one rule per family with each stored source's object URL, made once and reused", async () => {
    const create = vi.spyOn(URL, "createObjectURL").mockImplementation(() => "blob:made");
    const second = {
      ...SOURCE,
      url: "https://static.test/wk.woff2",
      format: "woff2" as const,
      primary: false,
    };
    await writeFontRecord(SOURCE, { blob: blob(5), status: "cached", progress: 100 });
    await writeFontRecord(second, { blob: blob(5), status: "cached", progress: 100 });
    const faces = await databaseFaces([SOURCE.family, "Nothing"], [SOURCE, second]);
    expect(faces.match(/@font-face/g)).toHaveLength(1);
    expect(faces).toContain('format("truetype"), url("blob:made") format("woff2")');
    await databaseFaces([SOURCE.family], [SOURCE, second]);
    expect(create).toHaveBeenCalledTimes(2);
  });
});
