// A streaming answer grows by a few characters at a time. Turning all of its Markdown into sanitised
// HTML on every frame costs the whole answer each time, so the text is cut into its top-level
// Markdown blocks: every block but the last is finished (text appended later cannot change it) and
// keeps its sanitised HTML; only the last, open block is rendered again as the text grows.
//
// The open block is most often a paragraph of one line that grows at its end, for thousands of
// characters at times. Such a line is rendered in pieces (see GrowingLine): only the text after its
// last settled piece is rendered again.
import { marked, type MarkedOptions, type Token, type Tokens } from "marked";
import { renderAnswerHtml, sanitizeAnswerFragment } from "./sanitize";

const OPTIONS: MarkedOptions = { ...marked.getDefaults(), gfm: true, breaks: true };

// A link reference definition anywhere in the answer changes links in other blocks: such an
// answer is rendered as one block.
const LINK_DEFINITION = /^ {0,3}\[[^\]\n]+\]:/m;

interface Split {
  blocks: string[];
  /** The first token of the last block is a paragraph. */
  lastIsParagraph: boolean;
}

function split(markdown: string): Split {
  if (markdown === "") return { blocks: [], lastIsParagraph: false };
  if (!splittable(markdown)) return { blocks: [markdown], lastIsParagraph: false };
  const blocks: string[] = [];
  let lastIsParagraph = false;
  const joinsLast = (type: string) =>
    blocks.length > 0 && (type === "space" || blocks[blocks.length - 1]!.trim() === "");
  let offset = 0;
  // Only the blocks are needed here: their inline content is read when each block is rendered.
  for (const token of new marked.Lexer(OPTIONS).blockTokens(markdown)) {
    const text = markdown.startsWith(token.raw, offset) ? token.raw : markdown.slice(offset);
    if (joinsLast(token.type)) {
      blocks[blocks.length - 1] += text;
      if (token.type !== "space") lastIsParagraph = false;
    } else {
      blocks.push(text);
      lastIsParagraph = token.type === "paragraph" && text === token.raw;
    }
    offset += text.length;
    if (offset === markdown.length) break;
  }
  if (offset < markdown.length) {
    blocks.push(markdown.slice(offset));
    lastIsParagraph = false;
  }
  return { blocks, lastIsParagraph };
}

/** The top-level blocks of `markdown` (blank lines stay with the block before them). Where the
 *  lexer's token text stops matching the text (it trims a list's end), the rest is one block. */
export function splitBlocks(markdown: string): string[] {
  return split(markdown).blocks;
}

const splittable = (markdown: string) => !markdown.includes("\r") && !LINK_DEFINITION.test(markdown);

// A paragraph of one line stays one when text without a line end is added to it, once its start
// has settled what it is: it does not start with a blank, "<" (HTML) or "[" (a definition), its
// first word is followed by a blank (a list's number or a heading's marks stand alone) and it holds
// a character a thematic break cannot.
const STABLE_LINE = /^[^\s<[]\S*[ \t]/;
const BREAK_ONLY = /^[-*_ \t]*$/;

/** `block` (a paragraph as the lexer found it) less its line ends is a line that stays one
 *  paragraph as it grows. */
export function isStableLine(block: string): boolean {
  const line = block.replace(/\n+$/, "");
  return !line.includes("\n") && STABLE_LINE.test(line) && !BREAK_ONLY.test(line);
}

/**
 * Follows one growing text: blocks already finished are kept and only the text after them is cut
 * again. When the text no longer starts with the finished blocks (an earlier part was rewritten),
 * everything is cut again. While the open block is a stable line and the text only lengthens that
 * line, it is not cut again at all.
 */
export class BlockSplitter {
  private done: string[] = [];
  private doneText = "";
  private open = "";
  private extendable = false;
  /** The open block is a stable line (less its line ends it renders as one paragraph). */
  openIsLine = false;

  split(markdown: string): string[] {
    if (!splittable(markdown) || !markdown.startsWith(this.doneText)) {
      this.done = [];
      this.doneText = "";
      this.extendable = false;
    }
    const rest = markdown.slice(this.doneText.length);
    if (this.extendable && rest.startsWith(this.open) && !/\n/.test(rest.slice(this.open.length))) {
      this.open = rest;
      return [...this.done, rest];
    }
    const { blocks, lastIsParagraph } = split(rest);
    for (const block of blocks.slice(0, -1)) {
      this.done.push(block);
      this.doneText += block;
    }
    this.open = blocks[blocks.length - 1] ?? "";
    this.openIsLine = lastIsParagraph && isStableLine(this.open);
    this.extendable = this.openIsLine && !this.open.endsWith("\n");
    return [...this.done, ...blocks.slice(-1)];
  }
}

// Rendered blocks by their text, the most recently used last.
const rendered = new Map<string, string>();
const KEPT_BLOCKS = 400;

/** A block's sanitised HTML, rendered once while it stays among the recently used. */
export function blockHtml(block: string): string {
  let html = rendered.get(block);
  if (html === undefined) html = renderAnswerHtml(block);
  else rendered.delete(block);
  rendered.set(block, html);
  if (rendered.size > KEPT_BLOCKS) rendered.delete(rendered.keys().next().value!);
  return html;
}

/** One piece of a line: text shown as it is, or the nodes of its sanitised HTML (shown once). */
export type LinePiece = { text: string } | { nodes: DocumentFragment };

// Text with none of the characters inline Markdown or HTML give a meaning to renders as itself.
// eslint-disable-next-line no-control-regex -- control characters are left to the renderer
const PLAIN = /^[^\\`*_~[\]<>!&:@\u0000-\u0008\u000b-\u001f\u007f]*$/;
const WEB_ADDRESS_START = /www\./i;
const isPlain = (text: string) => PLAIN.test(text) && !WEB_ADDRESS_START.test(text);

// Inside a piece that later text cannot change, no delimiter is left unmatched (it shows as text)
// and raw HTML is only these elements, each closed in the same piece.
const UNMATCHED = /[\\`*_~[\]<]/;
const PIECE_TAGS = new Set(["span", "br", "strong", "em", "del", "sup", "sub"]);
const VOID_TAGS = new Set(["br"]);
const TAG = /^<(\/?)([a-z][a-z0-9]*)(?:\s[^<>]*?)?(\/?)>$/i;

function htmlTags(tokens: Token[], into: string[]): string[] {
  for (const token of tokens) {
    if (token.type === "html") into.push(token.raw);
    const inner = (token as Tokens.Generic).tokens;
    if (inner) htmlTags(inner, into);
  }
  return into;
}

/** The raw HTML of `tokens` closes every element it opens, in order, with only allowed ones. */
function balanced(tokens: Token[]): boolean {
  const open: string[] = [];
  for (const raw of htmlTags(tokens, [])) {
    const tag = TAG.exec(raw.trim());
    const name = tag?.[2]!.toLowerCase();
    if (!tag || !name || !PIECE_TAGS.has(name)) return false;
    if (VOID_TAGS.has(name)) continue;
    if (tag[3]) return false;
    if (!tag[1]) open.push(name);
    else if (open.pop() !== name) return false;
  }
  return open.length === 0;
}

const closed = (tokens: Token[]) =>
  balanced(tokens) && tokens.every((token) => token.type !== "text" || !UNMATCHED.test(token.raw));

function inlineNodes(tokens: Token[]): DocumentFragment {
  return sanitizeAnswerFragment(marked.Parser.parseInline(tokens, OPTIONS));
}

/** The last place `text` may be cut: after a blank and before a character that is not one. */
function lastCut(text: string): number {
  for (let at = text.length - 1; at > 0; at -= 1)
    if (text[at - 1] === " " && text[at] !== " " && text[at] !== "\t") return at;
  return -1;
}

/**
 * A stable line (one paragraph) rendered in pieces as it grows. A piece ends after a blank; it is
 * settled when nothing in it is left open (no unmatched delimiter, its raw HTML closed), as
 * nothing after it can then change how it renders; its HTML is kept. Only the text after the
 * settled pieces is rendered again, as plain text when it holds nothing Markdown or HTML would
 * read. The pieces joined render as the whole line would.
 */
export class GrowingLine {
  private settledText = "";
  /** The settled pieces, in order. */
  readonly pieces: LinePiece[] = [];
  /** Counts restarts: pieces shown before a restart are no longer among `pieces`. */
  generation = 0;

  /** The piece after the settled ones for `line`, or null when it cannot be shown in pieces. */
  update(line: string): LinePiece | null {
    if (!line.startsWith(this.settledText)) {
      this.settledText = "";
      this.pieces.length = 0;
      this.generation += 1;
    }
    let tail = line.slice(this.settledText.length);
    const cut = lastCut(tail);
    if (cut > 0) {
      const segment = tail.slice(0, cut);
      const piece = this.settle(segment);
      if (piece) {
        this.pieces.push(piece);
        this.settledText += segment;
        tail = tail.slice(cut);
      }
    }
    if (isPlain(tail)) return { text: tail };
    const tokens = marked.Lexer.lexInline(tail, OPTIONS);
    return balanced(tokens) ? { nodes: inlineNodes(tokens) } : null;
  }

  private settle(segment: string): LinePiece | null {
    if (isPlain(segment)) return { text: segment };
    const tokens = marked.Lexer.lexInline(segment, OPTIONS);
    return closed(tokens) ? { nodes: inlineNodes(tokens) } : null;
  }
}
