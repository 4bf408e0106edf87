// A streaming answer grows by a few characters at a time. Turning all of its Markdown into sanitised
// HTML on every frame costs the whole answer each time, so the text is cut into its top-level
// Markdown blocks: every block but the last is finished (text appended later cannot change it) and
// keeps its sanitised HTML; only the last, open block is rendered again as the text grows.
import { marked } from "marked";
import { renderAnswerHtml } from "./sanitize";

// A link reference definition anywhere in the answer changes links in other blocks: such an
// answer is rendered as one block.
const LINK_DEFINITION = /^ {0,3}\[[^\]\n]+\]:/m;

/** The top-level blocks of `markdown` (blank lines stay with the block before them). Where the
 *  lexer's token text stops matching the text (it trims a list's end), the rest is one block. */
export function splitBlocks(markdown: string): string[] {
  if (markdown === "") return [];
  if (!splittable(markdown)) return [markdown];
  const blocks: string[] = [];
  const joinsLast = (type: string) =>
    blocks.length > 0 && (type === "space" || blocks[blocks.length - 1]!.trim() === "");
  let offset = 0;
  // Only the blocks are needed here: their inline content is read when each block is rendered.
  for (const token of new marked.Lexer({ gfm: true, breaks: true }).blockTokens(markdown)) {
    const text = markdown.startsWith(token.raw, offset) ? token.raw : markdown.slice(offset);
    if (joinsLast(token.type)) blocks[blocks.length - 1] += text;
    else blocks.push(text);
    offset += text.length;
    if (offset === markdown.length) break;
  }
  if (offset < markdown.length) blocks.push(markdown.slice(offset));
  return blocks;
}

const splittable = (markdown: string) => !markdown.includes("\r") && !LINK_DEFINITION.test(markdown);

/**
 * Follows one growing text: blocks already finished are kept and only the text after them is cut
 * again. When the text no longer starts with the finished blocks (an earlier part was rewritten),
 * everything is cut again.
 */
export class BlockSplitter {
  private done: string[] = [];
  private doneText = "";

  split(markdown: string): string[] {
    if (!splittable(markdown) || !markdown.startsWith(this.doneText)) {
      this.done = [];
      this.doneText = "";
    }
    const rest = splitBlocks(markdown.slice(this.doneText.length));
    for (const block of rest.slice(0, -1)) {
      this.done.push(block);
      this.doneText += block;
    }
    return [...this.done, ...rest.slice(-1)];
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
