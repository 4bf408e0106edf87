// The cover editor's crop: the image covers a 200 × 300 frame at zoom 1, can be zoomed from 1 to
// 4 in wheel steps of 0.08 and moved while it still covers the frame; the part under the frame is
// drawn into a 400 × 600 canvas and leaves the page only as that canvas's JPEG (quality 0.92).
import { encodeCrop } from "../imageCrop";

export const FRAME_WIDTH = 200;
export const FRAME_HEIGHT = 300;
export const OUTPUT_WIDTH = 400;
export const OUTPUT_HEIGHT = 600;
export const JPEG_QUALITY = 0.92;
export const ZOOM_MIN = 1;
export const ZOOM_MAX = 4;
export const ZOOM_STEP = 0.08;
export const COVER_TYPES = ["image/png", "image/jpeg"] as const;

export interface CoverCrop {
  zoom: number;
  /** Offset of the image centre from the frame centre, in frame pixels. */
  x: number;
  y: number;
}

export const INITIAL_CROP: CoverCrop = { zoom: 1, x: 0, y: 0 };

export const isCoverType = (type: string) => (COVER_TYPES as readonly string[]).includes(type);

const scaleOf = (zoom: number, width: number, height: number) =>
  Math.max(FRAME_WIDTH / width, FRAME_HEIGHT / height) * zoom;

/** The crop with its offset held so that the image covers the frame. */
export function clampCrop(crop: CoverCrop, width: number, height: number): CoverCrop {
  const zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, crop.zoom));
  const scale = scaleOf(zoom, width, height);
  const spareX = Math.max(0, (width * scale - FRAME_WIDTH) / 2);
  const spareY = Math.max(0, (height * scale - FRAME_HEIGHT) / 2);
  return {
    zoom,
    x: Math.min(spareX, Math.max(-spareX, crop.x)),
    y: Math.min(spareY, Math.max(-spareY, crop.y)),
  };
}

/** One wheel step: up zooms in, down zooms out. */
export function wheelZoom(crop: CoverCrop, deltaY: number, width: number, height: number): CoverCrop {
  const zoom = crop.zoom + (deltaY < 0 ? ZOOM_STEP : -ZOOM_STEP);
  return clampCrop({ ...crop, zoom: Math.round(zoom * 100) / 100 }, width, height);
}

/** The source rectangle of the image under the frame. */
export function cropSource(crop: CoverCrop, width: number, height: number) {
  const { zoom, x, y } = clampCrop(crop, width, height);
  const scale = scaleOf(zoom, width, height);
  const left = FRAME_WIDTH / 2 + x - (width * scale) / 2;
  const top = FRAME_HEIGHT / 2 + y - (height * scale) / 2;
  return { x: -left / scale, y: -top / scale, width: FRAME_WIDTH / scale, height: FRAME_HEIGHT / scale };
}

export function cropCover(image: Blob, crop: CoverCrop, now: number = Date.now()): Promise<File> {
  return encodeCrop(image, (width, height) => cropSource(crop, width, height), {
    width: OUTPUT_WIDTH,
    height: OUTPUT_HEIGHT,
    type: "image/jpeg",
    quality: JPEG_QUALITY,
    name: `book-cover-${now}.jpg`,
  });
}
