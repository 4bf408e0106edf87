// A text book's own text while it is open: the kept text decoded as at its import, and the chapter
// map that places each chapter in it. A bookmark made on a text book carries the character index
// of its text, and a bookmark from another device that carries only that index is found again by
// searching the chapters around it.
import { logger } from "@/log";
import { bookFilePath, getAppService } from "@/store";
import { chapterMapOfText, detectEncoding, uint8arrayToString } from "@/store/import/txtToEpub";
import type { BookRecord } from "@/store/types";
import { readerFacade, type ReaderLibraryEntry } from "../facade";
import { chapterOfIndex, type ChapterMapEntry } from "./rules";

export interface TextBookDeps {
  /** The kept text's bytes, or null when this device has none. */
  readKeptText(book: ReaderLibraryEntry): Promise<Uint8Array | null>;
  /** The text's bytes from the book's address. */
  download(url: string): Promise<Uint8Array>;
  /** Stores a chapter map built here on the library record and the open book's data. */
  saveChapterMap(map: ChapterMapEntry[]): Promise<void>;
}

const texts = new Map<string, string>();
const holders = new Map<string, number>();
const preparing = new Map<string, Promise<void>>();

/** The open text book's text, as its chapter map counts characters. */
export function textOfBook(bookKey: string): string | null {
  return texts.get(bookKey) ?? null;
}

/**
 * The text as its chapter map counts it: strict UTF-8, else the encoding the first bytes suggest;
 * leading and trailing white space is not part of the chapters.
 */
export function decodeBookText(bytes: Uint8Array): string {
  return uint8arrayToString(bytes, detectEncoding(bytes)).trim();
}

const isArchive = (bytes: Uint8Array) =>
  bytes.length >= 4 && bytes[0] === 0x50 && bytes[1] === 0x4b && bytes[2] === 3 && bytes[3] === 4;

/**
 * Loads the text of an open text book and builds its chapter map when the record has none.
 * Reading, decoding and saving failures leave the book without its text: bookmarks then carry no
 * character index and are found by their text alone.
 */
export function prepareTextBook(
  bookKey: string,
  book: ReaderLibraryEntry,
  deps: TextBookDeps,
): Promise<void> {
  const running = preparing.get(bookKey);
  if (running) return running;
  if (texts.has(bookKey)) return Promise.resolve();
  const done = loadTextBook(bookKey, book, deps).finally(() => preparing.delete(bookKey));
  preparing.set(bookKey, done);
  return done;
}

async function loadTextBook(bookKey: string, book: ReaderLibraryEntry, deps: TextBookDeps): Promise<void> {
  try {
    let bytes = await deps.readKeptText(book);
    const url = typeof book.url === "string" ? book.url : "";
    if (!bytes && /^https?:\/\//i.test(url)) bytes = await deps.download(url);
    if (!bytes || isArchive(bytes)) return;
    const text = decodeBookText(bytes);
    if (!holders.has(bookKey)) return;
    texts.set(bookKey, text);
    if (!Array.isArray(book.txtChapterMap) || book.txtChapterMap.length === 0) {
      const language = typeof book.language === "string" && book.language ? book.language : "zh";
      await deps.saveChapterMap(chapterMapOfText(text, language));
    }
  } catch (error) {
    logger.warn("reader.bookmarks.text_unavailable", {
      error: error instanceof Error ? error.message : String(error),
    });
  }
}

/** Keeps the book's text while at least one holder has it open. */
export function holdTextBook(bookKey: string): () => void {
  holders.set(bookKey, (holders.get(bookKey) ?? 0) + 1);
  return () => {
    const left = (holders.get(bookKey) ?? 1) - 1;
    if (left > 0) {
      holders.set(bookKey, left);
      return;
    }
    holders.delete(bookKey);
    texts.delete(bookKey);
  };
}

/**
 * Where a bookmark's text stands in the book: searched from the start of the section's chapter
 * (the section index is the chapter index), null when the text is not there. A chapter's offset
 * is where its body starts, after its heading: a text not in the body (the heading on a chapter's
 * first page) is searched from the end of the chapter before.
 */
export function charIndexOf(
  text: string,
  bookText: string | null,
  map: readonly ChapterMapEntry[] | null,
  section: number,
): number | null {
  if (!bookText || !text) return null;
  const sorted = [...(map ?? [])].sort((a, b) => a.charOffset - b.charOffset);
  const at = sorted.findIndex((entry) => entry.chapterIndex === section);
  const from = sorted[at]?.charOffset ?? 0;
  const found = bookText.indexOf(text, from);
  if (found >= 0) return found;
  const before = at > 0 ? sorted[at - 1]! : null;
  const start = at < 0 ? from : before ? before.charOffset + before.length : 0;
  const heading = start < from ? bookText.indexOf(text, start) : -1;
  return heading >= 0 && heading < from ? heading : null;
}

/**
 * The sections a search for a bookmark with a character index goes through, in order: the chapter
 * holding the index, the next, the previous, the one after next, the one before the previous.
 */
export function candidateSections(charIndex: number, map: readonly ChapterMapEntry[]): number[] {
  const sorted = [...map].sort((a, b) => a.charOffset - b.charOffset);
  const holding = chapterOfIndex(charIndex, sorted);
  const at = holding ? sorted.indexOf(holding) : 0;
  return [at, at + 1, at - 1, at + 2, at - 2]
    .filter((i) => i >= 0 && i < sorted.length)
    .map((i) => sorted[i]!.chapterIndex);
}

/** The running application's kept files, book address and library. */
export function applicationTextBookDeps(bookKey: string): TextBookDeps {
  const facade = readerFacade();
  return {
    readKeptText: async (book) => {
      const service = await getAppService();
      const path = bookFilePath(book as unknown as BookRecord, "txt");
      if (!(await service.fs.exists(path, "Books"))) return null;
      const content = await service.fs.readFile(path, "Books", "binary");
      return new Uint8Array(content as ArrayBuffer);
    },
    download: async (url) => {
      const response = await fetch(url, { credentials: "omit" });
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      return new Uint8Array(await response.arrayBuffer());
    },
    saveChapterMap: async (map) => {
      const data = facade.bookData.get(bookKey);
      const book = data?.book;
      if (!data || !book) return;
      const stored = map;
      facade.bookData.set(bookKey, { ...data, book: { ...book, txtChapterMap: stored } });
      const library = facade.library
        .get()
        .map((entry) =>
          entry.hash === book.hash && !!entry.sourceBookId === !!book.sourceBookId
            ? { ...entry, txtChapterMap: stored }
            : entry,
        );
      facade.library.set(library);
      await (await facade.appService()).saveLibraryBooks(library);
    },
  };
}
