// MD5 digests of book files: the import hash over the whole file, read in 1 MiB chunks so that a
// large file is never held twice, and the partial digest that identifies a text book's EPUB.
import SparkMD5 from "spark-md5";

export const HASH_CHUNK_SIZE = 1_048_576;
const PARTIAL_STEP = 1_024;
const PARTIAL_STEPS = 10;

/** The MD5 of the whole blob as 32 lower-case hex digits. */
export async function md5OfBlob(blob: Blob, chunkSize = HASH_CHUNK_SIZE): Promise<string> {
  const spark = new SparkMD5.ArrayBuffer();
  for (let at = 0; at < blob.size; at += chunkSize)
    spark.append(await blob.slice(at, at + chunkSize).arrayBuffer());
  return spark.end();
}

/** MD5 over up to 1 KiB at offsets 0, 1 KiB, 4 KiB, … 1 GiB, up to the first past the end. */
export async function partialMd5(blob: Blob): Promise<string> {
  const spark = new SparkMD5.ArrayBuffer();
  for (let k = -1; k <= PARTIAL_STEPS; k += 1) {
    const start = k < 0 ? 0 : PARTIAL_STEP * 4 ** k;
    if (start >= blob.size) break;
    spark.append(await blob.slice(start, Math.min(start + PARTIAL_STEP, blob.size)).arrayBuffer());
  }
  return spark.end();
}
