// The side bar's book search as a plain controller: which terms are searchable, the typing delay,
// the term remembered while a search runs, and the generation that lets a newer search (or a
// cancel) stop an older result stream.
import { CFI } from "@/engine";
import { DEFAULT_SEARCH_CONFIG } from "@/store";

export interface SearchExcerpt {
  pre: string;
  match: string;
  post: string;
}

export interface SearchHit {
  cfi: string;
  excerpt: SearchExcerpt;
}

export interface SearchGroup {
  label: string;
  subitems: SearchHit[];
}

export type SearchEntry = SearchHit | SearchGroup;

export interface SearchConfig {
  scope: "book" | "section";
  matchCase: boolean;
  matchWholeWords: boolean;
  matchDiacritics: boolean;
}

/** A book config's stored search configuration, members it lacks taken from the defaults. */
export function searchConfigOf(stored: unknown): SearchConfig {
  const value = typeof stored === "object" && stored !== null ? (stored as Partial<SearchConfig>) : {};
  return {
    scope: value.scope === "section" ? "section" : "book",
    matchCase: value.matchCase ?? DEFAULT_SEARCH_CONFIG.matchCase,
    matchWholeWords: value.matchWholeWords ?? DEFAULT_SEARCH_CONFIG.matchWholeWords,
    matchDiacritics: value.matchDiacritics ?? DEFAULT_SEARCH_CONFIG.matchDiacritics,
  };
}

/** What the controller needs of the engine's view. */
export interface SearchableView {
  search(options: Record<string, unknown> & { query: string; index?: number }): AsyncIterable<unknown>;
  clearSearch(): void;
}

export const TYPING_DELAY_MS = 500;

// Han, kana and Hangul: one such character is a term of its own.
const WIDE_SCRIPT = /[\u4e00-\u9fa5\u3040-\u30ff\uac00-\ud7af]/u;

export function isSearchable(term: string): boolean {
  return term.length >= (WIDE_SCRIPT.test(term) ? 1 : 2);
}

export const isGroup = (entry: SearchEntry): entry is SearchGroup => "subitems" in entry;

function entryOf(item: unknown): SearchEntry | null {
  if (typeof item !== "object" || item === null) return null;
  if (Array.isArray((item as SearchGroup).subitems)) return item as SearchGroup;
  return typeof (item as SearchHit).cfi === "string" ? (item as SearchHit) : null;
}

export interface CfiBounds {
  start: string;
  end: string;
}

/** The start and end points of a CFI (a point is both), or null when it does not parse. */
export function boundsOf(cfi: string | null | undefined): CfiBounds | null {
  if (!cfi) return null;
  try {
    const start = CFI.collapse(cfi);
    const end = CFI.collapse(cfi, true);
    return start && end ? { start, end } : null;
  } catch {
    return null;
  }
}

// A hit's bounds are worked out once: the list is drawn again on every hit and every relocate.
const hitBounds = new WeakMap<SearchHit, CfiBounds | null>();

/** Whether a hit lies within the visible location (start not before its start, end not after its end). */
export function isHitVisible(hit: SearchHit, location: CfiBounds | null): boolean {
  if (!location) return false;
  if (!hitBounds.has(hit)) hitBounds.set(hit, boundsOf(hit.cfi));
  const bounds = hitBounds.get(hit);
  if (!bounds) return false;
  try {
    return CFI.compare(bounds.start, location.start) >= 0 && CFI.compare(bounds.end, location.end) <= 0;
  } catch {
    return false;
  }
}

export interface BookSearchOptions {
  /** Called with the whole result list whenever it changes, and the run it belongs to. */
  onResults: (results: SearchEntry[], run: number) => void;
  onError?: (error: unknown) => void;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
  /** Lets the page's other tasks (its frames) run; resolves in a later task. */
  yieldTask?: () => Promise<void>;
}

// The stream's results are taken for this long before the page gets a turn: the engine's search
// only awaits settled promises between sections, so without it the whole book is one task.
const SLICE_MS = 10;

/** A later task without the clamping of nested timers. */
export function nextTask(): Promise<void> {
  if (typeof MessageChannel === "undefined") return new Promise((resolve) => setTimeout(resolve, 0));
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

export class BookSearch {
  #generation = 0;
  #running = false;
  #pending: string | null = null;
  #timer: unknown = undefined;
  #results: SearchEntry[] = [];
  readonly #options: Required<BookSearchOptions>;

  constructor(
    private readonly view: () => SearchableView | null,
    private readonly context: () => { config: SearchConfig; sectionIndex: number | undefined },
    options: BookSearchOptions,
  ) {
    this.#options = {
      onError: (error) => console.error(error),
      setTimer: (run, ms) => setTimeout(run, ms),
      clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
      yieldTask: nextTask,
      ...options,
    };
  }

  get running(): boolean {
    return this.#running;
  }

  /** A change of the field: the term is taken up once typing has paused. */
  type(term: string): void {
    this.#stopTimer();
    this.#timer = this.#options.setTimer(() => {
      this.#timer = undefined;
      this.submit(term);
    }, TYPING_DELAY_MS);
  }

  /** Searches the term, or remembers it while a search runs; an unsearchable term cancels. */
  submit(term: string): void {
    if (!isSearchable(term)) return this.cancel();
    if (this.#running) {
      this.#pending = term;
      return;
    }
    void this.#run(term);
  }

  /** Searches the term at once, whatever runs (a new request, a new book, a changed option). */
  restart(term: string): void {
    this.#stopTimer();
    this.#pending = null;
    if (!isSearchable(term)) return this.cancel();
    void this.#run(term);
  }

  cancel(): void {
    this.#generation++;
    this.#running = false;
    this.#pending = null;
    this.#publish([]);
    this.view()?.clearSearch();
  }

  dispose(): void {
    this.#stopTimer();
    this.#generation++;
    this.#running = false;
    this.#pending = null;
  }

  #stopTimer(): void {
    if (this.#timer !== undefined) this.#options.clearTimer(this.#timer);
    this.#timer = undefined;
  }

  #publish(results: SearchEntry[]): void {
    this.#results = results;
    this.#options.onResults(results, this.#generation);
  }

  async #run(term: string): Promise<void> {
    const generation = ++this.#generation;
    this.#running = true;
    this.#publish([]);
    const view = this.view();
    view?.clearSearch();
    if (!view) {
      this.#running = false;
      return;
    }
    const { config, sectionIndex } = this.context();
    const { matchCase, matchWholeWords, matchDiacritics } = config;
    const options = {
      matchCase,
      matchWholeWords,
      matchDiacritics,
      query: term,
      ...(config.scope === "section" && sectionIndex !== undefined ? { index: sectionIndex } : {}),
    };
    try {
      let slice = performance.now();
      for await (const item of view.search(options)) {
        if (generation !== this.#generation) return;
        if (item === "done") break;
        const entry = entryOf(item);
        if (entry) this.#publish([...this.#results, entry]);
        if (performance.now() - slice >= SLICE_MS) {
          await this.#options.yieldTask();
          if (generation !== this.#generation) return;
          slice = performance.now();
        }
      }
    } catch (error) {
      if (generation === this.#generation) this.#options.onError(error);
    }
    if (generation !== this.#generation) return;
    this.#running = false;
    const pending = this.#pending;
    this.#pending = null;
    if (pending !== null && pending !== term && isSearchable(pending)) void this.#run(pending);
  }
}
