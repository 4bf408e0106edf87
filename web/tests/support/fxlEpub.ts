// Pre-paginated EPUB fixtures: pages with or without viewport metas, the rendition's spread and
// flow; and comic pages (plain PNGs of a size).
import { crc32, deflateSync } from "node:zlib";
import type { EpubSpec } from "./epub";

export function fxlSpec({ pages = 5, viewport = true, spread = "auto", flow = "" } = {}): EpubSpec {
  const flowMeta = flow ? `<meta property="rendition:flow">${flow}</meta>` : "";
  return {
    title: "Fixed",
    metadata: `<meta property="rendition:layout">pre-paginated</meta><meta property="rendition:spread">${spread}</meta>${flowMeta}`,
    chapters: Array.from({ length: pages }, (_, i) => ({
      id: `p${i + 1}`,
      title: `Page ${i + 1}`,
      head: viewport ? `<meta name="viewport" content="width=600, height=800"/>` : "",
      body: `<p>Fixed page ${i + 1}</p>`,
    })),
  };
}

/** A PNG of one colour at the given size (8-bit RGB, every row unfiltered). */
export function solidPng(width: number, height: number, rgb: [number, number, number]): Uint8Array {
  const row = [0, ...Array.from({ length: width }, () => rgb).flat()];
  const raw = Uint8Array.from({ length: row.length * height }, (_, i) => row[i % row.length]!);
  const chunk = (type: string, data: Uint8Array) => {
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", new Uint8Array()),
  ]);
}
