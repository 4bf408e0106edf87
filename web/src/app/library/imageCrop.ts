// Draws a region of a picture into a canvas of the output's size and encodes it: the only form
// in which a cropped cover or avatar leaves the page.
export interface CropRegion {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface CropEncoding {
  width: number;
  height: number;
  type: string;
  quality?: number;
  name: string;
}

export async function encodeCrop(
  image: Blob,
  regionOf: (width: number, height: number) => CropRegion,
  output: CropEncoding,
): Promise<File> {
  const bitmap = await createImageBitmap(image);
  try {
    const source = regionOf(bitmap.width, bitmap.height);
    const canvas = document.createElement("canvas");
    canvas.width = output.width;
    canvas.height = output.height;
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
      output.width,
      output.height,
    );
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
