// One answer's text shown as sanitised Markdown; a click on a citation number names its source.
// The answer is shown block by block (see answerBlocks.ts): as it streams, finished blocks keep
// their elements and only the blocks whose text changed are parsed again; an open block that is a
// growing line keeps the elements of its settled pieces. Each block's sanitised HTML is parsed on
// its own, in an inert template, and each piece is sanitised on its own, so markup cut across them
// cannot join up.
import { memo, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { BlockSplitter, GrowingLine, blockHtml, type LinePiece } from "./answerBlocks";

function htmlNodes(document: Document, html: string): ChildNode[] {
  const template = document.createElement("template");
  template.innerHTML = html;
  return Array.from(template.content.childNodes);
}

function pieceNodes(document: Document, piece: LinePiece): ChildNode[] {
  if ("nodes" in piece) return Array.from(document.adoptNode(piece.nodes).childNodes);
  return piece.text === "" ? [] : [document.createTextNode(piece.text)];
}

/** A growing line's paragraph: settled pieces are appended once, the rest replaced. */
class LineView {
  private readonly growing = new GrowingLine();
  private readonly paragraph: HTMLParagraphElement;
  readonly nodes: ChildNode[];
  private generation = 0;
  private shownPieces = 0;
  private tail: ChildNode[] = [];

  constructor(private readonly document: Document) {
    this.paragraph = document.createElement("p");
    // A paragraph renders as its element and a line end.
    this.nodes = [this.paragraph, document.createTextNode("\n")];
  }

  /** Shows `block` (a stable line and its line ends); false when it cannot be shown in pieces. */
  show(block: string): boolean {
    const tail = this.growing.update(block.replace(/\n+$/, ""));
    if (!tail) return false;
    if (this.growing.generation !== this.generation) {
      this.generation = this.growing.generation;
      this.paragraph.replaceChildren();
      this.shownPieces = 0;
      this.tail = [];
    }
    for (const node of this.tail) node.remove();
    const pieces = this.growing.pieces;
    for (; this.shownPieces < pieces.length; this.shownPieces += 1)
      this.paragraph.append(...pieceNodes(this.document, pieces[this.shownPieces]!));
    this.tail = pieceNodes(this.document, tail);
    this.paragraph.append(...this.tail);
    return true;
  }
}

interface ShownBlock {
  text: string;
  nodes: ChildNode[];
  /** Set while the block is the open, growing line. */
  line?: LineView;
}

const lineOf = (block: string) => block.replace(/\n+$/, "");

function showBlocks(
  container: HTMLElement,
  shown: ShownBlock[],
  blocks: string[],
  lastIsLine: boolean,
): void {
  const document = container.ownerDocument;
  let same = 0;
  while (same < shown.length && same < blocks.length && shown[same]!.text === blocks[same]) same += 1;
  const line = same < shown.length && same < blocks.length ? shown[same]!.line : undefined;
  if (line) {
    const entry = shown[same]!;
    const block = blocks[same]!;
    const last = same === blocks.length - 1;
    // The line grew, or ended as a finished paragraph (it renders as the line did): shown in place.
    const grew =
      (last && lastIsLine) ||
      (!last &&
        lineOf(entry.text) !== "" &&
        !lineOf(block).includes("\n") &&
        block.startsWith(lineOf(entry.text)));
    if (grew && line.show(block)) {
      entry.text = block;
      if (!last) delete entry.line;
      same += 1;
    }
  }
  for (const block of shown.splice(same)) for (const node of block.nodes) node.remove();
  blocks.slice(same).forEach((block, at) => {
    const entry: ShownBlock | null =
      lastIsLine && same + at === blocks.length - 1 ? lineEntry(document, block) : null;
    const made = entry ?? { text: block, nodes: htmlNodes(document, blockHtml(block)) };
    container.append(...made.nodes);
    shown.push(made);
  });
}

function lineEntry(document: Document, block: string): ShownBlock | null {
  const line = new LineView(document);
  return line.show(block) ? { text: block, nodes: line.nodes, line } : null;
}

export const Answer = memo(function Answer({
  content,
  onCitation,
}: {
  content: string;
  onCitation?: (id: string) => void;
}) {
  const [splitter] = useState(() => new BlockSplitter());
  const split = useMemo(() => {
    const blocks = splitter.split(content);
    return { blocks, lastIsLine: splitter.openIsLine };
  }, [splitter, content]);
  const container = useRef<HTMLDivElement>(null);
  const shown = useRef<ShownBlock[]>([]);
  useLayoutEffect(() => {
    if (container.current) showBlocks(container.current, shown.current, split.blocks, split.lastIsLine);
  }, [split]);
  const click = (event: MouseEvent<HTMLDivElement>) => {
    const target = event.target instanceof Element ? event.target.closest(".source-index") : null;
    const id = target?.getAttribute("data-source")?.slice("source-".length);
    if (id && onCitation) onCitation(id);
  };
  return <div className="ai-chat-answer" ref={container} onClick={click} />;
});
