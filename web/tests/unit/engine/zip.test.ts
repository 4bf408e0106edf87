import "../../support/nodeBlob";
import { describe, expect, it } from "vitest";
import { makeZipLoader } from "@/engine/zip";
import { ZipFormatError } from "@/engine/errors";
import { asFile, zipFiles } from "../../support/epub";

// Rewrites the uncompressed size that the local and central headers declare for every entry.
function declareSize(zip: Uint8Array, size: number): Uint8Array {
  const out = new Uint8Array(zip);
  const view = new DataView(out.buffer);
  for (let i = 0; i + 4 <= out.length; i++) {
    const signature = view.getUint32(i, true);
    if (signature === 0x04034b50) view.setUint32(i + 22, size, true);
    if (signature === 0x02014b50) view.setUint32(i + 24, size, true);
  }
  return out;
}

describe("ZIP loader", () => {
  it("reads entries, text, blobs, sizes and the comment", async () => {
    const loader = await makeZipLoader(
      asFile(
        await zipFiles([
          { path: "a.txt", data: "hello" },
          { path: "b/c.bin", data: new Uint8Array([1, 2, 3]) },
        ]),
      ),
    );
    expect(loader.entries.map((e) => e.filename)).toEqual(["a.txt", "b/c.bin"]);
    expect(await loader.loadText("a.txt")).toBe("hello");
    const blob = await loader.loadBlob("b/c.bin", "application/octet-stream");
    expect(blob!.type).toBe("application/octet-stream");
    expect([...new Uint8Array(await blob!.arrayBuffer())]).toEqual([1, 2, 3]);
    expect(loader.getSize("a.txt")).toBe(5);
    expect(loader.getSize("missing")).toBe(0);
    expect(await loader.loadText("missing")).toBeNull();
    expect(await loader.loadBlob("missing")).toBeNull();
    expect(await loader.getComment!()).toBeNull();
  });

  it("decodes UTF-16 text by its byte-order mark", async () => {
    const utf16 = new Uint8Array([0xff, 0xfe, 0x68, 0, 0x69, 0]);
    const loader = await makeZipLoader(asFile(await zipFiles([{ path: "a.xml", data: utf16 }])));
    expect(await loader.loadText("a.xml")).toBe("hi");
  });

  it("ends an entry that inflates past its declared size with a format error", async () => {
    const zip = await zipFiles([{ path: "bomb.txt", data: "a".repeat(1_000_000) }]);
    const loader = await makeZipLoader(asFile(declareSize(zip, 1000)));
    expect(loader.getSize("bomb.txt")).toBe(1000);
    await expect(loader.loadText("bomb.txt")).rejects.toBeInstanceOf(ZipFormatError);
  });

  it("ends an entry past the per-entry ceiling", async () => {
    const zip = await zipFiles([{ path: "big.txt", data: "a".repeat(100_000) }]);
    const loader = await makeZipLoader(asFile(zip), { entryCeiling: 10_000 });
    await expect(loader.loadBlob("big.txt")).rejects.toThrow(ZipFormatError);
    const fits = await makeZipLoader(asFile(zip), { entryCeiling: 100_000 });
    expect((await fits.loadText("big.txt"))!.length).toBe(100_000);
  });
});
