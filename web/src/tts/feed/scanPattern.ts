// Regular-expression objects whose matching is done by a hand-written scanner, for code that takes
// a pattern (the engine's read-aloud rules): `exec` runs the scanner, and with it `replace`,
// `match`, `matchAll`, `split` and `test`, so that none of them can backtrack. The source is an
// equivalent description, kept for display.

/** The first match at or after `from` as [start, end). */
export type Finder = (text: string, from: number) => [number, number] | undefined;

export class ScanPattern extends RegExp {
  readonly finder: Finder;

  constructor(source: string | ScanPattern, finderOrFlags?: Finder | string) {
    super(typeof source === "string" ? source : source.source, "giu");
    this.finder =
      typeof finderOrFlags === "function"
        ? finderOrFlags
        : source instanceof ScanPattern
          ? source.finder
          : () => undefined;
  }

  override exec(input: string): RegExpExecArray | null {
    const text = String(input);
    const from = this.lastIndex;
    const found = from <= text.length ? this.finder(text, from) : undefined;
    if (!found) {
      this.lastIndex = 0;
      return null;
    }
    const [start, end] = found;
    const result = [text.slice(start, end)] as unknown as RegExpExecArray;
    result.index = start;
    result.input = text;
    this.lastIndex = end === start ? end + 1 : end;
    return result;
  }
}

/**
 * A finder of `open` … `close` pieces without the closer inside (up to the first closer) or,
 * with `noOpenInside`, without the opener inside (up to the last closer before the next opener):
 * the leftmost opener that has such a closer wins, as the equivalent pattern would pick it.
 */
export function pairFinder(pairs: { open: string; close: string; noOpenInside: boolean }[]): Finder {
  // For each pair, the next closer and the next opener at or after each position, worked out once
  // per text (from the right end), so that finding every match stays linear.
  let seen: string | null = null;
  let next: { closeAt: Int32Array; openAt: Int32Array; closeBefore: Int32Array }[] = [];
  return (text, from) => {
    if (text !== seen) {
      seen = text;
      next = pairs.map(({ open, close }) => {
        const closeAt = new Int32Array(text.length + 1).fill(-1);
        const openAt = new Int32Array(text.length + 1).fill(-1);
        for (let i = text.length - 1; i >= 0; i--) {
          closeAt[i] = text[i] === close ? i : closeAt[i + 1]!;
          openAt[i] = text[i] === open ? i : openAt[i + 1]!;
        }
        const closeBefore = new Int32Array(text.length + 1).fill(-1);
        for (let i = 1; i <= text.length; i++)
          closeBefore[i] = text[i - 1] === close ? i - 1 : closeBefore[i - 1]!;
        return { closeAt, openAt, closeBefore };
      });
    }
    for (let i = from; i < text.length; i++) {
      for (let k = 0; k < pairs.length; k++) {
        const pair = pairs[k]!;
        if (text[i] !== pair.open) continue;
        const { closeAt, openAt, closeBefore } = next[k]!;
        let close = closeAt[i + 1]!;
        if (pair.noOpenInside) {
          // As `open [^open]* close` matches: the last closer before the next opener.
          const nextOpen = openAt[i + 1]!;
          close = closeBefore[nextOpen >= 0 ? nextOpen : text.length]!;
          if (close <= i) continue;
        }
        if (close < 0) continue;
        return [i, close + 1];
      }
    }
    return undefined;
  };
}

/** Every match of a finder in a text, in order. */
export function findAll(finder: Finder, text: string): [number, number][] {
  const out: [number, number][] = [];
  for (let from = 0; from <= text.length;) {
    const found = finder(text, from);
    if (!found) break;
    out.push(found);
    from = found[1] > found[0] ? found[1] : found[1] + 1;
  }
  return out;
}
