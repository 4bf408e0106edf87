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

// Paragraphs of one line that grow at their end: shown in pieces, each prefix must still show as the
// whole text rendered at once. Delimiters left open, raw HTML, addresses, escapes and lines whose
// start decides what they are.
const LINES: [string, string][] = [
  [
    "plain text",
    "The keeper walks the long stair each night and writes what the sea brings, one by one. ".repeat(2),
  ],
  [
    "bold, italics and citations",
    `The keeper **counts** ships ${citationSpan("ab12", 1)}. The *lamp* turns ${citationSpan("cd34", 2)} and more follows`,
  ],
  ["delimiters left open", "a * b and 2 * 3 = 6 then **bold** and _x_ snake_case_name ~one~ ** done"],
  [
    "emphasis over many words",
    "*a b c d e f* then **start of bold that goes on** after ~~strike these words~~ x _under these words_ y",
  ],
  ["addresses", "write to a@b.com or see www.example.com and https://x.org/a_b?q=1 end mail@ x.y"],
  [
    "code and links",
    "use `a * b` and ``c ` d`` then [link text](https://e.x/a) and ![alt text](https://beacon.example/x.png) end [open",
  ],
  [
    "raw elements",
    'text <em>raw **and** more</em> then <b>bold</b> <br> and <span class="x">y</span> <sup>2</sup> end',
  ],
  ["a raw element left open", "before <strong>open never closed and more words here"],
  ["escapes and entities", "a \\* b \\_ c and \\\\ d then &amp; &copy; & e < f > g"],
  [
    "Chinese text",
    `守夜人每晚走上长长的楼梯 ${citationSpan("ab12", 1)}，写下**大海**带来的东西。 他看着船只 一艘一艘地经过。`,
  ],
  ["starts that decide", "12 ships. 3) more #x y -x y"],
  ["a mark, a number and a heading sign first", "1. then more\n\n#x y z\n\n- item grows\n\n*x* y z"],
  ["a line that becomes a heading", "Title words here\n===\n\nafter it"],
  ["a line that becomes a table head", "a | b c\n--- | ---\n1 | 2"],
  ["a line ended by more lines", "first line goes on\nsecond line  \nthird\n\nnext one"],
  ["tag-like text", 'x <span title="a>b">q</span> <span/> w <!-- c --> z'],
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

  // Every length of a line of over a hundred characters, each against a whole render.
  it.each(LINES)(
    "shows %s as the whole text at every length",
    (_name, text) => {
      const { show, answer, unmount } = mountAnswer();
      for (let end = 1; end <= text.length; end += 1) {
        const prefix = text.slice(0, end);
        show(prefix);
        expect(answer().innerHTML, JSON.stringify(prefix)).toBe(parsedHtml(renderAnswerHtml(prefix)));
      }
      unmount();
    },
    60_000,
  );

  it.each(LINES)("shows %s as the whole text when it grows in uneven steps", (_name, text) => {
    const { show, answer, unmount } = mountAnswer();
    let random = 7;
    for (let end = 0; end < text.length;) {
      random = (random * 48271) % 2147483647;
      end = Math.min(text.length, end + 1 + (random % 23));
      show(text.slice(0, end));
      expect(answer().innerHTML).toBe(parsedHtml(renderAnswerHtml(text.slice(0, end))));
    }
    unmount();
  });

  it("keeps the settled part of a growing line", () => {
    const { show, answer, unmount } = mountAnswer();
    const words = "The keeper walks the **long stair** each night ";
    show(words.repeat(4));
    const paragraph = answer().firstElementChild!;
    const first = paragraph.firstChild;
    show(words.repeat(40));
    expect(answer().firstElementChild).toBe(paragraph);
    expect(paragraph.firstChild).toBe(first);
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
