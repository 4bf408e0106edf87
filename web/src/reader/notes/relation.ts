// How two marked ranges lie to each other, read from their CFI range texts alone (no document):
// the basis of merging and of the selection pop-up's choices.

export type RangeRelation = "equal" | "contains" | "contained" | "overlap" | "disjoint" | "invalid";

interface Point {
  steps: number[];
  offset: number;
}

// Anchors pulled from other devices are outside input: long or deeply indirected texts are refused
// before any work is done on them.
const MAX_RANGE_LENGTH = 16_384;
const MAX_INDIRECTIONS = 8;
const STEP = /^\d+$/;

function parsePoint(text: string): Point | null {
  const colon = text.indexOf(":");
  const path = colon < 0 ? text : text.slice(0, colon);
  if ((path.match(/!/g)?.length ?? 0) > MAX_INDIRECTIONS) return null;
  const steps: number[] = [];
  for (const part of path.split(/[/!]/)) {
    if (part === "") continue;
    if (!STEP.test(part)) return null;
    steps.push(Number(part));
  }
  if (steps.length === 0) return null;
  if (colon < 0) return { steps, offset: 0 };
  const offset = /^\d+/.exec(text.slice(colon + 1));
  if (!offset) return null;
  return { steps, offset: Number(offset[0]) };
}

const joinPart = (base: string, part: string) => (part.startsWith("/") ? base + part : `${base}/${part}`);

/** The two ends of a CFI range text, or null when it is not one. */
export function rangeEnds(cfi: unknown): [Point, Point] | null {
  if (typeof cfi !== "string" || cfi.length > MAX_RANGE_LENGTH) return null;
  const inner = /^epubcfi\((.*)\)$/s.exec(cfi)?.[1];
  if (inner === undefined) return null;
  const bare = inner.replace(/\[[^\]]*\]/g, "");
  if (bare.includes("[") || bare.includes("]")) return null;
  const parts = bare.split(",");
  if (parts.length !== 3) return null;
  const [base, start, end] = parts as [string, string, string];
  const a = parsePoint(joinPart(base, start));
  const b = parsePoint(joinPart(base, end));
  return a && b ? [a, b] : null;
}

function comparePoints(a: Point, b: Point): number {
  const shorter = Math.min(a.steps.length, b.steps.length);
  for (let i = 0; i < shorter; i++) if (a.steps[i] !== b.steps[i]) return a.steps[i]! < b.steps[i]! ? -1 : 1;
  if (a.steps.length !== b.steps.length) return a.steps.length < b.steps.length ? -1 : 1;
  return Math.sign(a.offset - b.offset);
}

// Whether two start paths agree on every step of the shorter one: a mark inside another's
// paragraph "contains"; one reaching in from a sibling branch only "overlaps".
function samePath(a: Point, b: Point): boolean {
  const shorter = Math.min(a.steps.length, b.steps.length);
  for (let i = 0; i < shorter; i++) if (a.steps[i] !== b.steps[i]) return false;
  return true;
}

/** How range A lies to range B. */
export function rangeRelation(a: unknown, b: unknown): RangeRelation {
  const x = rangeEnds(a);
  const y = rangeEnds(b);
  if (!x || !y) return "invalid";
  const [as, ae] = x;
  const [bs, be] = y;
  const starts = comparePoints(as, bs);
  const ends = comparePoints(ae, be);
  if (starts === 0 && ends === 0) return "equal";
  if (starts <= 0 && ends >= 0) return samePath(as, bs) ? "contains" : "overlap";
  if (starts >= 0 && ends <= 0) return samePath(as, bs) ? "contained" : "overlap";
  return comparePoints(ae, bs) > 0 && comparePoints(as, be) < 0 ? "overlap" : "disjoint";
}
