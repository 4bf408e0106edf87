// The downloaded reading fonts: their own browser database (one record per font URL), the cached
// test, the display state of a family, downloads with throttled progress writes, and the font-face
// text of the stored files.
import { openDB, type IDBPDatabase } from "idb";
import { cssFamily, type FontSource } from "./fontList";

export const FONT_DATABASE = "PalvexFontStorage";
export const FONT_STORE = "fontFiles";

export type FontStatus = "downloading" | "cached" | "error";

export interface FontRecord {
  url: string;
  family: string;
  format: string;
  remoteId?: number;
  size?: number;
  platform?: string;
  blob: Blob | null;
  status: FontStatus | null;
  progress: number | null;
  createdAt: number;
  updatedAt: number;
}

export interface FontDisplayState {
  status: "idle" | FontStatus;
  progress: number;
  activation?: "loading" | "ready" | "error";
}

export type FontStage = "persist" | "download" | "mount" | "parse";

export class FontOperationError extends Error {
  constructor(
    readonly stage: FontStage,
    cause?: unknown,
  ) {
    super(cause instanceof Error && cause.message ? cause.message : `Font ${stage} failed`);
    this.name = "FontOperationError";
  }
}

export const NO_INDEXED_DB = "IndexedDB unavailable";

let opened: Promise<IDBPDatabase> | null = null;

function database(): Promise<IDBPDatabase> {
  if (typeof indexedDB === "undefined") return Promise.reject(new Error(NO_INDEXED_DB));
  opened ??= openDB(FONT_DATABASE, 1, {
    upgrade(db) {
      const store = db.createObjectStore(FONT_STORE, { keyPath: "url" });
      store.createIndex("family", "family");
    },
  }).catch((error: unknown) => {
    opened = null;
    throw error;
  });
  return opened;
}

/** For tests: forgets the open connection. */
export async function closeFontDatabase(): Promise<void> {
  const db = await opened?.catch(() => null);
  db?.close();
  opened = null;
}

export async function readFontRecord(url: string): Promise<FontRecord | undefined> {
  return (await database()).get(FONT_STORE, url) as Promise<FontRecord | undefined>;
}

/** Merges the fields into the stored record of the source (created when missing); keeps `createdAt`. */
export async function writeFontRecord(
  source: FontSource,
  fields: Partial<FontRecord>,
  now = Date.now(),
): Promise<FontRecord> {
  const db = await database();
  const tx = db.transaction(FONT_STORE, "readwrite");
  const stored = (await tx.store.get(source.url)) as FontRecord | undefined;
  const record: FontRecord = {
    blob: null,
    status: null,
    progress: null,
    ...stored,
    url: source.url,
    family: source.family,
    format: source.format,
    ...(source.remoteId !== undefined ? { remoteId: source.remoteId } : {}),
    ...(source.size !== undefined ? { size: source.size } : {}),
    ...(source.platform !== undefined ? { platform: source.platform } : {}),
    ...fields,
    createdAt: stored?.createdAt ?? now,
    updatedAt: now,
  };
  await tx.store.put(record);
  await tx.done;
  return record;
}

/**
 * A record holds the source's file: a blob that is not empty, of the source's size when it has one,
 * and either marked cached at 100 or written before records had a status (both null).
 */
export function isCachedRecord(record: FontRecord | undefined, source: FontSource): boolean {
  const blob = record?.blob;
  if (!record || !blob || blob.size === 0) return false;
  if (source.size !== undefined && (record.size ?? blob.size) !== source.size && blob.size !== source.size)
    return false;
  const marked = record.status === "cached" && record.progress === 100;
  const legacy = record.status == null && record.progress == null;
  return marked || legacy;
}

export function displayStateOf(record: FontRecord | undefined, source: FontSource): FontDisplayState {
  if (isCachedRecord(record, source)) return { status: "cached", progress: 100 };
  // A download cut off (a crash, a closed page) and a file that no longer fits show as not downloaded.
  if (!record || record.status !== "error") return { status: "idle", progress: 0 };
  return { status: "error", progress: record.progress ?? 0 };
}

/** Whether the source's file is stored; a legacy record found so is marked cached. */
export async function sourceIsCached(source: FontSource): Promise<boolean> {
  const record = await readFontRecord(source.url);
  if (!isCachedRecord(record, source)) return false;
  if (record!.status !== "cached") await writeFontRecord(source, { status: "cached", progress: 100 });
  return true;
}

// One object URL per font URL, made once for its blob.
const objectUrls = new Map<string, string>();

export function objectUrlOf(url: string, blob: Blob): string {
  let made = objectUrls.get(url);
  if (!made) {
    made = URL.createObjectURL(blob);
    objectUrls.set(url, made);
  }
  return made;
}

export function revokeObjectUrl(url: string): void {
  const made = objectUrls.get(url);
  if (made) URL.revokeObjectURL(made);
  objectUrls.delete(url);
}

export interface DownloadOptions {
  fetch?: typeof fetch;
  onProgress?: (progress: number) => void;
  log?: (name: string, fields: Record<string, unknown>) => void;
}

const PROGRESS_STEP = 5;
const DOWNLOADED = 85;

export async function runFontStage<T>(
  family: string,
  name: FontStage,
  log: DownloadOptions["log"],
  run: () => Promise<T>,
): Promise<T> {
  const started = performance.now();
  log?.("font.stage.started", { family, stage: name });
  try {
    const result = await run();
    log?.("font.stage.succeeded", {
      family,
      stage: name,
      elapsedMs: Math.round(performance.now() - started),
    });
    return result;
  } catch (error) {
    const failure = error instanceof FontOperationError ? error : new FontOperationError(name, error);
    log?.("font.stage.failed", {
      family,
      stage: name,
      elapsedMs: Math.round(performance.now() - started),
      error: failure.message,
    });
    throw failure;
  }
}

/** Downloads one source into the database: progress 0..85 while reading, 90 once stored. */
export async function downloadSource(source: FontSource, options: DownloadOptions = {}): Promise<void> {
  const { family } = source;
  const report = options.onProgress ?? (() => {});
  const log = options.log;
  const fetcher = options.fetch ?? fetch;
  await runFontStage(family, "persist", log, () =>
    writeFontRecord(source, { status: "downloading", progress: 0, blob: null }),
  );
  try {
    const blob = await runFontStage(family, "download", log, async () => {
      // Font files are asked for without credentials or context headers.
      const response = await fetcher(source.url, {
        cache: "no-store",
        credentials: "omit",
        referrerPolicy: "no-referrer",
      });
      if (!response.ok) throw new Error(`Font HTTP status: ${response.status}`);
      const length = Number(response.headers.get("content-length"));
      const expected = length > 0 ? length : (source.size ?? 0);
      const type = response.headers.get("content-type") || "font/ttf";
      let written = 0;
      const progressOf = (received: number) =>
        expected > 0 ? Math.min(DOWNLOADED, Math.round((received / expected) * DOWNLOADED)) : 0;
      const note = async (progress: number) => {
        report(progress);
        if (progress - written < PROGRESS_STEP && !(progress === DOWNLOADED && written < DOWNLOADED)) return;
        written = progress;
        await writeFontRecord(source, { status: "downloading", progress }).catch((error: unknown) =>
          log?.("font.stage.failed", { family, stage: "persist", progress, error: String(error) }),
        );
      };
      let file: Blob;
      if (response.body) {
        const reader = response.body.getReader();
        const chunks: Uint8Array[] = [];
        let received = 0;
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          chunks.push(value);
          received += value.byteLength;
          await note(progressOf(received));
        }
        file = new Blob(chunks as BlobPart[], { type });
      } else {
        file = await response.blob();
        await note(DOWNLOADED);
      }
      if (file.size === 0) throw new Error(`Empty font file: ${family}`);
      return file;
    });
    revokeObjectUrl(source.url);
    await runFontStage(family, "persist", log, () =>
      writeFontRecord(source, { blob, status: "cached", progress: 100, size: blob.size }),
    );
    report(90);
  } catch (error) {
    await writeFontRecord(source, { status: "error", progress: 0, blob: null }).catch(() => undefined);
    throw error;
  }
}

/** One font-face rule per family with every stored source, or "" when none is stored. */
export async function databaseFaces(families: string[], sources: FontSource[]): Promise<string> {
  const rules: string[] = [];
  for (const family of families) {
    const entries: string[] = [];
    for (const source of sources.filter((s) => s.family === family)) {
      const record = await readFontRecord(source.url).catch(() => undefined);
      if (!record?.blob || !isCachedRecord(record, source)) continue;
      entries.push(`url("${objectUrlOf(source.url, record.blob)}") format("${source.format}")`);
    }
    if (entries.length)
      rules.push(
        `@font-face { font-family: ${cssFamily(family)}; font-style: normal; font-weight: 400; font-display: swap; src: ${entries.join(", ")}; }`,
      );
  }
  return rules.join("\n");
}
