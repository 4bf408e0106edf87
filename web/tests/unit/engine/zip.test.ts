import "../../support/nodeBlob";
import { deflateRawSync } from "node:zlib";
import { TextReader, Uint8ArrayWriter, ZipWriter } from "@zip.js/zip.js";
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

  // Central directory records of a two-entry archive: the second's local header offset (at 42)
  // and the first's compressed size (at 20) are rewritten.
  const centralRecords = (zip: Uint8Array) => {
    const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
    const at: number[] = [];
    for (let i = 0; i + 4 <= zip.length; i++) if (view.getUint32(i, true) === 0x02014b50) at.push(i);
    return { view, first: at[0]!, second: at[1]! };
  };
  it.each([
    ["cut in half", (zip: Uint8Array) => zip.slice(0, zip.length >> 1)],
    ["without the end of its central directory", (zip: Uint8Array) => zip.slice(0, zip.length - 10)],
    [
      "whose two entries name one local header",
      (zip: Uint8Array) => {
        const { view, first, second } = centralRecords(zip);
        view.setUint32(second + 42, view.getUint32(first + 42, true), true);
        return zip;
      },
    ],
    [
      "whose first entry's data runs into the second",
      (zip: Uint8Array) => {
        const { view, first } = centralRecords(zip);
        view.setUint32(first + 20, view.getUint32(first + 20, true) + 40, true);
        return zip;
      },
    ],
  ])("refuses an archive %s with a format error", async (_, damage) => {
    const zip = await zipFiles([
      { path: "a.txt", data: "first entry ".repeat(50) },
      { path: "b.txt", data: "second entry ".repeat(50) },
    ]);
    await expect(makeZipLoader(asFile(damage(zip.slice())))).rejects.toBeInstanceOf(ZipFormatError);
  });
});

// A one-entry archive written by hand, with a local extra field of `localExtra` bytes (the central
// directory's is empty) and the local header `shift` bytes away from where the central says.
function handZip(data: Uint8Array, method: 0 | 8, localExtra = 0, shift = 0): Uint8Array {
  const name = new TextEncoder().encode("a.txt");
  const stored = method === 8 ? new Uint8Array(deflateRawSync(data)) : data;
  const local = new Uint8Array(30 + name.length + localExtra + stored.length);
  const l = new DataView(local.buffer);
  l.setUint32(0, 0x04034b50, true);
  l.setUint16(4, 20, true);
  l.setUint16(8, method, true);
  l.setUint32(18, stored.length, true);
  l.setUint32(22, data.length, true);
  l.setUint16(26, name.length, true);
  l.setUint16(28, localExtra, true);
  local.set(name, 30);
  local.set(stored, 30 + name.length + localExtra);
  const central = new Uint8Array(46 + name.length);
  const c = new DataView(central.buffer);
  c.setUint32(0, 0x02014b50, true);
  c.setUint16(4, 20, true);
  c.setUint16(6, 20, true);
  c.setUint16(10, method, true);
  c.setUint32(20, stored.length, true);
  c.setUint32(24, data.length, true);
  c.setUint16(28, name.length, true);
  c.setUint32(42, shift, true);
  central.set(name, 46);
  const end = new Uint8Array(22);
  const e = new DataView(end.buffer);
  e.setUint32(0, 0x06054b50, true);
  e.setUint16(8, 1, true);
  e.setUint16(10, 1, true);
  e.setUint32(12, central.length, true);
  e.setUint32(16, local.length, true);
  const out = new Uint8Array(local.length + central.length + end.length);
  out.set(local);
  out.set(central, local.length);
  out.set(end, local.length + central.length);
  return out;
}

describe("ZIP loader entry reads", () => {
  const text = "one line of a section\n".repeat(400);
  const bytes = new TextEncoder().encode(text);
  // The reads of the file an entry takes: one, or two past a long local extra field.
  it.each([
    ["stored", 0, 0, 1],
    ["deflated", 8, 0, 1],
    ["stored, local extra field past the read-ahead", 0, 5000, 2],
    ["deflated, local extra field past the read-ahead", 8, 5000, 2],
  ] as const)("reads a %s entry", async (_, method, localExtra, reads) => {
    const file = asFile(handZip(bytes, method, localExtra));
    const loader = await makeZipLoader(file);
    const slice = file.slice.bind(file);
    let slices = 0;
    file.slice = (...args) => (slices++, slice(...args));
    expect(await loader.loadText("a.txt")).toBe(text);
    expect(slices).toBe(reads);
  });

  it("ends a stored entry larger than its declared size with a format error", async () => {
    const zip = handZip(bytes, 0);
    const view = new DataView(zip.buffer);
    const central = zip.length - 22 - 51;
    view.setUint32(22, 100, true);
    view.setUint32(central + 24, 100, true);
    const loader = await makeZipLoader(asFile(zip));
    await expect(loader.loadText("a.txt")).rejects.toBeInstanceOf(ZipFormatError);
  });

  it("leaves an entry whose local header is not where the central directory says to the library", async () => {
    const loader = await makeZipLoader(asFile(handZip(bytes, 8, 0, 3)));
    await expect(loader.loadText("a.txt")).rejects.toBeInstanceOf(ZipFormatError);
  });

  it("leaves an encrypted entry to the library, which refuses it without a password", async () => {
    const writer = new ZipWriter(new Uint8ArrayWriter());
    await writer.add("a.txt", new TextReader(text), { password: "secret", encryptionStrength: 3 });
    const loader = await makeZipLoader(asFile(await writer.close()));
    await expect(loader.loadText("a.txt")).rejects.toBeInstanceOf(ZipFormatError);
  });
});
