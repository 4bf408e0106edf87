// Image types by their bytes. A cover is only ever kept as a raster image whose type its own bytes
// show: the page serves stored covers as blob: URLs of its own origin, so a cover blob must never
// hold a book's HTML or SVG, whatever type the book claimed for it.

export type ImageType = "image/png" | "image/jpeg" | "image/gif" | "image/webp" | "image/avif";

const ascii = (bytes: Uint8Array, at: number, length: number) =>
  String.fromCharCode(...bytes.subarray(at, at + length));

/** The raster type the bytes begin with; null for anything else (SVG and HTML included). */
export function imageTypeOf(bytes: Uint8Array): ImageType | null {
  if (bytes.length >= 8 && ascii(bytes, 0, 8) === "\x89PNG\r\n\x1a\n") return "image/png";
  if (bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return "image/jpeg";
  const six = ascii(bytes, 0, 6);
  if (six === "GIF87a" || six === "GIF89a") return "image/gif";
  if (ascii(bytes, 0, 4) === "RIFF" && ascii(bytes, 8, 4) === "WEBP") return "image/webp";
  if (ascii(bytes, 4, 4) === "ftyp") {
    const brand = ascii(bytes, 8, 4);
    if (brand === "avif" || brand === "avis") return "image/avif";
  }
  return null;
}

const SVG_START =
  /^(?:\uFEFF)?\s*(?:<\?xml[^>]*>\s*)?(?:<!--[\s\S]*?-->\s*)*(?:<!DOCTYPE svg[^>]*>\s*)?<svg[\s>]/i;
const SNIFF_LENGTH = 4_096;

async function looksLikeSvg(blob: Blob): Promise<boolean> {
  if (blob.type === "image/svg+xml") return true;
  return SVG_START.test(await blob.slice(0, SNIFF_LENGTH).text());
}

function dataUrlOf(bytes: Uint8Array, type: string): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000)
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:${type};base64,${btoa(binary)}`;
}

/**
 * Draws an SVG into a PNG. The SVG goes to an image as a data: URL: an image runs no script and
 * loads nothing, and no blob: URL of the page's origin ever holds the SVG.
 */
export async function rasterizeSvg(blob: Blob): Promise<Blob | null> {
  const image = new Image();
  const loaded = new Promise<boolean>((resolve) => {
    image.onload = () => resolve(true);
    image.onerror = () => resolve(false);
  });
  image.src = dataUrlOf(new Uint8Array(await blob.arrayBuffer()), "image/svg+xml");
  if (!(await loaded)) return null;
  const width = image.naturalWidth || 600;
  const height = image.naturalHeight || 800;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  if (!context) return null;
  try {
    context.drawImage(image, 0, 0, width, height);
    return await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  } catch {
    return null;
  } finally {
    canvas.width = canvas.height = 0;
  }
}

/** The cover as it may be stored: a raster image typed by its bytes, an SVG drawn to PNG, or null. */
export async function storableCover(blob: Blob | null | undefined): Promise<Blob | null> {
  if (!blob || blob.size === 0) return null;
  const head = new Uint8Array(await blob.slice(0, 16).arrayBuffer());
  const type = imageTypeOf(head);
  if (type) return new Blob([blob], { type });
  if (await looksLikeSvg(blob)) {
    const png = await rasterizeSvg(blob).catch(() => null);
    return png && imageTypeOf(new Uint8Array(await png.slice(0, 16).arrayBuffer())) ? png : null;
  }
  return null;
}
