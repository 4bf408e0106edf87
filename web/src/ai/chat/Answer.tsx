// One answer's text shown as sanitised Markdown; a click on a citation number names its source.
import { memo, useMemo, type MouseEvent } from "react";
import { renderAnswerHtml } from "./sanitize";

// An answer's Markdown is rendered again only when its text changes.
export const Answer = memo(function Answer({
  content,
  onCitation,
}: {
  content: string;
  onCitation?: (id: string) => void;
}) {
  const html = useMemo(() => renderAnswerHtml(content), [content]);
  const click = (event: MouseEvent<HTMLDivElement>) => {
    const target = event.target instanceof Element ? event.target.closest(".source-index") : null;
    const id = target?.getAttribute("data-source")?.slice("source-".length);
    if (id && onCitation) onCitation(id);
  };
  return <div className="ai-chat-answer" onClick={click} dangerouslySetInnerHTML={{ __html: html }} />;
});
