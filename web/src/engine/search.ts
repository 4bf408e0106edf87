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

/** Where each text begins in the joined texts, and their length. */
function startsOf(strs: string[]): { starts: number[]; length: number } {
  const starts: number[] = new Array(strs.length);
  let length = 0;
  for (let k = 0; k < strs.length; k++) {
    starts[k] = length;
    length += strs[k]!.length;
  }
  return { starts, length };
}

/** A stretch of the joined texts, from `from` to `to`. */
type Slice = (from: number, to: number) => string;

/**
 * The spans of matches (in order) in the joined texts, as (text index, offset) pairs: a start at a
 * text's end is the next text's start, an end at a text's start the previous text's end. Each
 * search goes on from the text the last one found.
 */
function spansOf(
  strs: string[],
  starts: number[],
  found: Span[],
  slice: Slice,
  length: number,
  blanks: BlankTest,
): Found[] {
  const last = strs.length - 1;
  let at = 0;
  const out: Found[] = [];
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
      excerpt: excerptIn(slice, length, start, end, blanks),
    });
  }
  return out;
}

/** `strs.join("").slice(from, to)`, cut from the texts that hold the stretch. */
function textsSlice(strs: string[], starts: number[]): Slice {
  return (from, to) => {
    if (from >= to) return "";
    // The last text that begins at or before `from`.
    let low = 0;
    let high = starts.length - 1;
    while (low < high) {
      const middle = (low + high + 1) >>> 1;
      if (starts[middle]! <= from) low = middle;
      else high = middle - 1;
    }
    let out = strs[low]!.slice(from - starts[low]!, to - starts[low]!);
    for (let k = low + 1; k < strs.length && starts[k]! < to; k++) out += strs[k]!.slice(0, to - starts[k]!);
    return out;
  };
}

/**
 * Whether `query` stands in the joined texts from offset `at` of text `k` on, running on into the
 * texts after it.
 */
function runsOn(strs: string[], k: number, at: number, query: string): boolean {
  let matched = 0;
  for (let t = k, from = at; t < strs.length; t++, from = 0) {
    const text = strs[t]!;
    const count = Math.min(text.length - from, query.length - matched);
    for (let c = 0; c < count; c++)
      if (text.charCodeAt(from + c) !== query.charCodeAt(matched + c)) return false;
    matched += count;
    if (matched === query.length) return true;
  }
  return false;
}

/**
 * The matches of `query` that `strs.join("").indexOf` finds one after another, found in the texts
 * themselves: each text is searched alone, and a match running on into the next texts is tried
 * only where the query's first unit stands among a text's last units.
 */
function textsSearch(strs: string[], starts: number[], query: string): Span[] {
  const n = query.length;
  const found: Span[] = [];
  if (!n) return found;
  const first = query[0]!;
  // Where the next match may begin: matches do not overlap.
  let resume = 0;
  for (let k = 0; k < strs.length; k++) {
    const text = strs[k]!;
    const base = starts[k]!;
    if (base + text.length <= resume) continue;
    let from = Math.max(0, resume - base);
    for (let i = text.indexOf(query, from); i >= 0; i = text.indexOf(query, i + n)) {
      found.push([base + i, base + i + n]);
      from = i + n;
    }
    for (
      let p = text.indexOf(first, Math.max(from, text.length - n + 1));
      p >= 0;
      p = text.indexOf(first, p + 1)
    )
      if (runsOn(strs, k, p, query)) {
        found.push([base + p, base + p + n]);
        from = p + n;
        break;
      }
    resume = base + from;
  }
  return found;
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

// A blank but a space, or a blank before another: where an excerpt's white space is collapsed.
const COLLAPSIBLE = /[^\S ]|\s(?=\s)/g;
const HAS_COLLAPSIBLE = /[^\S ]|\s(?=\s)/;
const holdsCollapsible: BlankTest = (_from, _to, stretch) => HAS_COLLAPSIBLE.test(stretch);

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

/** Whether the stretch of `text` from `from` to `to` (given as `stretch`) holds white space to collapse. */
export type BlankTest = (from: number, to: number, stretch: string) => boolean;

// Whether `count` excerpts cover little of a text of `length` units.
const fewExcerpts = (count: number, length: number) => count * 2 * EXCERPT < length / 4;

/**
 * The blank test for `count` excerpts of `text`: each stretch tested by itself while they cover
 * little of it; where they cover much, the text's blanks are found once and each is looked up.
 */
export function blankTest(text: string, count: number): BlankTest {
  if (fewExcerpts(count, text.length)) return holdsCollapsible;
  const blanks = new Blanks(text);
  return (from, to) => blanks.within(from, to);
}

const cut = (slice: Slice, from: number, to: number, blanks: BlankTest): string => {
  const stretch = slice(from, to);
  return blanks(from, to, stretch) ? stretch.replace(/\s+/g, " ") : stretch;
};

/** The excerpt of a match from `start` to `end` in joined texts of `length` units. */
function excerptIn(slice: Slice, length: number, start: number, end: number, blanks: BlankTest): Excerpt {
  return {
    pre: (start > EXCERPT ? "…" : "") + cut(slice, Math.max(0, start - EXCERPT), start, blanks),
    match: slice(start, end),
    post: cut(slice, end, Math.min(length, end + EXCERPT), blanks) + (end + EXCERPT < length ? "…" : ""),
  };
}

export function excerptOf(
  text: string,
  start: number,
  end: number,
  blanks: BlankTest = holdsCollapsible,
): Excerpt {
  return excerptIn((from, to) => text.slice(from, to), text.length, start, end, blanks);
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

/** The matches of the lower-cased query in the lower-cased text. */
function lowerCasedSearch(text: string, query: string, locale: string): Span[] {
  const lower = (s: string) => {
    try {
      return s.toLocaleLowerCase(locale);
    } catch {
      return s.toLowerCase();
    }
  };
  const haystack = lowerCased(text, lower);
  const needle = lower(query);
  const found: Span[] = [];
  if (!needle) return found;
  const { starts, ends } = haystack;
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
  const granularity = options.matchWholeWords ? "word" : "grapheme";
  const sensitivity = sensitivityOf(options.matchCase, options.matchDiacritics);
  const plain =
    typeof Intl.Segmenter !== "function" ||
    (granularity === "grapheme" && (sensitivity === "variant" || sensitivity === "accent"));
  const { starts, length } = startsOf(strs);
  if (plain && sensitivity === "variant") {
    // Matched as they stand: the texts need no joining while the excerpts cover little of them.
    const found = textsSearch(strs, starts, query);
    if (fewExcerpts(found.length, length))
      return spansOf(strs, starts, found, textsSlice(strs, starts), length, holdsCollapsible);
    return joinedSpans(strs, starts, found, strs.join(""));
  }
  const text = strs.join("");
  const found = plain
    ? lowerCasedSearch(text, query, locale)
    : collatorSearch(text, query, locale, granularity, sensitivity, options.logger);
  return joinedSpans(strs, starts, found, text);
}

const joinedSpans = (strs: string[], starts: number[], found: Span[], text: string): Found[] =>
  spansOf(
    strs,
    starts,
    found,
    (from, to) => text.slice(from, to),
    text.length,
    blankTest(text, found.length),
  );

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
