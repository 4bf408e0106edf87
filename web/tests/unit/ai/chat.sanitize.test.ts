import { describe, expect, it } from "vitest";
import { renderAnswerHtml } from "@/ai/chat/sanitize";

const BEACON = "https://beacon.example/p.gif";

// Everything a hostile answer or passage may carry; none of it may survive as markup.
const HOSTILE: [string, string][] = [
  ["an image with onerror", '<img src=x onerror="window.__pwned=1">'],
  ["an svg with onload", '<svg onload="window.__pwned=1"><circle r="3"/></svg>'],
  ["an HTML javascript link", '<a href="javascript:window.__pwned=1">go</a>'],
  ["a Markdown javascript link", "[go](javascript:window.__pwned=1)"],
  ["an entity-hidden javascript link", "[go](jav&#x61;script:window.__pwned=1)"],
  ["a data link", "[go](data:text/html,<script>window.__pwned=1</script>)"],
  [
    "a source span with a handler",
    '<span class="source-index" data-source="source-ab12" onclick="window.__pwned=1">1</span>',
  ],
  [
    "a source span with a style",
    '<span class="source-index" data-source="source-ab12" style="background:url(https://beacon.example)">1</span>',
  ],
  ["a span faking the class", '<span class="source-index evil" data-source="source-ab12">1</span>'],
  ["a span with a long source", '<span class="source-index" data-source="source-ab12x">1</span>'],
  ["a style element", "<style>body{background:url(https://beacon.example)}</style>"],
  ["an iframe with srcdoc", '<iframe srcdoc="<script>parent.__pwned=1</script>"></iframe>'],
  ["a script", "<script>window.__pwned=1</script>"],
  ["a Markdown image beacon", `![x](${BEACON})`],
  ["an HTML image beacon", `<img src="${BEACON}" alt="x">`],
  ["a form", '<form action="https://beacon.example"><button>go</button></form>'],
  ["a text input", '<input type="text" value="x" onfocus="window.__pwned=1" autofocus>'],
  ["a meta refresh", '<meta http-equiv="refresh" content="0;url=https://beacon.example">'],
  ["an object", `<object data="${BEACON}"></object>`],
  ["a class on a paragraph", '<p class="source-index" data-source="source-ab12">x</p>'],
];

function parsed(html: string): HTMLElement {
  const holder = document.createElement("div");
  holder.innerHTML = html;
  return holder;
}

function leftovers(html: string): string[] {
  const found: string[] = [];
  for (const element of Array.from(parsed(html).querySelectorAll("*"))) {
    const tag = element.tagName.toLowerCase();
    if (["img", "svg", "style", "iframe", "script", "form", "meta", "object", "button"].includes(tag))
      found.push(tag);
    if (tag === "input" && element.getAttribute("type") !== "checkbox") found.push("input");
    for (const name of element.getAttributeNames()) {
      const value = element.getAttribute(name) ?? "";
      if (name.startsWith("on") || name === "style" || name === "src" || name === "srcdoc")
        found.push(`${tag}[${name}]`);
      if (name === "href" && !/^https?:\/\//.test(value)) found.push(`${tag}[href=${value}]`);
      if ((name === "class" || name === "data-source") && tag !== "span") found.push(`${tag}[${name}]`);
    }
    if (tag === "span" && element.getAttributeNames().sort().join(" ") !== "class data-source")
      found.push("span");
  }
  return found;
}

describe("the answer sanitiser", () => {
  it.each(HOSTILE)("leaves nothing active of %s", (_name, input) => {
    for (const text of [input, `Intro **bold** ${input} and more`]) {
      const html = renderAnswerHtml(text);
      expect(leftovers(html), html).toEqual([]);
      expect(html).not.toContain("beacon.example/p.gif");
    }
  });

  it.each([
    [
      "Markdown with kept line breaks",
      "# T\n**b** _i_\nnext",
      ["<h1>T</h1>", "<strong>b</strong>", "<em>i</em>", "<br>"],
    ],
    [
      "a citation number",
      'x <span class="source-index" data-source="source-ab12">1</span>',
      ['<span class="source-index" data-source="source-ab12">1</span>'],
    ],
    ["an https link", "[site](https://example.org/a)", ['<a href="https://example.org/a">site</a>']],
    ["an image as its alt text", `see ![the map](${BEACON}) here`, ["see the map here"]],
    ["a table", "| a | b |\n|---|---|\n| 1 | 2 |", ["<table>", "<td>1</td>"]],
    ["a code block as text", "```\n<b>x</b>\n```", ["<pre><code>&lt;b&gt;x&lt;/b&gt;"]],
  ])("keeps %s", (_name, input, pieces) => {
    const html = renderAnswerHtml(input);
    for (const piece of pieces) expect(html).toContain(piece);
  });

  it("keeps the text of a span it drops", () => {
    expect(parsed(renderAnswerHtml('<span class="x">kept</span>')).textContent).toContain("kept");
  });
});
