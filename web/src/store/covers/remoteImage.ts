// Images on the service's public image storage, loaded by the page itself so that they can be
// cached: book covers in the shared cache and the profile database, avatars in a cache of their
// own view and never stored. Any other URL is shown as it is.
import { useEffect, useMemo, useState } from "react";
import { logger } from "@/log";
import { currentDatabaseName } from "../database";
import { bookCoverCache, CoverCache, type CoverValue } from "./cache";
import { readStoredCover, storeRemoteCover } from "./remoteStore";
import { imageTypeOf } from "./sniff";
import { drawnCover } from "./thumbnail";

/** The host of the service's public image storage (a deployment setting; loopback by default). */
export const IMAGE_STORAGE_HOST: string = import.meta.env.VITE_QV_IMAGE_STORAGE_HOST || "localhost";
export const IMAGE_TIMEOUT = 15_000;
export const MAX_IMAGE_BYTES = 10_485_760;

export const IMAGE_MESSAGES = {
  timeout: "Image request timed out",
  failed: "Image request failed: HTTP ",
  invalid: "Invalid image response",
} as const;

export type StorageImageKind = "avatar" | "bookCover";

/** The kind of an image on the public storage; null for any other URL. */
export function storageImageKind(url: string, host = IMAGE_STORAGE_HOST): StorageImageKind | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== "https:" || parsed.hostname !== host) return null;
  if (parsed.pathname.startsWith("/t/avatar/")) return "avatar";
  if (parsed.pathname.startsWith("/t/book_cover/")) return "bookCover";
  return null;
}

/** The error text with every http(s) URL in it replaced, for the log. */
export const redactImageUrls = (text: string) => text.replace(/https?:\/\/[^\s"'<>]+/gi, "[IMAGE_URL]");

// A server's content type is taken only for raster images: an SVG never becomes a blob of ours.
const contentImageType = (type: string | null) => {
  const base = (type ?? "").split(";")[0]!.trim().toLowerCase();
  return base.startsWith("image/") && base !== "image/svg+xml" ? base : null;
};

export interface ImageLoadOptions {
  database: string;
  kind: StorageImageKind;
  fetcher?: typeof fetch;
  timeoutMs?: number;
}

/** Loads one storage image as an owned blob URL (the loader of the cover cache). */
export async function loadStorageImage(
  url: string,
  signal: AbortSignal,
  options: ImageLoadOptions,
): Promise<CoverValue> {
  const { database, kind, fetcher = fetch, timeoutMs = IMAGE_TIMEOUT } = options;
  if (kind === "bookCover") {
    const stored = await readStoredCover(database, url).catch(() => undefined);
    if (stored) return shownCover(new Blob([stored.content], { type: stored.type }));
  }
  const controller = new AbortController();
  const abort = () => controller.abort();
  signal.addEventListener("abort", abort);
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  let bytes: ArrayBuffer;
  let headerType: string | null;
  try {
    const response = await fetcher(url, { credentials: "omit", signal: controller.signal });
    if (!response.ok) throw new Error(`${IMAGE_MESSAGES.failed}${response.status}`);
    headerType = response.headers.get("content-type");
    bytes = await response.arrayBuffer();
  } catch (error) {
    if (timedOut) throw new Error(IMAGE_MESSAGES.timeout, { cause: error });
    throw error;
  } finally {
    clearTimeout(timer);
    signal.removeEventListener("abort", abort);
  }
  const sniffed = imageTypeOf(new Uint8Array(bytes.slice(0, 16)));
  const type = sniffed ?? contentImageType(headerType);
  if (!type || bytes.byteLength === 0 || bytes.byteLength > MAX_IMAGE_BYTES)
    throw new Error(IMAGE_MESSAGES.invalid);
  if (kind === "bookCover" && sniffed)
    await storeRemoteCover(database, url, bytes, sniffed).catch(() => false);
  const blob = new Blob([bytes], { type });
  if (kind === "bookCover") return shownCover(blob);
  return { url: URL.createObjectURL(blob), bytes: blob.size, owned: true };
}

/** A book cover as its tile draws it (see `drawnCover`), as an owned blob URL. */
async function shownCover(blob: Blob): Promise<CoverValue> {
  const shown = await drawnCover(blob);
  return { url: URL.createObjectURL(shown), bytes: shown.size, owned: true };
}

function logFailure(error: unknown) {
  const text = error instanceof Error ? error.message : String(error);
  logger.warn("image.load_failed", { transport: "webview", error: redactImageUrls(text) });
}

/** The shown source of an image URL: storage images through the cache, others as they are. */
export function useRemoteImage(
  url: string | null | undefined,
  enabled = true,
): { src: string; failed: boolean } {
  const kind = url ? storageImageKind(url) : null;
  // Avatars are never shared between views: each view has its own cache that keeps nothing unused.
  const avatarCache = useMemo(() => new CoverCache({ maxUnused: 0 }), []);
  const cache = kind === "avatar" ? avatarCache : bookCoverCache;
  const database = currentDatabaseName();
  const key = `${database}:${url ?? ""}`;
  const [state, setState] = useState<{ key: string; src: string; failed: boolean }>({
    key: "",
    src: "",
    failed: false,
  });
  const start = Boolean(url && kind && (enabled || cache.hasReady(key)));

  useEffect(() => {
    if (!start || !url || !kind) return;
    const handle = cache.acquire(key, (signal) => loadStorageImage(url, signal, { database, kind }));
    let live = true;
    handle.promise.then(
      (value) => {
        if (live) setState({ key, src: value.url, failed: false });
      },
      (error: unknown) => {
        if (!live) return;
        logFailure(error);
        setState({ key, src: "", failed: true });
      },
    );
    return () => {
      live = false;
      handle.release();
    };
  }, [start, url, kind, key, database, cache]);

  if (!url) return { src: "", failed: false };
  if (!kind) return { src: url, failed: false };
  return state.key === key ? { src: state.src, failed: state.failed } : { src: "", failed: false };
}
