// An answer's cited sources: the count, and once opened the sources by number, each passage shown
// as the answers are (sanitised Markdown, three lines at most). A click on an entry goes to it.
import { ReadOutlined } from "@ant-design/icons";
import { Button } from "antd";
import type { AnswerSource, SourceMap } from "../chat/citations";
import { renderAnswerHtml } from "../chat/sanitize";

/** The cited sources (number ≥ 1) in citation order. */
export function citedSources(sourceMap: SourceMap | undefined): AnswerSource[] {
  return Object.values(sourceMap ?? {})
    .filter((source) => source.index > 0)
    .sort((a, b) => a.index - b.index);
}

export interface SourceListProps {
  sources: AnswerSource[];
  open: boolean;
  onToggle: () => void;
  onPick: (source: AnswerSource) => void;
}

export function SourceList({ sources, open, onToggle, onPick }: SourceListProps) {
  if (sources.length === 0) return null;
  return (
    <div className="ai-chat-sources">
      <Button
        type="text"
        size="small"
        icon={<ReadOutlined />}
        aria-expanded={open}
        className="ai-chat-sources-toggle"
        onClick={onToggle}
      >
        {sources.length}
      </Button>
      {open ? (
        <ol className="ai-chat-source-list">
          {sources.map((source) => (
            <li key={source.sourceName} data-source-entry={source.sourceName}>
              <button type="button" className="ai-chat-source" onClick={() => onPick(source)}>
                <span className="ai-chat-source-number">{source.index}</span>
                <span
                  className="ai-chat-source-text"
                  dangerouslySetInnerHTML={{ __html: renderAnswerHtml(source.sources) }}
                />
              </button>
            </li>
          ))}
        </ol>
      ) : null}
    </div>
  );
}
