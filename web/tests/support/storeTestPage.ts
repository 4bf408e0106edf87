// The store's test page: hooks that browser tests drive through `window.storeTest`, bundled and
// run inside our binary's own page (its origin, its data directory). It writes a profile database
// through the store's own functions and reads it back as one digest of every record and byte.
import {
  DATABASE_MESSAGES,
  IndexedDbFileSystem,
  RemoteFile,
  applyChanges,
  deleteProfileDatabase,
  getAllRecords,
  getRecord,
  markDatabasesClearing,
  putRecord,
  runTransaction,
  waitForTransactions,
  PROFILE_STORES,
  type Change,
} from "../../src/store";

const MB = 1024 * 1024;

// Deterministic bytes: a xorshift stream seeded per file, one block repeated with a per-block
// twist so no two megabytes are alike.
function patterned(seed: number, megabytes: number): Blob {
  let x = seed | 1;
  const block = new Uint8Array(MB);
  for (let i = 0; i < MB; i += 4) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    block[i] = x & 0xff;
    block[i + 1] = (x >>> 8) & 0xff;
    block[i + 2] = (x >>> 16) & 0xff;
    block[i + 3] = (x >>> 24) & 0xff;
  }
  const parts: BlobPart[] = [];
  for (let n = 0; n < megabytes; n++) {
    const head = new Uint8Array(8);
    new DataView(head.buffer).setFloat64(0, seed * 1e6 + n);
    parts.push(head, block.subarray(8));
  }
  return new Blob(parts, { type: "application/epub+zip" });
}

async function sha256(bytes: ArrayBuffer): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Content kinds JSON cannot hold are replaced by their kind, size and hash.
async function canonical(value: unknown): Promise<unknown> {
  if (value instanceof Blob)
    return { blob: value.size, type: value.type, sha256: await sha256(await value.arrayBuffer()) };
  if (Object.prototype.toString.call(value) === "[object ArrayBuffer]")
    return { arrayBuffer: (value as ArrayBuffer).byteLength, sha256: await sha256(value as ArrayBuffer) };
  if (Array.isArray(value)) return Promise.all(value.map(canonical));
  if (value && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(value).sort())
      out[key] = await canonical((value as Record<string, unknown>)[key]);
    return out;
  }
  return value;
}

async function dump(name: string) {
  const stores: Record<string, unknown> = {};
  const counts: Record<string, number> = {};
  for (const { name: store } of PROFILE_STORES) {
    const records = await getAllRecords(name, store);
    counts[store] = records.length;
    stores[store] = await canonical(records);
  }
  const text = JSON.stringify(stores);
  return {
    counts,
    digest: await sha256(new TextEncoder().encode(text).buffer as ArrayBuffer),
    length: text.length,
  };
}

const book = (n: number): Change => ({
  store: "books",
  id: `book:b${n}`,
  patch: { bookId: `b${n}`, hash: `h${n}`, title: `Book ${n} – ünï`, format: "EPUB", createdAt: n },
  operation: "book.metadata",
  request: {
    method: "POST",
    path: "/api/bookshelves/books/metadata",
    body: [{ bookId: `b${n}`, title: `Book ${n}` }],
  },
  ambiguous: true,
});

const api = {
  async write(name: string, megabytes: number) {
    const changes: Change[] = [1, 2, 3].map(book);
    changes.push(
      {
        store: "positions",
        id: "b1:h1",
        patch: { bookId: "b1", fraction: 0.25, lastReadAt: 5 },
        operation: "progress",
      },
      {
        store: "marks",
        id: "mark:local:1",
        patch: { bookId: "b1", note: "n", cfi: "epubcfi(/6/2)" },
        operation: "mark.create",
      },
      {
        store: "groups",
        id: "group:local:g",
        patch: { groupId: "local:g", name: "Shelf" },
        operation: "group.create",
      },
      {
        store: "settings",
        id: "ttsConfigs",
        patch: { key: "ttsConfigs", value: { rate: 1 } },
        operation: "setting",
      },
    );
    await applyChanges(name, changes, { id: "lastSyncedAt", value: 123, fingerprint: "batch-1" });
    await putRecord(name, "cursors", { id: "shelf", value: "42" });
    await putRecord(name, "coverImages", {
      url: "https://c/1.png",
      content: new Uint8Array([1, 2, 3]).buffer,
      type: "image/png",
      size: 3,
      storedAt: 1,
    });
    const fs = new IndexedDbFileSystem(name);
    await fs.writeFile("h1/Book 1.epub", "Books", patterned(7, megabytes));
    await fs.writeFile("h1/cover.png", "Books", new Uint8Array([9, 8, 7]).buffer);
    await fs.createChatRecord("h1", [{ role: "user", sessionId: "s", sequenceId: 1, text: "?" }]);
    return dump(name);
  },

  dump,

  async clearForLogout(name: string) {
    await getRecord(name, "cursors", "shelf");
    // A transaction still opening when the mark comes, and one started after it.
    const during = getRecord(name, "cursors", "shelf").then(
      () => "resolved",
      (error: Error) => error.message,
    );
    markDatabasesClearing([name]);
    const after = await runTransaction(name, "cursors", "readonly", () => "ran").catch(
      (error: Error) => error.message,
    );
    await waitForTransactions();
    await deleteProfileDatabase(name);
    const names = (await indexedDB.databases()).map((d) => d.name);
    return {
      during: await during,
      after,
      expected: DATABASE_MESSAGES.clearing,
      listed: names.includes(name),
    };
  },

  // Grows one database's file store in steps until `totalMB` or the first refusal.
  async growthProbe(name: string, totalMB: number, stepMB: number) {
    const fs = new IndexedDbFileSystem(name);
    let written = 0;
    let error: string | null = null;
    const started = performance.now();
    while (written < totalMB) {
      try {
        await fs.writeFile(`probe/${written}.bin`, "None", patterned(written + 1, stepMB));
        written += stepMB;
      } catch (e) {
        error = `${(e as Error).name}: ${(e as Error).message}`;
        break;
      }
    }
    const estimate = await navigator.storage?.estimate?.().catch(() => null);
    const back = await fs.readBlob(`probe/${Math.max(0, written - stepMB)}.bin`, "None");
    return {
      writtenMB: written,
      error,
      seconds: (performance.now() - started) / 1000,
      lastSize: back?.size ?? 0,
      estimate: estimate ? { usage: estimate.usage, quota: estimate.quota } : null,
    };
  },

  // A remote file read through its own methods, and what the page's native readers make of it.
  async remote(url: string, start: number, end: number) {
    const file = await RemoteFile.open(url, { name: "remote.epub" });
    const slice = Array.from(new Uint8Array(await file.slice(start, end).arrayBuffer()));
    const again = Array.from(new Uint8Array(await file.slice(start + 1, end).arrayBuffer()));
    const viaResponse = (await new Response(file).arrayBuffer()).byteLength;
    const viaReader = await new Promise<number>((resolve) => {
      const reader = new FileReader();
      reader.onload = () => resolve((reader.result as ArrayBuffer).byteLength);
      reader.onerror = () => resolve(-1);
      reader.readAsArrayBuffer(file);
    });
    return { size: file.size, isFile: file instanceof File, slice, again, viaResponse, viaReader };
  },

  async deleteDatabase(name: string) {
    await deleteProfileDatabase(name);
  },
};

Object.assign(window, { storeTest: api });
