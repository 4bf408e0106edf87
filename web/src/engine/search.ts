// The in-book search matcher. A plain substring search where a locale-aware comparison cannot
// differ from one (no segmenter, or graphemes compared with case or diacritics significant);
// otherwise a window of as many segments as the query slides over the text and a collator of the
// chosen sensitivity compares the two.
import type { MakeRange, Matcher, SpanMatcher, TextSpan } from "./text";
import type { Logger } from "./types";

export interface SearchOptions {
  defaultLocale?: string;
  matchCase?: boolean;
  matchDiacritics?: boolean;
  matchWholeWords?: boolean;
  logger?: Pick<Logger, "warn">;
}

export interface Excerpt {
  pre: string;
  match: string;
  post: string;
}

export interface SearchResult {
  range: Range;
  excerpt: Excerpt;
}

type Walk = <T>(doc: Document, matcher: Matcher<T>) => Iterable<T>;

const EXCERPT = 50;
const FORMAT = /\p{Cf}/gu;
const FORMAT_TEST = /\p{Cf}/u;
const SPACE = /^\s+$/u;

export const sensitivityOf = (
  matchCase = false,
  matchDiacritics = false,
): Intl.CollatorOptions["sensitivity"] =>
  matchCase && matchDiacritics ? "variant" : matchDiacritics ? "accent" : matchCase ? "case" : "base";

export function documentLocale(doc: Document, defaultLocale?: string): string {
  return doc.body?.lang || doc.documentElement?.lang || defaultLocale || "en";
}

/**
 * The spans of matches (in order) in the joined texts, as (text index, offset) pairs: a start at a
 * text's end is the next text's start, an end at a text's start the previous text's end. Each
 * search goes on from the text the last one found.
 */
function spansOf(strs: string[], found: Span[], text: string): Found[] {
  const starts: number[] = [];
  let total = 0;
  for (const s of strs) {
    starts.push(total);
    total += s.length;
  }
  const last = strs.length - 1;
  let at = 0;
  const out: Found[] = [];
  const blanks = blankTest(text, found.length);
  for (const [start, end] of found) {
    if (at > 0 && starts[at]! > start) at = 0;
    while (at < last && starts[at + 1]! <= start) at++;
    const startIndex = at;
    if (at > 0 && starts[at]! >= end) at = 0;
    while (at < last && starts[at + 1]! < end) at++;
    out.push({
      startIndex,
      startOffset: start - starts[startIndex]!,
      endIndex: at,
      endOffset: end - starts[at]!,
      excerpt: excerptOf(text, start, end, blanks),
    });
  }
  return out;
}

const isBlank = (c: number) =>
  (c >= 9 && c <= 13) ||
  c === 32 ||
  c === 0xa0 ||
  c === 0x1680 ||
  (c >= 0x2000 && c <= 0x200a) ||
  c === 0x2028 ||
  c === 0x2029 ||
  c === 0x202f ||
  c === 0x205f ||
  c === 0x3000 ||
  c === 0xfeff;

// Whether `text` from `from` to `to` holds a blank other than a space, or two blanks in a row.
function collapsible(text: string, from: number, to: number): boolean {
  for (let i = from; i < to; i++) {
    const c = text.charCodeAt(i);
    if (c > 32 && c < 0xa0) continue;
    if (isBlank(c) && (c !== 32 || (i + 1 < to && isBlank(text.charCodeAt(i + 1))))) return true;
  }
  return false;
}

// A blank but a space, or a blank before another: where an excerpt's white space is collapsed.
const COLLAPSIBLE = /[^\S ]|\s(?=\s)/g;

/** The places in a text where its excerpts collapse white space, found in one pass over it. */
class Blanks {
  readonly #at: number[] = [];
  readonly #end: number[] = [];

  constructor(text: string) {
    COLLAPSIBLE.lastIndex = 0;
    for (let m = COLLAPSIBLE.exec(text); m; m = COLLAPSIBLE.exec(text)) {
      this.#at.push(m.index);
      // A space counts only with the blank after it.
      this.#end.push(m.index + (m[0] === " " ? 2 : 1));
    }
  }

  within(from: number, to: number): boolean {
    const at = this.#at;
    let low = 0;
    let high = at.length;
    while (low < high) {
      const middle = (low + high) >>> 1;
      if (at[middle]! < from) low = middle + 1;
      else high = middle;
    }
    // Any later place ends past `to` when the first one at or after `from` does.
    return low < at.length && this.#end[low]! <= to;
  }
}

/** Whether a stretch of `text` holds white space to collapse. */
export type BlankTest = (from: number, to: number) => boolean;

/**
 * The blank test for `count` excerpts of `text`: each read in place while they cover little of
 * it; where they cover much, the text's blanks are found once and each excerpt is looked up.
 */
export function blankTest(text: string, count: number): BlankTest {
  if (count * 2 * EXCERPT < text.length / 4) return (from, to) => collapsible(text, from, to);
  const blanks = new Blanks(text);
  return (from, to) => blanks.within(from, to);
}

const cut = (text: string, from: number, to: number, blanks: BlankTest): string =>
  blanks(from, to) ? text.slice(from, to).replace(/\s+/g, " ") : text.slice(from, to);

export function excerptOf(
  text: string,
  start: number,
  end: number,
  blanks: BlankTest = (from, to) => collapsible(text, from, to),
): Excerpt {
  const before = cut(text, Math.max(0, start - EXCERPT), start, blanks);
  const after = cut(text, end, Math.min(text.length, end + EXCERPT), blanks);
  return {
    pre: (start > EXCERPT ? "…" : "") + before,
    match: text.slice(start, end),
    post: after + (end + EXCERPT < text.length ? "…" : ""),
  };
}

interface Segment {
  text: string;
  start: number;
  end: number;
}

/** Segments with format characters removed and runs of white space as one blank. */
function segments(segmenter: Intl.Segmenter, text: string): Segment[] {
  const out: Segment[] = [];
  for (const { segment, index } of segmenter.segment(text)) {
    const clean = segment.replace(FORMAT, "");
    if (!clean) continue;
    const end = index + segment.length;
    const last = out.at(-1);
    if (SPACE.test(clean)) {
      if (last?.text === " ") last.end = end;
      else out.push({ text: " ", start: index, end });
    } else out.push({ text: clean, start: index, end });
  }
  return out;
}

// Collators and segmenters are costly to make and a book's sections share a few locales.
const made = new Map<string, Intl.Collator | Intl.Segmenter>();
function cached<T extends Intl.Collator | Intl.Segmenter>(key: string, make: () => T): T {
  let value = made.get(key) as T | undefined;
  if (!value) {
    value = make();
    if (made.size >= 32) made.clear();
    made.set(key, value);
  }
  return value;
}

function makeCollator(
  locale: string,
  sensitivity: Intl.CollatorOptions["sensitivity"],
  logger?: Pick<Logger, "warn">,
): Intl.Collator {
  try {
    return cached(
      `c ${locale} ${sensitivity}`,
      () => new Intl.Collator(locale, { sensitivity, usage: "search" }),
    );
  } catch {
    logger?.warn(`Invalid locale ${locale}; searching with "en"`);
    return cached(`c en ${sensitivity}`, () => new Intl.Collator("en", { sensitivity, usage: "search" }));
  }
}

function makeSegmenter(locale: string, granularity: "word" | "grapheme"): Intl.Segmenter {
  try {
    return cached(`s ${locale} ${granularity}`, () => new Intl.Segmenter(locale, { granularity }));
  } catch {
    return cached(`s en ${granularity}`, () => new Intl.Segmenter("en", { granularity }));
  }
}

type Span = readonly [number, number];

/** Lower-cased text; where lower-casing changes lengths, with each unit's place in the original. */
function lowerCased(
  text: string,
  lower: (s: string) => string,
): { text: string; starts?: number[]; ends?: number[] } {
  const whole = lower(text);
  if (whole.length === text.length) return { text: whole };
  const parts: string[] = [];
  const starts: number[] = [];
  const ends: number[] = [];
  for (let i = 0; i < text.length;) {
    const char = String.fromCodePoint(text.codePointAt(i)!);
    const low = lower(char);
    for (let k = 0; k < low.length; k++) {
      starts.push(i);
      ends.push(i + char.length);
    }
    parts.push(low);
    i += char.length;
  }
  return { text: parts.join(""), starts, ends };
}

function plainSearch(text: string, query: string, locale: string, variant: boolean): Span[] {
  const lower = (s: string) => {
    try {
      return s.toLocaleLowerCase(locale);
    } catch {
      return s.toLowerCase();
    }
  };
  const haystack = variant ? { text } : lowerCased(text, lower);
  const needle = variant ? query : lower(query);
  const found: Span[] = [];
  if (!needle) return found;
  const { starts, ends } = haystack as { starts?: number[]; ends?: number[] };
  for (let i = haystack.text.indexOf(needle); i >= 0; i = haystack.text.indexOf(needle, i + needle.length)) {
    const end = i + needle.length;
    found.push(starts && ends ? [starts[i]!, ends[end - 1]!] : [i, end]);
  }
  return found;
}

/** Every window of `n` segments over the whole text compared with the query. */
function* collatorScan(
  text: string,
  segmenter: Intl.Segmenter,
  collator: Intl.Collator,
  wanted: string[],
): Generator<readonly [number, number]> {
  const n = wanted.length;
  const joinedQuery = wanted.join("");
  const all = segments(segmenter, text);
  // The first segment decides most windows without joining any; segments repeat (letters, common
  // words), so each distinct one is compared with the query's first segment once.
  const firstMatches = new Map<string, boolean>();
  const matchesFirst = (text: string) => {
    let equal = firstMatches.get(text);
    if (equal === undefined) firstMatches.set(text, (equal = collator.compare(text, wanted[0]!) === 0));
    return equal;
  };
  for (let i = 0; i + n <= all.length; i++) {
    if (!matchesFirst(all[i]!.text)) continue;
    const window =
      n === 1
        ? all[i]!.text
        : all
            .slice(i, i + n)
            .map((s) => s.text)
            .join("");
    if (collator.compare(window, joinedQuery) !== 0) continue;
    yield [all[i]!.start, all[i + n - 1]!.end] as const;
    i += n - 1;
  }
}

const firstCodePoint = (text: string) => String.fromCodePoint(text.codePointAt(0) ?? 0);
const baseLetter = (text: string) => firstCodePoint(text.normalize("NFD"));
const MARK_OR_FORMAT = /^[\p{M}\p{Cf}]/u;

const classOf = (chars: Iterable<string>, negated: boolean) =>
  new RegExp(
    `[${negated ? "^" : ""}${Array.from(chars, (c) => `\\u{${c.codePointAt(0)!.toString(16)}}`).join("")}]`,
    "gu",
  );

/**
 * Where a segment equal to one beginning with `head` may begin. Each distinct character is decided
 * once: one equal to the head, or one whose base letter equals the head's at base strength (a
 * precomposed letter may begin a grapheme that carries further marks); marks and format
 * characters are kept too, as a segment may begin with one after a line end or a control. The
 * characters so chosen are then found by a regular expression, not one by one.
 */
class Candidates {
  readonly #decided = new Map<string, boolean>();
  #unknown = /[^]/gu;
  #chosen: RegExp | null = null;
  readonly #decide: (c: string) => boolean;

  constructor(collator: Intl.Collator, head: string, locale: string) {
    const base = makeCollator(locale, "base");
    const headBase = baseLetter(head);
    this.#decide = (c) =>
      MARK_OR_FORMAT.test(c) ||
      collator.compare(c, head) === 0 ||
      base.compare(baseLetter(c), headBase) === 0;
  }

  #learn(text: string): void {
    this.#unknown.lastIndex = 0;
    const seen = text.match(this.#unknown);
    if (!seen && this.#decided.size) return;
    for (const c of new Set(seen)) this.#decided.set(c, this.#decide(c));
    this.#unknown = classOf(this.#decided.keys(), true);
    const chosen = [...this.#decided].filter(([, yes]) => yes).map(([c]) => c);
    this.#chosen = chosen.length ? classOf(chosen, false) : null;
  }

  /** The places in `text` where a match may begin, in order. */
  in(text: string): number[] {
    this.#learn(text);
    const chosen = this.#chosen;
    const places: number[] = [];
    if (!chosen) return places;
    chosen.lastIndex = 0;
    for (let m = chosen.exec(text); m; m = chosen.exec(text)) places.push(m.index);
    return places;
  }
}

// Before a mark or format character a segment begins only after a control or a line end.
const BREAKS_BEFORE_MARK = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}\p{Cn}]/u;

// The last query's candidates, kept for the book's further sections.
let candidates: { key: string; value: Candidates } | null = null;

// A code unit that is one grapheme on its own and ends any grapheme before it: printable Latin
// below the combining marks, without white space and the soft hyphen (a format character).
// Single blanks between such units are read as they are.
const isSimple = (unit: number) =>
  (unit > 0x20 && unit < 0x7f) || (unit > 0xa0 && unit < 0x300 && unit !== 0xad);
const isAsciiWord = (unit: number) =>
  (unit >= 0x30 && unit <= 0x39) || (unit >= 0x41 && unit <= 0x5a) || (unit >= 0x61 && unit <= 0x7a);

/**
 * The same windows as `collatorScan`, without segmenting the whole text: only where a character
 * may begin a match is the window read, straight from the text when every character in and
 * around it is one grapheme on its own, else segment by segment from the segmenter. Equal
 * windows repeat, so their comparison is remembered.
 */
function* collatorFind(
  text: string,
  segmenter: Intl.Segmenter,
  collator: Intl.Collator,
  wanted: string[],
  granularity: "word" | "grapheme",
  locale: string,
): Generator<readonly [number, number]> {
  const n = wanted.length;
  const joinedQuery = wanted.join("");
  const head = firstGrapheme(wanted[0]!, locale);
  const key = `${locale} ${collator.resolvedOptions().sensitivity} ${head}`;
  if (candidates?.key !== key) candidates = { key, value: new Candidates(collator, head, locale) };
  // Made only when a window has to be read segment by segment.
  let segments: Intl.Segments | null = null;
  const segmented = () => (segments ??= segmenter.segment(text));
  const equal = new Map<string, boolean>();
  const compare = (window: string) => {
    let same = equal.get(window);
    if (same === undefined) {
      same = collator.compare(window, joinedQuery) === 0;
      if (equal.size < 4096) equal.set(window, same);
    }
    return same;
  };
  const graphemes = granularity === "grapheme";
  let from = 0;
  for (const i of candidates.value.in(text)) {
    if (i < from) continue;
    const unit = text.charCodeAt(i);
    // Marks and format characters all lie above the Latin letters, but for the soft hyphen.
    if (i > 0 && (unit >= 0x300 || unit === 0xad) && MARK_OR_FORMAT.test(text[i]!)) {
      if (!BREAKS_BEFORE_MARK.test(text[i - 1]!)) continue;
    }
    if (graphemes && simpleRun(text, i, n)) {
      if (compare(text.slice(i, i + n))) {
        yield [i, i + n] as const;
        from = i + n;
      }
      continue;
    }
    // Between two ASCII letters or digits no word ever begins.
    if (!graphemes && i > 0 && isAsciiWord(text.charCodeAt(i)) && isAsciiWord(text.charCodeAt(i - 1)))
      continue;
    if (segmented().containing(i)?.index !== i) continue;
    const window = windowAt(segmented(), text, i, n);
    if (window && compare(window.text)) {
      yield [window.begin, window.end] as const;
      from = window.end;
    }
  }
}

function simpleRun(text: string, i: number, n: number): boolean {
  if (i + n > text.length) return false;
  if (i > 0 && text.charCodeAt(i - 1) >= 0x300) return false;
  for (let k = i; k < i + n; k++) {
    const unit = text.charCodeAt(k);
    // A lone blank is a segment of its own; beside another blank it would be merged with it.
    if (unit === 32 ? isBlank(text.charCodeAt(k - 1)) || isBlank(text.charCodeAt(k + 1)) : !isSimple(unit))
      return false;
  }
  return i + n === text.length || text.charCodeAt(i + n) < 0x300;
}

/** `n` segments from `start` as `segments` gives them (format characters out, spaces as one). */
function windowAt(
  segmented: Intl.Segments,
  text: string,
  start: number,
  n: number,
): { text: string; begin: number; end: number } | null {
  const parts: string[] = [];
  let pos = start;
  let begin = start;
  let end = start;
  let space = false;
  while (pos < text.length) {
    const segment = segmented.containing(pos)!;
    const segmentEnd = segment.index + segment.segment.length;
    pos = segmentEnd;
    const clean = FORMAT_TEST.test(segment.segment) ? segment.segment.replace(FORMAT, "") : segment.segment;
    if (!clean) continue;
    if (!parts.length) begin = segment.index;
    const blank = SPACE.test(clean);
    // A run of blanks is one segment: it ends where the run ends.
    if (blank && space) {
      end = segmentEnd;
      continue;
    }
    if (parts.length === n) break;
    parts.push(blank ? " " : clean);
    space = blank;
    end = segmentEnd;
  }
  return parts.length === n ? { text: parts.join(""), begin, end } : null;
}

const firstGrapheme = (text: string, locale: string): string =>
  makeSegmenter(locale, "grapheme").segment(text).containing(0)?.segment ?? text;

/** Windows of the query's segments in the text that the collator finds equal to it; `scan` reads every window. */
export function collatorSearch(
  text: string,
  query: string,
  locale: string,
  granularity: "word" | "grapheme",
  sensitivity: Intl.CollatorOptions["sensitivity"],
  logger?: Pick<Logger, "warn">,
  scan = false,
): Span[] {
  const collator = makeCollator(locale, sensitivity, logger);
  const segmenter = makeSegmenter(locale, granularity);
  const wanted = segments(segmenter, query).map((s) => s.text);
  if (!wanted.length) return [];
  // A query that begins with a blank matches at any white space: every window is read.
  if (scan || wanted[0] === " ") return [...collatorScan(text, segmenter, collator, wanted)];
  return [...collatorFind(text, segmenter, collator, wanted, granularity, collator.resolvedOptions().locale)];
}

type Found = { excerpt: Excerpt } & TextSpan;

/** The results of one query in the node texts of a document in `locale`, by their spans. */
function findSpans(query: string, locale: string, options: SearchOptions, strs: string[]): Found[] {
  const text = strs.join("");
  const granularity = options.matchWholeWords ? "word" : "grapheme";
  const sensitivity = sensitivityOf(options.matchCase, options.matchDiacritics);
  const plain =
    typeof Intl.Segmenter !== "function" ||
    (granularity === "grapheme" && (sensitivity === "variant" || sensitivity === "accent"));
  const found = plain
    ? plainSearch(text, query, locale, sensitivity === "variant")
    : collatorSearch(text, query, locale, granularity, sensitivity, options.logger);
  return spansOf(strs, found, text);
}

const withRanges = (found: Found[], makeRange: MakeRange): SearchResult[] =>
  found.map(({ startIndex, startOffset, endIndex, endOffset, excerpt }) => ({
    range: makeRange(startIndex, startOffset, endIndex, endOffset),
    excerpt,
  }));

/** The matcher of one query over the node texts of a document in `locale`. */
export function matchTexts(query: string, locale: string, options: SearchOptions): Matcher<SearchResult> {
  return (strs, makeRange) => withRanges(findSpans(query, locale, options, strs), makeRange);
}

/** A generator function (doc, query) yielding each match's range and excerpt. */
export function searchMatcher(walk: Walk, options: SearchOptions) {
  return function* (doc: Document, query: string): Generator<SearchResult> {
    yield* walk(doc, matchTexts(query, documentLocale(doc, options.defaultLocale), options));
  };
}

/**
 * The matcher factory the view's `search` is given: the query and options in, a matcher out; its
 * `spans` gives the same results by their spans, without a range each.
 */
export const searchMatcherFactory = (
  options: Record<string, unknown> & { defaultLocale?: string },
): SpanMatcher<SearchResult, { excerpt: Excerpt }> => {
  const query = String(options.query ?? "");
  const find = (strs: string[], doc: Document | null) => {
    // The document is the one the view walks: the locale is read from it.
    const locale = doc ? documentLocale(doc, options.defaultLocale) : (options.defaultLocale ?? "en");
    return findSpans(query, locale, options as SearchOptions, strs);
  };
  const matcher: Matcher<SearchResult> = (strs, makeRange) =>
    withRanges(
      find(strs, strs.length ? makeRange(0, 0, 0, 0).startContainer.ownerDocument : null),
      makeRange,
    );
  return Object.assign(matcher, {
    spans: (strs: string[], doc: Document) => find(strs, strs.length ? doc : null),
  });
};
