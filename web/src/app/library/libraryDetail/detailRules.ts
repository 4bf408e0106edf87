// The detail page's plain rules: the cleaned description, the metadata line, the outside
// bookstore's search address, and finding a downloadable copy of an AI-proposed title.
import DOMPurify from "dompurify";
import type { OpenStream } from "../libraryFindBooks/streams";
import { titleStreamUrl } from "../libraryFindBooks/streams";
import { resultsOfEvent, type SearchResult, type StoreResult } from "../libraryFindBooks/types";

/** The outside bookstore whose search a book without a copy is looked up in (a build setting). */
export const BOOKSTORE_SEARCH_ORIGIN = setting(
  import.meta.env.VITE_QV_BOOKSTORE_SEARCH_ORIGIN,
  "http://127.0.0.1",
);

function setting(value: unknown, fallback: string): string {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : fallback;
}

/** Only bare `br`, `p` and `span` survive, their text kept; trailing line breaks are dropped. */
export function cleanDescription(html: unknown): string {
  const clean = DOMPurify.sanitize(String(html ?? ""), {
    ALLOWED_TAGS: ["br", "p", "span"],
    ALLOWED_ATTR: [],
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
  });
  return clean.replace(/(?:\s|<br\s*\/?>)+$/i, "");
}

/** Publisher, year, format and language, shown only when at least two are known. */
export function metadataLine(result: SearchResult): string[] | null {
  const known = [result.publisher, result.year, result.format, result.language]
    .map((value) => String(value ?? "").trim())
    .filter((value) => value !== "");
  return known.length >= 2 ? known : null;
}

/** The bookstore's e-book search for the title and author. */
export function bookstoreSearchUrl(title: string, author: string, origin = BOOKSTORE_SEARCH_ORIGIN): string {
  const url = new URL("/s", origin);
  url.search = new URLSearchParams({
    k: [title, author].filter(Boolean).join(" "),
    i: "digital-text",
  }).toString();
  return url.href;
}

export const DETAIL_POLL_MS = 500;
export const DETAIL_WAIT_MS = 20_000;

export interface CopySources {
  preloaded: (title: string) => StoreResult[];
  preloading: (title: string) => boolean;
  search: (title: string, author: string, signal: AbortSignal) => Promise<StoreResult[]>;
  wait: (ms: number, signal: AbortSignal) => Promise<void>;
  now: () => number;
}

/**
 * The copies of an AI result: its preloaded results; while its pre-search runs, those that come
 * within 20 s; else (or after) a search of its own.
 */
export async function findCopies(
  target: { title: string; author: string },
  sources: CopySources,
  signal: AbortSignal,
): Promise<StoreResult[]> {
  const { title, author } = target;
  let found = sources.preloaded(title);
  if (found.length > 0) return found;
  const until = sources.now() + DETAIL_WAIT_MS;
  while (sources.preloading(title) && sources.now() < until) {
    await sources.wait(DETAIL_POLL_MS, signal);
    found = sources.preloaded(title);
    if (found.length > 0) return found;
  }
  return sources.search(title, author, signal);
}

/** One title search: the results until "END"; an error gives what came before it. */
export function searchTitle(
  openStream: OpenStream,
  query: { title: string; author: string; stores: readonly string[]; size: number },
  signal: AbortSignal,
): Promise<StoreResult[]> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(signal.reason);
    const results: StoreResult[] = [];
    const done = (error?: unknown) => {
      close();
      signal.removeEventListener("abort", onAbort);
      if (error === undefined) resolve(results);
      else reject(error);
    };
    const onAbort = () => done(signal.reason ?? new Error("aborted"));
    const close = openStream(titleStreamUrl(query.title, query.author, query.stores, query.size), {
      onEvent: (type, data) => {
        if (type === "BOOK") results.push(...resultsOfEvent(data));
        else if (type === "END") done();
      },
      onError: (cause) => (results.length > 0 ? done() : done(cause ?? new Error("search failed"))),
    });
    signal.addEventListener("abort", onAbort);
  });
}

/** A promise that resolves after `ms`, or rejects when `signal` aborts first. */
export function abortableWait(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(signal.reason);
    const timer = setTimeout(() => {
      signal.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(signal.reason);
    };
    signal.addEventListener("abort", onAbort, { once: true });
  });
}
