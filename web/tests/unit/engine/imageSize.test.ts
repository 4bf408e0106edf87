import { describe, expect, it } from "vitest";
import { deflateSync } from "node:zlib";
import { MAX_IMAGE_PIXELS, imageSizeOf, isOversizedImage } from "@/engine/imageSize";
import { hugePng } from "../../support/hostileBooks";

const bytes = (...parts: (number[] | string)[]) =>
  Uint8Array.from(parts.flatMap((p) => (typeof p === "string" ? [...Buffer.from(p, "latin1")] : p)));
const le16 = (n: number) => [n & 0xff, n >> 8];
const le24 = (n: number) => [n & 0xff, (n >> 8) & 0xff, n >> 16];
const be16 = (n: number) => [n >> 8, n & 0xff];

const gif = bytes("GIF89a", le16(640), le16(480), [0, 0, 0]);
const webpX = bytes(
  "RIFF",
  [0, 0, 0, 0],
  "WEBPVP8X",
  [10, 0, 0, 0],
  [0, 0, 0, 0],
  le24(29_999),
  le24(19_999),
);
const lossless = (w: number, h: number) => {
  const bits = (w - 1) | ((h - 1) << 14);
  return bytes(
    "RIFF",
    [0, 0, 0, 0],
    "WEBPVP8L",
    [0, 0, 0, 0],
    [0x2f],
    [bits & 0xff, (bits >> 8) & 0xff, (bits >> 16) & 0xff, bits >>> 24],
    new Array(8).fill(0),
  );
};
// A JPEG whose frame header follows a large metadata segment.
const jpeg = bytes(
  [0xff, 0xd8],
  [0xff, 0xe1],
  be16(60_002),
  new Array(60_000).fill(0),
  [0xff, 0xc4],
  be16(4),
  [0, 0],
  [0xff, 0xc2],
  be16(17),
  [8],
  be16(3000),
  be16(4000),
  new Array(10).fill(0),
);

describe("image sizes from headers", () => {
  it.each([
    ["PNG", hugePng(20_000, 20_000), { width: 20_000, height: 20_000 }],
    ["GIF", gif, { width: 640, height: 480 }],
    ["WebP extended", webpX, { width: 30_000, height: 20_000 }],
    ["WebP lossless", lossless(1200, 900), { width: 1200, height: 900 }],
    ["JPEG after metadata, progressive", jpeg, { width: 4000, height: 3000 }],
    ["not an image", deflateSync(Buffer.alloc(64)), null],
    ["PNG cut short", hugePng(10, 10).subarray(0, 20), null],
  ])("%s", (_what, data, size) => {
    expect(imageSizeOf(data)).toEqual(size);
  });

  it("refuses only images past the pixel cap", async () => {
    const side = Math.floor(Math.sqrt(MAX_IMAGE_PIXELS));
    expect(await isOversizedImage(new Blob([hugePng(side, side) as Uint8Array<ArrayBuffer>]))).toBe(false);
    expect(await isOversizedImage(new Blob([hugePng(side + 1, side + 1) as Uint8Array<ArrayBuffer>]))).toBe(
      true,
    );
    expect(await isOversizedImage(new Blob(["<svg/>"]))).toBe(false);
  });
});
