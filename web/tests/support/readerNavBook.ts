// The book of the reader's navigation tests: forty chapters of long paragraphs, a contents tree
// nested three deep, a chapter with note references (an EPUB noteref to a hidden aside, a
// superscript link to a note whose own superscript back link returns), and a hostile variant
// whose labels, notes and asides carry handlers.
import { buildEpub, xhtml, type Chapter } from "./epub";

const words = (chapter: number, count: number) =>
  Array.from(
    { length: count },
    (_, i) =>
      `<p id="p${chapter}-${i}">Chapter ${chapter} paragraph ${i} ${"word ".repeat(30)}marker-${chapter}-${i}</p>`,
  ).join("\n");

export const NESTED_LABEL = "Section 20.2";

function notesChapter(hostile: boolean): Chapter {
  const hit = hostile ? ` onclick="top.__pwned=1" onmouseover="top.__pwned=1"` : "";
  return {
    id: "notes",
    title: "Notes",
    body: `<p>A claim<sup><a id="r1" href="#n1"${hit}>1</a></sup> and another<a id="r2" epub:type="noteref" href="#n2"${hit}>2</a>.</p>
${words(41, 3)}
<aside epub:type="footnote" id="n2"${hit}><p>Second note body<img src="x" onerror="top.__pwned=1"/></p></aside>
<p id="n1"${hit}><sup><a id="back1" epub:type="backlink" href="#r1"${hit}>↩</a></sup> First note body.</p>
${words(42, 20)}`,
  };
}

// Chapter 20 holds chapters 21 to 23 as its sections, so that each nested entry starts a section.
function nav(hostile: boolean): string {
  const label = (text: string) =>
    hostile ? `<span onmouseover="top.__pwned=1">${text}</span><img src="x" onerror="top.__pwned=1"/>` : text;
  const entry = (n: number, text: string, sub = "") =>
    `<li><a href="c${n}.xhtml">${label(text)}</a>${sub}</li>`;
  const nested = `<ol>${entry(21, "Section 20.1")}${entry(22, NESTED_LABEL, `<ol>${entry(23, "Section 20.2.1")}</ol>`)}</ol>`;
  const items = Array.from({ length: 40 }, (_, i) => i + 1)
    .filter((n) => n < 21 || n > 23)
    .map((n) => entry(n, `Chapter ${n}`, n === 20 ? nested : ""))
    .join("");
  return xhtml({
    title: "Contents",
    body: `<nav epub:type="toc" id="toc"><ol>${items}<li><a href="notes.xhtml">${label("Notes")}</a></li></ol></nav>`,
  });
}

export function buildReaderNavBook(
  options: { hostile?: boolean; vertical?: boolean } = {},
): Promise<Uint8Array> {
  const hostile = options.hostile ?? false;
  const chapters: Chapter[] = Array.from({ length: 40 }, (_, i) => ({
    id: `c${i + 1}`,
    title: `Chapter ${i + 1}`,
    body: words(i + 1, 40),
    ...(options.vertical ? { head: "<style>html { writing-mode: vertical-rl; }</style>" } : {}),
  }));
  chapters.push(notesChapter(hostile));
  return buildEpub({
    title: hostile ? "Hostile Navigation" : options.vertical ? "Vertical Navigation" : "Navigation Book",
    nav: false,
    chapters,
    extras: [
      {
        id: "nav",
        href: "nav.xhtml",
        mediaType: "application/xhtml+xml",
        properties: "nav",
        data: nav(hostile),
      },
    ],
  });
}
