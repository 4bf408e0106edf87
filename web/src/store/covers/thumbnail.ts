// Covers as the shelf draws them: a stored cover of many pixels is decoded once and kept in memory
// as a picture of the size its tile shows, so that the page holds a few hundred kilobytes of decoded
// pixels per tile instead of the whole image. The stored file is never changed.

/** The largest box a cover is drawn in on the shelf, in CSS pixels (a tile is at most 128 wide). */
export const COVER_DRAWN_BOX = { width: 128, height: 192 } as const;

/** An image is shrunk only when it has more than this many times the pixels the box needs. */
const SHRINK_AFTER = 2;

/**
 * The size to keep an image of `width` × `height` at, for a box it fills (cropped as by
 * `object-fit: cover`) at `ratio` device pixels per CSS pixel, or null to keep it as it is.
 */
export function thumbnailSize(
  width: number,
  height: number,
  box: { width: number; height: number } = COVER_DRAWN_BOX,
  ratio = 1,
): { width: number; height: number } | null {
  if (!(width > 0 && height > 0)) return null;
  const boxWidth = box.width * Math.max(1, ratio);
  const boxHeight = box.height * Math.max(1, ratio);
  const scale = Math.max(boxWidth / width, boxHeight / height);
  if (scale * scale * SHRINK_AFTER > 1) return null;
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// One cover decoded at a time: a shelf of large covers decoding side by side would take the page
// to the sum of their full sizes.
let queue: Promise<unknown> = Promise.resolve();

function oneAtATime<T>(work: () => Promise<T>): Promise<T> {
  const run = queue.then(work, work);
  queue = run.catch(() => undefined);
  return run;
}

async function shrink(blob: Blob, ratio: number): Promise<Blob> {
  const bitmap = await createImageBitmap(blob);
  try {
    const size = thumbnailSize(bitmap.width, bitmap.height, COVER_DRAWN_BOX, ratio);
    if (!size) return blob;
    const canvas = document.createElement("canvas");
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext("2d");
    if (!context) return blob;
    context.imageSmoothingEnabled = true;
    context.imageSmoothingQuality = "high";
    context.drawImage(bitmap, 0, 0, size.width, size.height);
    const type = blob.type === "image/jpeg" ? "image/jpeg" : "image/png";
    const small = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, type, 0.9));
    canvas.width = canvas.height = 0;
    return small && small.size > 0 ? small : blob;
  } finally {
    bitmap.close();
  }
}

/**
 * The cover to show for a stored cover's bytes: the same blob when it is small enough already or
 * cannot be decoded here (the image element then decides), otherwise a smaller copy.
 */
export function drawnCover(blob: Blob, ratio = globalThis.devicePixelRatio || 1): Promise<Blob> {
  if (typeof createImageBitmap !== "function" || typeof document === "undefined")
    return Promise.resolve(blob);
  return oneAtATime(() => shrink(blob, ratio)).catch(() => blob);
}
