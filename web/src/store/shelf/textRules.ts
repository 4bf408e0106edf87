// Text rules of the library's dialogs: units of the text dialog and of names, the paste cleaner,
// the file name taken from a text's first line, and the checks of category names.

const HAN = /\p{Script=Han}/u;

/** Units of the text dialog: a Han character counts 2, anything else 1. */
export function textUnits(text: string): number {
  let units = 0;
  for (const char of text) units += HAN.test(char) ? 2 : 1;
  return units;
}

/** The text cut so that its `textUnits` stay within the limit. */
export function cutToUnits(text: string, limit: number): { text: string; cut: boolean } {
  let units = 0;
  let end = 0;
  for (const char of text) {
    const next = units + (HAN.test(char) ? 2 : 1);
    if (next > limit) return { text: text.slice(0, end), cut: true };
    units = next;
    end += char.length;
  }
  return { text, cut: false };
}

export const TEXT_LIMIT = 200_000;
export const NAME_LIMIT = 20;

/** Units of a name: a Han character 1, anything else 0.5. */
export function nameUnits(text: string): number {
  let units = 0;
  for (const char of text) units += HAN.test(char) ? 1 : 0.5;
  return units;
}

/** The name cut so that its `nameUnits` stay within the limit. */
export function cutName(text: string, limit = NAME_LIMIT): string {
  let units = 0;
  let out = "";
  for (const char of text) {
    units += HAN.test(char) ? 1 : 0.5;
    if (units > limit) break;
    out += char;
  }
  return out;
}

const CLEAN_STEPS: readonly [RegExp, string][] = [
  [/\r\n?/g, "\n"],
  [/\u00a0/g, " "],
  [/[\u200b-\u200d\u2060\ufeff]/g, ""],
  // Fenced-code markers.
  [/^[ \t]*(```|~~~).*$/gm, ""],
  // Rules and table separator lines.
  [/^[ \t]*([-*_])([ \t]*\1){2,}[ \t]*$/gm, ""],
  [/^[ \t]*\|?[ \t]*:?-{2,}:?[ \t]*(\|[ \t]*:?-{2,}:?[ \t]*)*\|?[ \t]*$/gm, ""],
  // Reference-link definitions.
  [/^[ \t]*\[[^\]\n]+\]:[ \t]*\S+.*$/gm, ""],
  // Heading, quote marks, task boxes, bullets and numbers.
  [/^[ \t]{0,3}#{1,6}[ \t]+/gm, ""],
  [/^[ \t]*(>[ \t]?)+/gm, ""],
  [/^([ \t]*)(?:[-*+]|\d+[.)])[ \t]+\[[ xX]\][ \t]+/gm, "$1"],
  [/^([ \t]*)(?:[-*+]|\d+[.)])[ \t]+/gm, "$1"],
  // Images and links to their text, autolinks to their address.
  [/!\[([^\]\n]*)\]\([^)\n]*\)/g, "$1"],
  [/\[([^\]\n]+)\]\([^)\n]*\)/g, "$1"],
  [/\[([^\]\n]+)\]\[[^\]\n]*\]/g, "$1"],
  [/<((?:https?|ftp|mailto):[^>\s]+)>/gi, "$1"],
  // HTML tags.
  [/<\/?[a-zA-Z][^>]*>/g, ""],
  // Table rows' bars.
  [/^[ \t]*\|[ \t]*(.*?)[ \t]*\|[ \t]*$/gm, "$1"],
  [/[ \t]*\|[ \t]*/g, " "],
  // Inline code and emphasis marks.
  [/`+([^`\n]*)`+/g, "$1"],
  [/(\*\*|__)(.+?)\1/g, "$2"],
  [/(\*|_)(\S(?:.*?\S)?)\1/g, "$2"],
  [/~~(.+?)~~/g, "$1"],
];

/**
 * Pasted text reduced to plain text: Markdown and HTML marks go, their words stay. The result is
 * only ever put into the text area as text.
 */
export function cleanPastedText(text: string): string {
  let out = text;
  for (const [pattern, replacement] of CLEAN_STEPS) out = out.replace(pattern, replacement);
  return out;
}

const FORBIDDEN = /[<>:"/\\|?*]/g;
const LETTER = "(?:(?!\\p{Script=Han})\\p{L})";
const WORD = new RegExp(`^${LETTER}+(?:['’-]${LETTER}+)*`, "u");

/** The file name for saved text: from the first non-empty line, at most 20 name units. */
export function titleFromText(text: string, fallback: string): string {
  const line = text.split("\n").find((candidate) => candidate.trim() !== "") ?? "";
  let rest = line.trim();
  let taken = "";
  let units = 0;
  while (rest && units < NAME_LIMIT) {
    const word = WORD.exec(rest);
    const piece = word ? word[0] : [...rest][0]!;
    const pieceUnits = nameUnits(piece);
    if (units + pieceUnits > NAME_LIMIT && (units >= NAME_LIMIT || piece.length === 1)) break;
    taken += piece;
    units += pieceUnits;
    rest = rest.slice(piece.length);
  }
  const name = taken.replace(FORBIDDEN, "").replace(/[.\s]+$/, "");
  return `${name || fallback}.txt`;
}

export const GROUP_NAME_LIMIT = 50;

export type GroupNameCheck = { ok: true; name: string } | { ok: false; error: "empty" | "exists" | "long" };

/** A category name: trimmed, not empty, at most 50 characters, unlike every other category's. */
export function checkGroupName(input: string, otherNames: readonly string[]): GroupNameCheck {
  const name = input.trim();
  if (!name) return { ok: false, error: "empty" };
  if ([...name].length > GROUP_NAME_LIMIT) return { ok: false, error: "long" };
  if (otherNames.some((other) => other.trim() === name)) return { ok: false, error: "exists" };
  return { ok: true, name };
}
