// SVG attachments become PNG files: drawn only through an image element (never put into the page,
// so nothing in them runs), at twice their size on white, within the canvas limits of the engine.
export const SVG_NOT_SUPPORTED = "str_feedback_svg_not_supported";
/** WebKit and Chromium refuse canvases beyond this side length or area. */
export const MAX_CANVAS_SIDE = 16_384;
export const MAX_CANVAS_AREA = 268_435_456;

export function naturalSize(
  width: number,
  height: number,
  svgText: string,
): { width: number; height: number } {
  if (width > 0 && height > 0) return { width, height };
  const viewBox = /viewBox\s*=\s*["']\s*[-\d.]+[\s,]+[-\d.]+[\s,]+([\d.]+)[\s,]+([\d.]+)/i.exec(svgText);
  const w = Number(viewBox?.[1]);
  const h = Number(viewBox?.[2]);
  return w > 0 && h > 0 ? { width: w, height: h } : { width: 200, height: 200 };
}

export function fitsCanvas(width: number, height: number): boolean {
  return width <= MAX_CANVAS_SIDE && height <= MAX_CANVAS_SIDE && width * height <= MAX_CANVAS_AREA;
}

export const pngName = (name: string): string =>
  /\.svg$/i.test(name) ? name.replace(/\.svg$/i, ".png") : `${name}.png`;

/** Converts an SVG file; rejects with `SVG_NOT_SUPPORTED` when it cannot be drawn. */
export async function svgToPng(file: File): Promise<File> {
  const text = await file.text();
  const url = URL.createObjectURL(new Blob([text], { type: "image/svg+xml" }));
  try {
    const image = new Image();
    await new Promise<void>((resolve, reject) => {
      image.onload = () => resolve();
      image.onerror = () => reject(new Error(SVG_NOT_SUPPORTED));
      image.src = url;
    });
    const size = naturalSize(image.naturalWidth, image.naturalHeight, text);
    const width = Math.round(size.width * 2);
    const height = Math.round(size.height * 2);
    if (!fitsCanvas(width, height)) throw new Error(SVG_NOT_SUPPORTED);
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext("2d");
    if (!context) throw new Error(SVG_NOT_SUPPORTED);
    context.fillStyle = "#ffffff";
    context.fillRect(0, 0, width, height);
    context.drawImage(image, 0, 0, width, height);
    const png = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
    if (!png) throw new Error(SVG_NOT_SUPPORTED);
    return new File([png], pngName(file.name), { type: "image/png" });
  } catch {
    throw new Error(SVG_NOT_SUPPORTED);
  } finally {
    URL.revokeObjectURL(url);
  }
}
