// The avatar benchmark's page side: a 4,000 × 3,000 source image made once per kind, then the
// account page's crop (decode, crop, encode) against one createImageBitmap, drawImage and toBlob.
import { cropAvatar } from "../src/app/library/profiles/avatarCrop";

const sources = new Map<string, File>();

async function source(type: "image/png" | "image/jpeg"): Promise<File> {
  const found = sources.get(type);
  if (found) return found;
  const canvas = new OffscreenCanvas(4000, 3000);
  const context = canvas.getContext("2d")!;
  const gradient = context.createLinearGradient(0, 0, 4000, 3000);
  gradient.addColorStop(0, "#3366ff");
  gradient.addColorStop(1, "#ff9933");
  context.fillStyle = gradient;
  context.fillRect(0, 0, 4000, 3000);
  for (let i = 0; i < 400; i++) {
    context.fillStyle = `hsl(${(i * 37) % 360} 70% 50%)`;
    context.fillRect((i * 97) % 4000, (i * 53) % 3000, 120, 80);
  }
  const blob = await canvas.convertToBlob({ type, quality: 0.92 });
  const file = new File([blob], type === "image/png" ? "big.png" : "big.jpg", { type });
  sources.set(type, file);
  return file;
}

async function baseline(file: File): Promise<Blob> {
  const bitmap = await createImageBitmap(file);
  const canvas = document.createElement("canvas");
  canvas.width = 512;
  canvas.height = 512;
  canvas.getContext("2d")!.drawImage(bitmap, 500, 0, 3000, 3000, 0, 0, 512, 512);
  bitmap.close();
  return new Promise((resolve, reject) =>
    canvas.toBlob((made) => (made ? resolve(made) : reject(new Error("encoding failed"))), file.type, 0.92),
  );
}

/** Milliseconds of one run of `kind` ("crop" or "baseline") on the source of `type`. */
async function once(kind: "crop" | "baseline", type: "image/png" | "image/jpeg"): Promise<number> {
  const file = await source(type);
  const start = performance.now();
  if (kind === "crop") await cropAvatar(file, { zoom: 1, offsetX: 0, offsetY: 0 });
  else await baseline(file);
  return performance.now() - start;
}

Object.assign(window, {
  avatarBench: { once, prepare: (type: "image/png" | "image/jpeg") => source(type).then(() => 0) },
});
