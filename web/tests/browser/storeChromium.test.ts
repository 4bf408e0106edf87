// The browser-side store in Chromium: a remote book file read from a loopback file server by a
// page of the server's own origin (so no cross-origin rules stand between them), and the store's
// content stores keeping Blobs in a real IndexedDB.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium } from "../support/chromium";
import { startFileServer, type FileServer } from "../support/fileServer";
import { buildStoreBundle } from "../support/storeBundle";

const SIZE = 300_000;
const content = Uint8Array.from({ length: SIZE }, (_, i) => (i * 31) & 0xff);
let server: FileServer;
let browser: Browser;
let page: Page;

async function call<T>(name: string, ...args: unknown[]): Promise<T> {
  return page.evaluate(
    ([n, a]) =>
      (window as unknown as { storeTest: Record<string, (...x: unknown[]) => Promise<unknown>> }).storeTest[
        n as string
      ]!(...(a as unknown[])),
    [name, args] as const,
  ) as Promise<T>;
}

beforeAll(async () => {
  server = await startFileServer();
  server.put("/index.html", new TextEncoder().encode("<!doctype html><title>store</title>"), {
    "content-type": "text/html",
  });
  server.put("/store.js", new TextEncoder().encode(await buildStoreBundle()), {
    "content-type": "text/javascript",
  });
  server.put("/book.epub", content);
  browser = await launchChromium();
  page = await browser.newPage();
  await page.goto(server.url("/index.html"));
  await page.addScriptTag({ url: server.url("/store.js") });
  // A cookie of the server's origin, which remote file requests must not carry.
  await page.evaluate(() => (document.cookie = "session=secret; path=/"));
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

describe("the store in Chromium", () => {
  it("reads a remote file by ranges without cookies; native readers see an empty file", async () => {
    server.reset();
    const result = await call<{
      size: number;
      isFile: boolean;
      slice: number[];
      again: number[];
      viaResponse: number;
      viaReader: number;
    }>("remote", server.url("/book.epub"), 2_000, 2_010);
    expect(result).toEqual({
      size: SIZE,
      isFile: true,
      slice: Array.from(content.subarray(2_000, 2_010)),
      again: Array.from(content.subarray(2_001, 2_010)),
      viaResponse: 0,
      viaReader: 0,
    });
    const book = server.requests.filter((r) => r.path === "/book.epub");
    expect(book.map((r) => [r.method, r.range])).toEqual([
      ["HEAD", null],
      ["GET", `bytes=976-${976 + 131_072 - 1}`],
    ]);
    expect(book.every((r) => r.cookie === null)).toBe(true);
    expect(server.requests.some((r) => r.cookie?.includes("session=secret"))).toBe(false);
  });

  it("keeps a profile database's Blobs, ArrayBuffers and records through its own reads", async () => {
    const written = await call<{ counts: Record<string, number>; digest: string }>("write", "u-chromium", 5);
    expect(written.counts).toMatchObject({ files: 2, coverImages: 1, chatRecords: 1, tasks: 7 });
    expect(await call("dump", "u-chromium")).toEqual(written);
  });
});
