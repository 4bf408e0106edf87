// The AI layout's outside world for tests: the text version's fake with the AI layout's dialogs,
// capacity, size and local cache recorded.
import type { AiLayoutDeps } from "@/reader/aiLayout/flows";
import type { ConversionBook } from "@/reader/conversion/flows";
import { type Fake, fake } from "./conversionFake";

export const TEXT: ConversionBook & { sourceFileType: string } = {
  hash: "txthash",
  bookId: "t1",
  title: "Notes",
  format: "EPUB",
  sourceFileType: "txt",
};
export const VERSION: ConversionBook = {
  hash: "aihash",
  bookId: "t1",
  sourceBookId: "t1",
  title: "Notes",
  format: "EPUB",
};
export const DONE = {
  epubStatus: 2,
  epubUrl: "http://127.0.0.1/t1.epub",
  coverUrl: "http://127.0.0.1/t1.png",
};

export interface LayoutFake extends Fake {
  deps: AiLayoutDeps;
  usage: Record<string, unknown>[];
  infos: string[];
  dialogs: string[];
  cache: Set<string>;
  failures: string[];
  covers: string[];
  /** The answer of the next confirmation. */
  answer: { ok: boolean; dontRemind: boolean };
}

export function layoutFake(overrides: Partial<AiLayoutDeps> = {}, book: ConversionBook = TEXT): LayoutFake {
  const base = fake({}, book);
  const f = base as LayoutFake;
  Object.assign(f, { usage: [], infos: [], dialogs: [], cache: new Set(), failures: [], covers: [] });
  f.answer = { ok: true, dontRemind: false };
  f.deps = {
    ...base.deps,
    usage: (event) => void f.usage.push(event),
    textFileSize: async () => (f.calls.push("size"), 1000),
    capacityFull: async () => (f.calls.push("capacity"), false),
    info: (title) => void f.infos.push(title),
    confirm: async (dialog) => (f.dialogs.push(dialog.title), f.answer),
    errorWithRetry: (key, _params, retry) => {
      f.errors.push(key);
      f.retry = retry;
    },
    cached: (name) => f.cache.has(name),
    remember: (name) => void f.cache.add(name),
    keepCover: async (_book, url) => void f.covers.push(url),
    isSafeCover: () => true,
    switchFailed: (error) => void f.failures.push((error as Error).message),
    ...overrides,
  };
  return f;
}
