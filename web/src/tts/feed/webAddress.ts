// Web addresses in running text, found by a scanner that looks at each character a bounded number
// of times: a long line of dots, "www." and digits cannot make it slow, as a backtracking pattern
// would. An address is an "http"/"https" scheme (ASCII or full-width colon and slashes) followed by
// a host name or a dotted IPv4 address, or a bare host name (with or without "www."); then an
// optional port and an optional path that runs to the first blank or stop character.
import { ScanPattern } from "./scanPattern";

const HOST_CHAR_WIDE = /[\p{L}\p{N}]/u;
/** Letters, digits, "." and "-" (ASCII without a pattern). */
const isHostChar = (ch: string) => {
  const code = ch.charCodeAt(0);
  if (code < 128)
    return (
      (code >= 97 && code <= 122) ||
      (code >= 65 && code <= 90) ||
      (code >= 48 && code <= 57) ||
      code === 46 ||
      code === 45
    );
  return HOST_CHAR_WIDE.test(ch);
};
const LABEL_CHAR = /[\p{L}\p{N}]/u;
const LETTERS = /^\p{L}{2,63}$/u;
const SCHEME_BEFORE = /https?[:：](?:\/\/|／／)$/iu;
const IPV4 = /\d{1,3}(?:\.\d{1,3}){3}(?!\d)/y;
const PORT = /[:：]\d{1,5}(?!\d)/y;
const PATH_START = new Set(["/", "／", "?", "#", "？", "＃"]);
const PATH_STOP = /[\s<>"'，。！；]/u;

const isLabel = (label: string) =>
  label.length >= 1 &&
  label.length <= 63 &&
  LABEL_CHAR.test(label[0]!) &&
  LABEL_CHAR.test(label[label.length - 1]!);

/** The end of an optional port and path that follow an address ending at `end`. */
function extend(text: string, end: number): number {
  PORT.lastIndex = end;
  if (PORT.test(text)) end = PORT.lastIndex;
  if (end < text.length && PATH_START.has(text[end]!)) {
    end++;
    while (end < text.length && !PATH_STOP.test(text[end]!)) end++;
  }
  return end;
}

/** The matches in one run of host characters [start, end), appended to `out`. */
function scanRun(text: string, start: number, end: number, out: [number, number][], max: number): void {
  const schemeAt = (() => {
    const m = SCHEME_BEFORE.exec(text.slice(Math.max(0, start - 9), start));
    return m ? start - m[0].length : -1;
  })();
  if (schemeAt >= 0) {
    IPV4.lastIndex = start;
    if (IPV4.test(text) && IPV4.lastIndex <= end && text[IPV4.lastIndex] !== ".") {
      const stop = IPV4.lastIndex;
      out.push([schemeAt, stop === end ? extend(text, stop) : stop]);
      if (stop < end && out.length < max) scanRun(text, stop, end, out, max);
      return;
    }
  }
  // Labels of the run, each as [from, to).
  let streakStart = -1;
  let lastTld = -1;
  let from = start;
  const close = () => {
    if (streakStart >= 0 && lastTld >= 0) {
      const matchStart = streakStart === start && schemeAt >= 0 ? schemeAt : streakStart;
      out.push([matchStart, lastTld === end ? extend(text, lastTld) : lastTld]);
    }
    streakStart = -1;
    lastTld = -1;
  };
  for (let i = start; i <= end; i++) {
    if (i < end && text[i] !== ".") continue;
    const label = text.slice(from, i);
    if (streakStart >= 0 && isLabel(label)) {
      if (LETTERS.test(label)) lastTld = i;
    } else {
      close();
      if (out.length >= max) return;
      // An address may begin inside a label of the run: after leading hyphens, or within its
      // last 63 characters.
      let skip = 0;
      while (skip < label.length && label[skip] === "-") skip++;
      if (label.length - skip > 63) skip = label.length - 63;
      while (skip < label.length && label[skip] === "-") skip++;
      if (isLabel(label.slice(skip))) streakStart = from + skip;
    }
    from = i + 1;
  }
  close();
}

/** Every web address in `text` as [start, end), in order. */
export function findWebAddresses(text: string, from = 0, max = Infinity): [number, number][] {
  const out: [number, number][] = [];
  let i = from;
  const n = text.length;
  while (i < n && out.length < max) {
    if (!isHostChar(text[i]!)) {
      i++;
      continue;
    }
    let j = i;
    while (j < n && isHostChar(text[j]!)) j++;
    const before = out.length;
    scanRun(text, i, j, out, max);
    i = out.length > before ? Math.max(j, out[out.length - 1]![1]) : j;
  }
  return out;
}

/** The web-address pattern as a regular expression object whose matching is the scanner above. */
export const webAddressPattern = () =>
  new ScanPattern(
    "(?:https?[:：](?:\\/\\/|／／))?(?:[\\p{L}\\p{N}-]+\\.)+\\p{L}{2,63}(?:[:：]\\d{1,5})?(?:[\\/／?#？＃][^\\s<>\"'，。！；]*)?",
    (text, from) => findWebAddresses(text, from, 1)[0],
  );
