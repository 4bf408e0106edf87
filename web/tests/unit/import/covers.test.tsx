import "../../support/nodeBlob";
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { trackObjectURLs } from "../../support/nodeBlob";
import { pngStub } from "../../support/epub";
import { BookCover, CategoryCover } from "@/app/library/components/BookCover";
import {
  CoverCache,
  COVER_REQUEST_RELEASED,
  defaultCoverOf,
  imageTypeOf,
  isSafeCoverUrl,
  loadStorageImage,
  readStoredCover,
  redactImageUrls,
  setLocalCoverSource,
  storageImageKind,
  storeRemoteCover,
  storableCover,
} from "@/store/covers";
import { thumbnailSize } from "@/store/covers/thumbnail";
import { deleteProfileDatabase } from "@/store/database";
import type { BookRecord } from "@/store/types";

const bytes = (...values: (number | string)[]) =>
  new Uint8Array(values.flatMap((v) => (typeof v === "string" ? [...v].map((c) => c.charCodeAt(0)) : [v])));

let tracker: ReturnType<typeof trackObjectURLs>;
beforeEach(() => {
  tracker = trackObjectURLs();
});
afterEach(() => {
  cleanup();
  tracker.restore();
  setLocalCoverSource(null);
  vi.unstubAllGlobals();
});

describe("default covers and safe addresses", () => {
  it.each<[string, Partial<BookRecord> & { recommendedWords?: string }, string]>([
    ["words", { recommendedWords: "abcdef", hash: "13" }, "/bookCover7.webp"],
    ["hash ending 1 and 3", { hash: "aa1b3" }, "/bookCover7.webp"],
    ["hash ending 2 and 0", { hash: "9x2y0z" }, "/bookCover7.webp"],
    ["the first id present", { sourceS3Id: "s05", hash: "13" }, "/bookCover6.webp"],
    ["an id without digits", { hash: "abc" }, "/bookCover1.webp"],
    ["the title's length", { title: "Hamlet" }, "/bookCover7.webp"],
    ["nothing", {}, "/bookCover1.webp"],
  ])("%s", (_name, book, picture) => expect(defaultCoverOf(book)).toBe(picture));

  it.each<[string, boolean, boolean]>([
    ["https://localhost/c.png", true, true],
    ["http://localhost/c.png", true, true],
    ["data:image/png;base64,AAAA", true, true],
    ["data:text/html,<script>", false, false],
    ["blob:http://localhost/1", false, true],
    ["javascript:alert(1)", false, false],
    ["file:///etc/passwd", false, false],
    ["/relative.png", false, false],
  ])("%s is safe %s, for display %s", (url, safe, display) => {
    expect(isSafeCoverUrl(url)).toBe(safe);
    expect(isSafeCoverUrl(url, { display: true })).toBe(display);
  });

  it.each<[string, Uint8Array, string | null]>([
    ["PNG", pngStub(), "image/png"],
    ["JPEG", bytes(0xff, 0xd8, 0xff, 0xe0), "image/jpeg"],
    ["GIF87a", bytes("GIF87a"), "image/gif"],
    ["GIF89a", bytes("GIF89a"), "image/gif"],
    ["WEBP", bytes("RIFF", 0, 0, 0, 0, "WEBP"), "image/webp"],
    ["AVIF", bytes(0, 0, 0, 0x1c, "ftypavif"), "image/avif"],
    ["AVIS", bytes(0, 0, 0, 0x1c, "ftypavis"), "image/avif"],
    ["HEIC", bytes(0, 0, 0, 0x1c, "ftypheic"), null],
    ["SVG", bytes('<svg xmlns="http://www.w3.org/2000/svg" onload="x()">'), null],
    ["HTML", bytes("<html><script>x()</script>"), null],
  ])("%s sniffs as %s", (_name, data, type) => expect(imageTypeOf(data)).toBe(type));

  it("keeps a raster cover under its own type and drops HTML claiming to be an image", async () => {
    expect((await storableCover(new Blob([new Uint8Array(pngStub())], { type: "text/html" })))?.type).toBe(
      "image/png",
    );
    expect(await storableCover(new Blob(["<html><script>x()</script>"], { type: "image/png" }))).toBeNull();
    expect(await storableCover(null)).toBeNull();
  });

  it("recognises storage images by host and path and redacts URLs in errors", () => {
    expect(storageImageKind("https://localhost/t/book_cover/1.jpg")).toBe("bookCover");
    expect(storageImageKind("https://localhost/t/avatar/1.jpg")).toBe("avatar");
    expect(storageImageKind("http://localhost/t/book_cover/1.jpg")).toBeNull();
    expect(storageImageKind("https://elsewhere.localhost/t/book_cover/1.jpg")).toBeNull();
    expect(redactImageUrls("failed https://localhost/t/a.png?sig=1 twice")).toBe("failed [IMAGE_URL] twice");
  });
});

const owned = (n: number) => ({
  url: URL.createObjectURL(new Blob([new Uint8Array(n)])),
  bytes: n,
  owned: true,
});

describe("covers kept at the size drawn", () => {
  // The box is 128 × 192 CSS pixels; an image is shrunk once it has over twice the pixels needed.
  it.each<[string, number, number, number, { width: number; height: number } | null]>([
    ["a 3,000 × 4,500 cover", 3000, 4500, 1, { width: 128, height: 192 }],
    ["a wide cover fills the height", 4000, 1000, 1, { width: 768, height: 192 }],
    ["a tall cover fills the width", 1000, 4000, 1, { width: 128, height: 512 }],
    ["twice the box on a 2× screen is kept", 256, 384, 2, null],
    ["a 2× screen keeps twice the pixels", 3000, 4500, 2, { width: 256, height: 384 }],
    ["just under twice the pixels is kept", 181, 271, 1, null],
    ["just over twice the pixels is shrunk", 182, 273, 1, { width: 128, height: 192 }],
    ["a small cover is kept", 60, 90, 1, null],
    ["no size", 0, 0, 1, null],
  ])("%s", (_, width, height, ratio, expected) => {
    expect(thumbnailSize(width, height, undefined, ratio)).toEqual(expected);
  });
});

describe("cover cache", () => {
  it("a shelf of 1,000 books scrolled past keeps at most 128 unused blobs alive", async () => {
    const cache = new CoverCache();
    for (let i = 0; i < 1000; i += 1) {
      const handle = cache.acquire(`k${i}`, async () => owned(10));
      await handle.promise;
      handle.release();
    }
    expect(tracker.live()).toBe(128);
    cache.clearUnused();
    expect(tracker.live()).toBe(0);
  });

  it("trims by bytes, least recently touched first, and keeps what is in use", async () => {
    const cache = new CoverCache({ maxBytes: 100 });
    const held = cache.acquire("held", async () => owned(60));
    await held.promise;
    const old = cache.acquire("old", async () => owned(30));
    await old.promise;
    old.release();
    const fresh = cache.acquire("fresh", async () => owned(30));
    await fresh.promise;
    fresh.release();
    expect([cache.hasReady("held"), cache.hasReady("old"), cache.hasReady("fresh")]).toEqual([
      true,
      false,
      true,
    ]);
  });

  it("loads once per key, and a value arriving after the release is revoked", async () => {
    const cache = new CoverCache();
    let finish: (v: ReturnType<typeof owned>) => void = () => {};
    const loader = vi.fn(() => new Promise<ReturnType<typeof owned>>((resolve) => (finish = resolve)));
    const first = cache.acquire("k", loader);
    const second = cache.acquire("k", loader);
    expect(loader).toHaveBeenCalledTimes(1);
    first.release();
    first.release();
    second.release();
    finish(owned(5));
    await expect(first.promise).rejects.toThrow(COVER_REQUEST_RELEASED);
    expect(tracker.live()).toBe(0);
  });

  it("a failing loader leaves no entry behind", async () => {
    const cache = new CoverCache();
    await expect(cache.acquire("k", async () => Promise.reject(new Error("x"))).promise).rejects.toThrow("x");
    expect(cache.size).toBe(0);
  });
});

describe("stored remote covers", () => {
  const database = "covers-test";
  afterEach(() => deleteProfileDatabase(database));

  it("the 257th stored cover evicts the oldest one", async () => {
    for (let i = 0; i < 257; i += 1)
      await storeRemoteCover(database, `u${i}`, new ArrayBuffer(4), "image/png", 1000 + i);
    expect(await readStoredCover(database, "u0")).toBeUndefined();
    expect(await readStoredCover(database, "u1")).toBeDefined();
    expect(await readStoredCover(database, "u256")).toBeDefined();
  });

  it("evicts by bytes and refuses empty or oversized content", async () => {
    await storeRemoteCover(database, "a", new ArrayBuffer(20_000_000), "image/png", 1);
    await storeRemoteCover(database, "b", new ArrayBuffer(20_000_000), "image/png", 2);
    expect(await readStoredCover(database, "a")).toBeUndefined();
    expect(await storeRemoteCover(database, "c", new ArrayBuffer(0), "image/png")).toBe(false);
    expect(await storeRemoteCover(database, "d", new ArrayBuffer(33_554_433), "image/png")).toBe(false);
  });

  it("a fetched book cover is stored typed by its bytes and read back from the store", async () => {
    const fetcher = vi.fn(
      async () => new Response(new Uint8Array(pngStub()), { headers: { "content-type": "text/plain" } }),
    );
    const url = "https://localhost/t/book_cover/1.png";
    const options = { database, kind: "bookCover" as const, fetcher: fetcher as unknown as typeof fetch };
    await loadStorageImage(url, new AbortController().signal, options);
    expect((await readStoredCover(database, url))?.type).toBe("image/png");
    await loadStorageImage(url, new AbortController().signal, options);
    expect(fetcher).toHaveBeenCalledTimes(1);
  });

  it.each<[string, () => Response, string]>([
    ["a 404", () => new Response("", { status: 404 }), "Image request failed: HTTP 404"],
    [
      "an SVG",
      () => new Response("<svg/>", { headers: { "content-type": "image/svg+xml" } }),
      "Invalid image response",
    ],
    [
      "no bytes",
      () => new Response(new Uint8Array(0), { headers: { "content-type": "image/png" } }),
      "Invalid image response",
    ],
  ])("%s fails the image", async (_name, answer, message) => {
    const fetcher = (async () => answer()) as unknown as typeof fetch;
    const url = "https://localhost/t/avatar/1.png";
    await expect(
      loadStorageImage(url, new AbortController().signal, { database, kind: "avatar", fetcher }),
    ).rejects.toThrow(message);
  });
});

describe("book cover", () => {
  const book: BookRecord = {
    bookId: "b1",
    hash: "aa13",
    title: "Dune <b>",
    format: "EPUB",
    remoteCoverImageUrl: "https://localhost/t/book_cover/missing.jpg",
  };

  it("follows the chain 404 → local → default with the title as text", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => new Response("", { status: 404 })),
    );
    const local = URL.createObjectURL(new Blob([new Uint8Array(pngStub())], { type: "image/png" }));
    setLocalCoverSource(async () => ({
      database: "db",
      generateCoverImageResource: async () => ({ url: local, bytes: 10 }),
    }));
    const view = render(<BookCover book={book} preview />);
    const img = () => view.container.querySelector("img")!;
    await waitFor(() => expect(img().getAttribute("src")).toBe(local));
    expect(view.container.querySelector(".book-cover-title")).toBeNull();
    act(() => void fireEvent.error(img()));
    expect(img().getAttribute("src")).toBe("/bookCover7.webp");
    expect(view.container.querySelector(".book-cover-title")!.textContent).toBe("Dune <b>");
    expect(view.container.querySelector("b")).toBeNull();
  });

  it("a sample book always shows its default picture", () => {
    const sample = { ...book, bookId: "162aa322-3e3c-4644-b25a-5014f4a761f5" };
    const view = render(<BookCover book={sample} preview />);
    expect(view.container.querySelector("img")!.getAttribute("src")).toBe(defaultCoverOf(sample));
  });

  it("a category shows four covers, or the group icon of the other theme when empty", () => {
    const books = Array.from({ length: 5 }, (_, i) => ({
      ...book,
      hash: `h${i}`,
      remoteCoverImageUrl: null,
    }));
    setLocalCoverSource(async () => ({
      database: "db",
      generateCoverImageResource: async () => ({ url: "", bytes: 0 }),
    }));
    expect(render(<CategoryCover books={books} />).container.querySelectorAll(".book-cover")).toHaveLength(4);
    const empty = render(<CategoryCover books={[]} dark />);
    expect(empty.container.querySelector("img")!.getAttribute("src")).toBe("/group-icon-light.png");
  });
});
