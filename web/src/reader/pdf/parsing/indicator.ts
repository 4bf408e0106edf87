// Tells the listener that the page being read aloud is still being parsed (after a while) or that
// its parsing failed. It speaks only while read-aloud speaks or loads in this book; a page that has
// its paragraphs, a new reading page, read-aloud stopping and the page closing clear it.
import type { WindowState } from "./failures";

export const SLOW_PARSING_MS = 5_000;
export const PARSE_ERROR_EVERY_MS = 10_000;
export const PARSE_ERROR_SHOWN_S = 3;
export const DIRECT_PARSING_KEY = "reader_pdf_direct_parsing";
export const PARSE_ERROR_KEY = "reader_pdf_parse_error";

export interface IndicatorDeps {
  /** Read-aloud speaks or loads in this book, and no upload runs. */
  active(): boolean;
  readingPage(): number;
  stateOf(page: number): WindowState | undefined;
  hasPage(page: number): boolean;
  /** The failure message, shown for a few seconds. */
  showError(): void;
  /** The lasting "still parsing" message and its removal. */
  showParsing(): void;
  hideParsing(): void;
  /** Written to the console the first time the lasting message shows. */
  warn(): void;
  now(): number;
}

export class SlowParsingIndicator {
  #deps: IndicatorDeps;
  #waitStartedAt: number;
  #timer: ReturnType<typeof setTimeout> | undefined;
  #errorShownAt = -Infinity;
  #parsingShown = false;
  #warned = false;
  #closed = false;

  constructor(deps: IndicatorDeps) {
    this.#deps = deps;
    this.#waitStartedAt = deps.now();
  }

  /** The wait starts again (the book opened or the reading page changed). */
  restart(): void {
    this.clear();
    this.#waitStartedAt = this.#deps.now();
    this.#schedule(SLOW_PARSING_MS);
  }

  /** Looks at the reading page's window again. */
  evaluate(): void {
    if (this.#closed) return;
    const page = this.#deps.readingPage();
    if (!this.#deps.active() || this.#deps.hasPage(page)) return this.clear();
    const state = this.#deps.stateOf(page);
    if (state === "error") {
      this.#hide();
      const now = this.#deps.now();
      if (now - this.#errorShownAt >= PARSE_ERROR_EVERY_MS) {
        this.#errorShownAt = now;
        this.#deps.showError();
      }
    } else if (state === "normal") {
      const waited = this.#deps.now() - this.#waitStartedAt;
      if (waited < SLOW_PARSING_MS) return this.#schedule(SLOW_PARSING_MS - waited);
      if (this.#parsingShown) return;
      this.#parsingShown = true;
      this.#deps.showParsing();
      if (!this.#warned) {
        this.#warned = true;
        this.#deps.warn();
      }
    } else this.#hide();
  }

  /** Takes the lasting message away (the wait itself goes on). */
  clear(): void {
    clearTimeout(this.#timer);
    this.#timer = undefined;
    this.#hide();
  }

  close(): void {
    this.clear();
    this.#closed = true;
  }

  #hide(): void {
    if (!this.#parsingShown) return;
    this.#parsingShown = false;
    this.#deps.hideParsing();
  }

  #schedule(ms: number): void {
    if (this.#closed) return;
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = undefined;
      this.evaluate();
    }, ms);
  }
}
