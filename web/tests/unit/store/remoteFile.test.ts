import "../../support/nodeBlob";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { MAX_CACHE_CHUNK_SIZE, MAX_CACHE_ITEMS_SIZE, REQUEST_PART_SIZE, RemoteFile } from "@/store";
import { startFileServer, type FileServer } from "../../support/fileServer";

const SIZE = 3_000_000;
const content = Uint8Array.from({ length: SIZE }, (_, i) => (i * 7 + (i >> 8)) & 0xff);
let server: FileServer;

beforeAll(async () => {
  server = await startFileServer();
  server.put("/book.epub", content, { "last-modified": "Tue, 01 Dec 2026 10:00:00 GMT" });
});
afterAll(() => server.close());
beforeEach(() => server.reset());

const gets = () => server.requests.filter((r) => r.method === "GET");
const open = async () => {
  const file = await RemoteFile.open(server.url("/book.epub"), {
    name: "b.epub",
    type: "application/epub+zip",
  });
  server.reset();
  return file;
};
const read = async (file: RemoteFile, start: number, end: number) =>
  new Uint8Array(await file.slice(start, end).arrayBuffer());

describe("RemoteFile", () => {
  it("takes its size from a HEAD request and fetches nothing more until read", async () => {
    const file = await RemoteFile.open(server.url("/book.epub"));
    expect(server.requests.map((r) => r.method)).toEqual(["HEAD"]);
    expect([file.size, file.name, file.lastModified]).toEqual([
      SIZE,
      "remote-file",
      Date.UTC(2026, 11, 1, 10),
    ]);
    const slice = file.slice(10, 20);
    expect(slice.size).toBe(10);
    expect(server.requests).toHaveLength(1);
  });

  it("fetches a long range in parts of 1,024,000 bytes and joins them", async () => {
    const file = await open();
    const bytes = await read(file, 100, 2_500_100);
    expect(Buffer.compare(bytes, content.subarray(100, 2_500_100))).toBe(0);
    expect(gets().map((r) => r.range)).toEqual([
      `bytes=100-${100 + REQUEST_PART_SIZE - 1}`,
      `bytes=${100 + REQUEST_PART_SIZE}-${100 + 2 * REQUEST_PART_SIZE - 1}`,
      `bytes=${100 + 2 * REQUEST_PART_SIZE}-2500099`,
    ]);
    expect(server.bytesServed()).toBe(2_500_000);
  });

  it("serves small reads from one cached chunk that starts 1,024 bytes early", async () => {
    const file = await open();
    const [a, b] = await Promise.all([read(file, 5_000, 5_100), read(file, 6_000, 7_000)]);
    expect(await read(file, 4_000, 4_100)).toEqual(content.subarray(4_000, 4_100));
    expect(a).toEqual(content.subarray(5_000, 5_100));
    expect(b).toEqual(content.subarray(6_000, 7_000));
    expect(gets().map((r) => r.range)).toEqual([`bytes=3976-${3976 + MAX_CACHE_CHUNK_SIZE - 1}`]);
  });

  it("keeps ten chunks and evicts the least recently used", async () => {
    const file = await open();
    const at = (i: number) => i * 200_000 + 2_000;
    for (let i = 0; i < MAX_CACHE_ITEMS_SIZE; i++) await read(file, at(i), at(i) + 10);
    await read(file, at(0), at(0) + 10); // chunk 0 becomes the most recent
    await read(file, at(10), at(10) + 10); // evicts chunk 1
    server.reset();
    await read(file, at(0), at(0) + 10);
    for (let i = 2; i <= 10; i++) await read(file, at(i), at(i) + 10);
    expect(gets()).toHaveLength(0);
    expect(await read(file, at(1), at(1) + 10)).toEqual(content.subarray(at(1), at(1) + 10));
    expect(gets()).toHaveLength(1);
  });

  it("sends reads larger than a chunk past the cache", async () => {
    const file = await open();
    for (let i = 0; i < 2; i++) await read(file, 0, MAX_CACHE_CHUNK_SIZE + 1);
    expect(gets().map((r) => r.range)).toEqual([
      `bytes=0-${MAX_CACHE_CHUNK_SIZE}`,
      `bytes=0-${MAX_CACHE_CHUNK_SIZE}`,
    ]);
  });

  it("reads the whole file through text, stream and nested slices", async () => {
    server.put("/small.txt", new TextEncoder().encode("héllo wörld"));
    const file = await RemoteFile.open(server.url("/small.txt"));
    expect(await file.text()).toBe("héllo wörld");
    expect(await file.slice(1).slice(0, 2).text()).toBe("é");
    const chunks: Uint8Array[] = [];
    for await (const chunk of file.stream()) chunks.push(chunk);
    expect(new TextDecoder().decode(chunks[0])).toBe("héllo wörld");
  });

  it("streams a large file one part at a time", async () => {
    const file = await open();
    const sizes: number[] = [];
    const reader = file.slice(0, 2_100_000).stream().getReader();
    for (let next = await reader.read(); !next.done; next = await reader.read()) {
      sizes.push(next.value.byteLength);
      // At most the next part is on its way (the stream asks one part ahead of its reader).
      expect(gets().length).toBeLessThanOrEqual(sizes.length + 1);
    }
    expect(sizes).toEqual([REQUEST_PART_SIZE, REQUEST_PART_SIZE, 2_100_000 - 2 * REQUEST_PART_SIZE]);
  });

  it("is empty to native readers", async () => {
    const file = await open();
    expect((await new Blob([file]).arrayBuffer()).byteLength).toBe(0);
  });

  it.each([
    "file:///etc/hosts",
    "blob:http://127.0.0.1/x",
    "data:text/plain,x",
    "javascript:alert(1)",
    "not a url",
  ])("refuses %s without a request", async (url) => {
    await expect(RemoteFile.open(url)).rejects.toThrow("Book file not found");
    expect(server.requests).toEqual([]);
  });
});
