// The avatar crop's encoding: the image pixels under the hole drawn into a 512 × 512 canvas
// and encoded as the source's kind (PNG stays PNG, JPEG at quality 0.92).
import { CROP_OUTPUT, cropOutput, cropSource, type CropState } from "./rules";

export async function cropAvatar(file: Blob, state: CropState): Promise<File> {
  const bitmap = await createImageBitmap(file);
  try {
    const source = cropSource(state, bitmap.width, bitmap.height);
    const canvas = document.createElement("canvas");
    canvas.width = CROP_OUTPUT;
    canvas.height = CROP_OUTPUT;
    const context = canvas.getContext("2d");
    if (!context) throw new Error("canvas unavailable");
    context.imageSmoothingQuality = "high";
    context.drawImage(
      bitmap,
      source.x,
      source.y,
      source.width,
      source.height,
      0,
      0,
      CROP_OUTPUT,
      CROP_OUTPUT,
    );
    const output = cropOutput(file.type);
    const blob = await new Promise<Blob>((resolve, reject) =>
      canvas.toBlob(
        (made) => (made ? resolve(made) : reject(new Error("encoding failed"))),
        output.type,
        output.quality,
      ),
    );
    return new File([blob], output.name, { type: output.type });
  } finally {
    bitmap.close();
  }
}
