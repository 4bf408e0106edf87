// Remote covers kept in the profile database's `coverImages` store, bounded in count and bytes;
// the oldest go first.
import { runTransaction, notifyChanges } from "../database";

export const MAX_STORED_COVERS = 256;
export const MAX_STORED_COVER_BYTES = 33_554_432;

export interface StoredCover {
  url: string;
  content: ArrayBuffer;
  type: string;
  size: number;
  storedAt: number;
}

const isArrayBuffer = (value: unknown): value is ArrayBuffer =>
  Object.prototype.toString.call(value) === "[object ArrayBuffer]";

/** The stored copy of the cover when it holds bytes. */
export async function readStoredCover(database: string, url: string): Promise<StoredCover | undefined> {
  const record = (await runTransaction(database, "coverImages", "readonly", (tx) =>
    tx.objectStore("coverImages").get(url),
  )) as StoredCover | undefined;
  return record && isArrayBuffer(record.content) && record.content.byteLength > 0 ? record : undefined;
}

/** Stores the cover, first deleting the oldest others while the new one would not fit. */
export async function storeRemoteCover(
  database: string,
  url: string,
  content: ArrayBuffer,
  type: string,
  now = Date.now(),
): Promise<boolean> {
  if (content.byteLength === 0 || content.byteLength > MAX_STORED_COVER_BYTES) return false;
  await runTransaction(database, "coverImages", "readwrite", async (tx) => {
    const store = tx.objectStore("coverImages");
    const others = ((await store.getAll()) as StoredCover[])
      .filter((cover) => cover.url !== url)
      .sort((a, b) => a.storedAt - b.storedAt);
    let bytes = others.reduce((sum, cover) => sum + (cover.size || cover.content?.byteLength || 0), 0);
    let count = others.length;
    for (const cover of others) {
      if (bytes + content.byteLength <= MAX_STORED_COVER_BYTES && count + 1 <= MAX_STORED_COVERS) break;
      await store.delete(cover.url);
      bytes -= cover.size || cover.content?.byteLength || 0;
      count -= 1;
    }
    await store.put({ url, content, type, size: content.byteLength, storedAt: now } satisfies StoredCover);
  });
  notifyChanges(database);
  return true;
}
