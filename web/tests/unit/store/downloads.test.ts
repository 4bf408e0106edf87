import "../../support/nodeBlob";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import {
  configureTextBookConverter,
  downloadFile,
  getAppService,
  multipartBody,
  putBlob,
  type BookRecord,
  type WebAppService,
} from "@/store";
import { withBufferTransfer } from "../../support/bufferTransfer";
import { startFileServer, type FileServer } from "../../support/fileServer";
import { parseMultipart } from "../../support/fileService";

let server: FileServer;
let counter = 0;
beforeAll(async () => {
  server = await startFileServer();
});
afterAll(() => server.close());
afterEach(() => {
  localStorage.clear();
  configureTextBookConverter(null);
  server.reset();
});

async function freshService(): Promise<WebAppService> {
  localStorage.setItem("user", JSON.stringify({ userId: `dl-${++counter}-${Math.random()}` }));
  return getAppService();
}

const text = (value: string) => new TextEncoder().encode(value);

describe("downloadBookDirect", () => {
  it.each([
    ["a PDF", { format: "PDF" }, "%PDF-1.7 body", "Book.pdf", "%PDF-1.7 body"],
    [
      "a text book sent as text, stored as EPUB",
      { format: "EPUB", sourceFileType: "txt" },
      "plain",
      "Book.epub",
      "EPUB:plain",
    ],
    [
      "a text book sent as ZIP, stored as it is",
      { format: "EPUB", sourceFileType: "txt" },
      "PK\u0003\u0004zip",
      "Book.epub",
      "PK\u0003\u0004zip",
    ],
  ])("stores %s", async (_case, fields, served, path, kept) => {
    const service = await freshService();
    configureTextBookConverter(async (blob) => new Blob(["EPUB:", await blob.text()]));
    const hash = `h${counter}`;
    server.put(`/${hash}/book`, text(served));
    const book: BookRecord = {
      bookId: `b${counter}`,
      hash,
      title: "Book",
      url: server.url(`/${hash}/book`),
      ...fields,
    } as BookRecord;
    const seen: number[] = [];
    await service.downloadBookDirect(book, false, (p) => seen.push(p.progress));
    expect(await (await service.fs.readBlob(`${hash}/${path}`, "Books"))!.text()).toBe(kept);
    expect(book.downloadedAt).toEqual(expect.any(Number));
    expect(seen.at(-1)).toBe(100);
  });

  it("refuses a PDF that is not one", async () => {
    const service = await freshService();
    server.put("/fake.pdf", text("<html>"));
    const book = { hash: "hp", title: "P", format: "PDF", url: server.url("/fake.pdf") } as BookRecord;
    await expect(service.downloadBookDirect(book)).rejects.toThrow("Downloaded file is not a PDF");
  });

  it("a failing cover does not fail the book", async () => {
    const service = await freshService();
    server.put("/b.epub", text("PK\u0003\u0004"));
    const book = {
      hash: "hc",
      title: "C",
      format: "EPUB",
      url: server.url("/b.epub"),
      remoteCoverImageUrl: server.url("/missing-cover.png"),
    } as BookRecord;
    await service.downloadBookDirect(book);
    expect(await service.fs.exists("hc/C.epub", "Books")).toBe(true);
    expect(await service.fs.exists("hc/cover.png", "Books")).toBe(false);
  });
});

describe("downloadFile", () => {
  it.each([
    "file:///etc/passwd",
    "javascript:alert(1)",
    "data:text/html,<script>1</script>",
    "blob:https://evil.test/x",
  ])("fetches nothing from %s", async (url) => {
    const fetchSpy = vi.spyOn(globalThis, "fetch");
    await expect(downloadFile(url, undefined, undefined, { allowBlob: true })).rejects.toThrow(
      "File download refused",
    );
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it("keeps every byte while it frees the pieces it has folded into Blobs", async () => {
    const fold = 4_194_304;
    // Two pieces of one buffer on either side of a fold, then a piece that fills its own buffer.
    const shared = new Uint8Array(fold + 10).fill(7);
    const own = new Uint8Array(3).fill(9);
    const pieces = [shared.subarray(0, fold), shared.subarray(fold), own];
    vi.spyOn(globalThis, "fetch").mockResolvedValueOnce(
      new Response(
        new ReadableStream<Uint8Array>({
          pull: (controller) => {
            const piece = pieces.shift();
            if (piece) controller.enqueue(piece);
            else controller.close();
          },
        }),
      ),
    );
    const blob = await withBufferTransfer(own.buffer, () => downloadFile("https://files.test/book"));
    const bytes = new Uint8Array(await blob.arrayBuffer());
    expect(bytes.length).toBe(fold + 13);
    expect(bytes.subarray(0, fold + 10).every((byte) => byte === 7)).toBe(true);
    expect([...bytes.subarray(fold + 10)]).toEqual([9, 9, 9]);
    expect([own.byteLength, shared.byteLength]).toEqual([0, fold + 10]);
  });

  it("sends no cookie and fails with the status", async () => {
    await expect(downloadFile(server.url("/nothing"))).rejects.toMatchObject({
      message: "File download failed with status 404",
      status: 404,
    });
    expect(server.requests[0]!.cookie).toBeNull();
  });
});

describe("putBlob", () => {
  it.each(["file:///tmp/x", "javascript:void(0)", "data:text/html,x"])("sends nothing to %s", async (url) => {
    const open = vi.spyOn(XMLHttpRequest.prototype, "open");
    await expect(putBlob(url, new Blob(["x"]))).rejects.toThrow("OSS chunk upload failed");
    expect(open).not.toHaveBeenCalled();
  });
});

describe("multipartBody", () => {
  it.each(["plain.png", 'q"uote.png', "cr\rlf\n.png", "日本語.png", 'x"; name="evil'])(
    "keeps the file name %j inside its part",
    async (fileName) => {
      const { body, contentType } = multipartBody([
        { name: "bookId", value: "b1" },
        { name: "file", value: new Blob([new Uint8Array([1, 2, 3])], { type: "image/png" }), fileName },
      ]);
      const parts = parseMultipart(contentType, Buffer.from(await body.arrayBuffer()));
      expect(parts.map((p) => p.name)).toEqual(["bookId", "file"]);
      expect(parts[1]!.size).toBe(3);
      expect(parts[1]!.type).toBe("image/png");
      expect(decodeURIComponent(parts[1]!.fileName!)).toBe(fileName);
    },
  );
});
