// The avatar crop's encoding: the image pixels under the hole drawn into a 512 × 512 canvas
// and encoded as the source's kind (PNG stays PNG, JPEG at quality 0.92).
import { encodeCrop } from "../imageCrop";
import { CROP_OUTPUT, cropOutput, cropSource, type CropState } from "./rules";

export function cropAvatar(file: Blob, state: CropState): Promise<File> {
  const output = cropOutput(file.type);
  return encodeCrop(file, (width, height) => cropSource(state, width, height), {
    width: CROP_OUTPUT,
    height: CROP_OUTPUT,
    ...output,
  });
}
