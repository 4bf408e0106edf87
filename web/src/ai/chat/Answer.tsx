// One answer's text shown as sanitised Markdown; a click on a citation number names its source.
// The answer is shown block by block (see answerBlocks.ts): as it streams, finished blocks keep
// their elements and only the blocks whose text changed are parsed again. Each block's sanitised
// HTML is parsed on its own, in an inert template, so markup cut across blocks cannot join up.
import { memo, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { BlockSplitter, blockHtml } from "./answerBlocks";

interface ShownBlock {
  html: string;
  nodes: ChildNode[];
}

function showBlocks(container: HTMLElement, shown: ShownBlock[], blocks: string[]): void {
  let same = 0;
  while (same < shown.length && same < blocks.length && shown[same]!.html === blocks[same]) same += 1;
  for (const block of shown.splice(same)) for (const node of block.nodes) node.remove();
  for (const html of blocks.slice(same)) {
    const template = container.ownerDocument.createElement("template");
    template.innerHTML = html;
    const nodes = Array.from(template.content.childNodes);
    container.append(template.content);
    shown.push({ html, nodes });
  }
}

export const Answer = memo(function Answer({
  content,
  onCitation,
}: {
  content: string;
  onCitation?: (id: string) => void;
}) {
  const [splitter] = useState(() => new BlockSplitter());
  const blocks = useMemo(() => splitter.split(content).map(blockHtml), [splitter, content]);
  const container = useRef<HTMLDivElement>(null);
  const shown = useRef<ShownBlock[]>([]);
  useLayoutEffect(() => {
    if (container.current) showBlocks(container.current, shown.current, blocks);
  }, [blocks]);
  const click = (event: MouseEvent<HTMLDivElement>) => {
    const target = event.target instanceof Element ? event.target.closest(".source-index") : null;
    const id = target?.getAttribute("data-source")?.slice("source-".length);
    if (id && onCitation) onCitation(id);
  };
  return <div className="ai-chat-answer" ref={container} onClick={click} />;
});
