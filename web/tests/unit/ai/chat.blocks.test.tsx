import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { Answer } from "@/ai/chat/Answer";
import { BlockSplitter, splitBlocks } from "@/ai/chat/answerBlocks";
import { citationSpan } from "@/ai/chat/citations";
import { renderAnswerHtml } from "@/ai/chat/sanitize";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Answers whose shape depends on text that comes later: lists that go on or turn loose, a
// paragraph that becomes a heading or a table, code fences, quotes, lazy lines, raw HTML.
const DOCUMENTS: [string, string][] = [
  [
    "paragraphs, a heading, citations",
    `## Part 1\n\nThe keeper **counts** ships ${citationSpan("ab12", 1)}.\nNext line\n\nAnother ${citationSpan("cd34", 2)} one.\n`,
  ],
  [
    "a list going on after a blank line",
    "- one\n- two\n\n- three\n  more of three\n\nAfter the list.\n\n1. a\n2. b",
  ],
  ["a setext heading and a table", "Title\n===\n\nhead | b\n--- | ---\n1 | 2\n3 | 4\n\nend"],
  ["a code fence with blank lines", "Text\n\n```js\nlet a = 1;\n\n\nlet b = <b>2</b>;\n```\n\nAfter **it**"],
  ["a quote with a lazy line", "> quoted\nlazy line\n\n> again\n\n---\n\n    indented code\n\nplain"],
  ["raw HTML blocks", "<div>\n**x**\n</div>\n\n<pre>\n\nkept\n\n</pre>\n\ntext <em>inline</em>"],
  ["leading blank lines and a hard break", "\n\nfirst  \nsecond\n\n\n\nthird"],
];

const HOSTILE_ACROSS_BLOCKS = [
  '<img src=x\n\nonerror="window.__pwned=1">',
  '<a href="javascript:window.__pwned=1">\n\nclick\n\n</a>',
  "<style>\n\nbody{background:url(https://beacon.example)}\n\n</style>",
  '<svg>\n\n<circle onload="window.__pwned=1"/>\n\n</svg>',
  `<span class="source-index" data-source="source-ab12"\n\nonclick="window.__pwned=1">1</span>`,
];

function mountAnswer() {
  const holder = document.createElement("div");
  const root = createRoot(holder);
  const show = (content: string) => act(() => root.render(<Answer content={content} />));
  const answer = () => holder.querySelector(".ai-chat-answer")!;
  return { show, answer, unmount: () => act(() => root.unmount()) };
}

const parsedHtml = (html: string) => {
  const holder = document.createElement("div");
  holder.innerHTML = html;
  return holder.innerHTML;
};

describe("an answer cut into blocks", () => {
  it.each(DOCUMENTS)("cuts %s as a whole cut would, at every length", (_name, text) => {
    const splitter = new BlockSplitter();
    for (let end = 0; end <= text.length; end += 1) {
      const prefix = text.slice(0, end);
      const blocks = splitter.split(prefix);
      expect(blocks.join("")).toBe(prefix);
      expect(blocks, JSON.stringify(prefix)).toEqual(splitBlocks(prefix));
    }
  });

  it.each(DOCUMENTS)("shows %s as the whole answer rendered at once", (_name, text) => {
    const { show, answer, unmount } = mountAnswer();
    for (let end = 1; end <= text.length; end += 7) show(text.slice(0, end));
    show(text);
    expect(answer().innerHTML).toBe(parsedHtml(renderAnswerHtml(text)));
    unmount();
  });

  it("keeps the elements of finished blocks as the answer grows", () => {
    const { show, answer, unmount } = mountAnswer();
    show("First **block**.\n\nSecond");
    const first = answer().firstElementChild!;
    show("First **block**.\n\nSecond block, longer\n\n- a list");
    expect(answer().firstElementChild).toBe(first);
    expect(answer().querySelectorAll("p")).toHaveLength(2);
    // A citation rewritten into an earlier block redraws from there.
    show(`First **block** ${citationSpan("ab12", 1)}.\n\nSecond block, longer\n\n- a list`);
    expect(answer().firstElementChild).not.toBe(first);
    expect(answer().querySelector(".source-index")?.textContent).toBe("1");
    unmount();
  });

  it.each(HOSTILE_ACROSS_BLOCKS)("keeps nothing active of %j at any length", (text) => {
    const { show, answer, unmount } = mountAnswer();
    const wrapped = `Intro\n\n${text}\n\nOutro`;
    for (let end = 1; end <= wrapped.length; end += 1) {
      show(wrapped.slice(0, end));
      const active = [...answer().querySelectorAll("*")].filter(
        (element) =>
          ["img", "svg", "style", "script", "circle"].includes(element.tagName.toLowerCase()) ||
          element.getAttributeNames().some((name) => name.startsWith("on") || name === "style") ||
          (element.hasAttribute("href") && !/^https?:/.test(element.getAttribute("href")!)),
      );
      expect(active.map((element) => element.outerHTML)).toEqual([]);
    }
    unmount();
  });
});
