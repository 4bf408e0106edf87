// The in-book search matcher. A plain substring search where a locale-aware comparison cannot
// differ from one (no segmenter, or graphemes compared with case or diacritics significant);
// otherwise a window of as many segments as the query slides over the text and a collator of the
// chosen sensitivity compares the two.
import type { MakeRange, Matcher } from "./text";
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
const SPACE = /^\s+$/u;

export const sensitivityOf = (
  matchCase = false,
  matchDiacritics = false,
): Intl.CollatorOptions["sensitivity"] =>
  matchCase && matchDiacritics ? "variant" : matchDiacritics ? "accent" : matchCase ? "case" : "base";

export function documentLocale(doc: Document, defaultLocale?: string): string {
  return doc.body?.lang || doc.documentElement?.lang || defaultLocale || "en";
}

/** Finds (text index, offset) for offsets into the joined texts. */
function offsetMapper(strs: string[]) {
  const starts: number[] = [];
  let total = 0;
  for (const s of strs) {
    starts.push(total);
    total += s.length;
  }
  const find = (offset: number, isEnd: boolean): [number, number] => {
    let lo = 0;
    let hi = strs.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (isEnd ? starts[mid]! < offset : starts[mid]! <= offset) lo = mid;
      else hi = mid - 1;
    }
    return [lo, offset - starts[lo]!];
  };
  return (start: number, end: number, makeRange: MakeRange) => {
    const [si, so] = find(start, false);
    const [ei, eo] = find(end, true);
    return makeRange(si, so, ei, eo);
  };
}

const collapse = (text: string) => text.replace(/\s+/g, " ");

export function excerptOf(text: string, start: number, end: number): Excerpt {
  const before = collapse(text.slice(Math.max(0, start - EXCERPT), start));
  const after = collapse(text.slice(end, end + EXCERPT));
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

function makeCollator(
  locale: string,
  sensitivity: Intl.CollatorOptions["sensitivity"],
  logger?: Pick<Logger, "warn">,
) {
  try {
    return new Intl.Collator(locale, { sensitivity, usage: "search" });
  } catch {
    logger?.warn(`Invalid locale ${locale}; searching with "en"`);
    return new Intl.Collator("en", { sensitivity, usage: "search" });
  }
}

function* plainSearch(text: string, query: string, locale: string, variant: boolean) {
  const lower = (s: string) => {
    try {
      return s.toLocaleLowerCase(locale);
    } catch {
      return s.toLowerCase();
    }
  };
  const haystack = variant ? text : lower(text);
  const needle = variant ? query : lower(query);
  if (!needle) return;
  for (let i = haystack.indexOf(needle); i >= 0; i = haystack.indexOf(needle, i + needle.length))
    yield [i, i + needle.length] as const;
}

function* collatorSearch(
  text: string,
  query: string,
  locale: string,
  granularity: "word" | "grapheme",
  sensitivity: Intl.CollatorOptions["sensitivity"],
  logger?: Pick<Logger, "warn">,
) {
  const collator = makeCollator(locale, sensitivity, logger);
  let segmenter: Intl.Segmenter;
  try {
    segmenter = new Intl.Segmenter(locale, { granularity });
  } catch {
    segmenter = new Intl.Segmenter("en", { granularity });
  }
  const wanted = segments(segmenter, query).map((s) => s.text);
  const n = wanted.length;
  if (!n) return;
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

/** The matcher of one query over the node texts of a document in `locale`. */
export function matchTexts(query: string, locale: string, options: SearchOptions): Matcher<SearchResult> {
  return function* (strs, makeRange) {
    const text = strs.join("");
    const granularity = options.matchWholeWords ? "word" : "grapheme";
    const sensitivity = sensitivityOf(options.matchCase, options.matchDiacritics);
    const plain =
      typeof Intl.Segmenter !== "function" ||
      (granularity === "grapheme" && (sensitivity === "variant" || sensitivity === "accent"));
    const rangeOf = offsetMapper(strs);
    const found = plain
      ? plainSearch(text, query, locale, sensitivity === "variant")
      : collatorSearch(text, query, locale, granularity, sensitivity, options.logger);
    for (const [start, end] of found)
      yield { range: rangeOf(start, end, makeRange), excerpt: excerptOf(text, start, end) };
  };
}

/** A generator function (doc, query) yielding each match's range and excerpt. */
export function searchMatcher(walk: Walk, options: SearchOptions) {
  return function* (doc: Document, query: string): Generator<SearchResult> {
    yield* walk(doc, matchTexts(query, documentLocale(doc, options.defaultLocale), options));
  };
}

/** The matcher factory the view's `search` is given: the query and options in, a matcher out. */
export const searchMatcherFactory = (
  options: Record<string, unknown> & { defaultLocale?: string },
): Matcher<SearchResult> => {
  const query = String(options.query ?? "");
  return (strs, makeRange) => {
    // The document is the one the view walks: the locale is read from it.
    const doc = strs.length ? makeRange(0, 0, 0, 0).startContainer.ownerDocument : null;
    const locale = doc ? documentLocale(doc, options.defaultLocale) : (options.defaultLocale ?? "en");
    return matchTexts(query, locale, options as SearchOptions)(strs, makeRange);
  };
};
