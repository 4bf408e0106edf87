import { describe, expect, it } from "vitest";
import {
  passageWithContext,
  surroundingOfText,
  surroundingText,
  visiblePageContext,
} from "@/ai/chat/surroundingText";

const sentence = (n: number) => `Sentence number ${String(n).padStart(3, "0")} is here. `;

describe("surrounding text of a range", () => {
  const text = Array.from({ length: 60 }, (_, at) => sentence(at)).join("");
  const start = text.indexOf("Sentence number 030");
  const end = start + sentence(30).length - 1;

  it("takes half the budget on each side, cut at sentence ends", () => {
    const { before, after } = surroundingOfText(text, start, end, 400);
    expect(before.length + after.length + (end - start)).toBeLessThanOrEqual(400);
    expect(before).toMatch(/^Sentence number \d{3}/);
    expect(after.endsWith(".")).toBe(true);
    expect(text.slice(0, start).trim().endsWith(before)).toBe(true);
    expect(text.slice(end).trim().startsWith(after)).toBe(true);
  });

  it.each([
    ["at the very start", 0, 10],
    ["at the very end", text.length - 10, text.length],
  ])("stays inside the text %s", (_name, from, to) => {
    const { before, after } = surroundingOfText(text, from, to, 400);
    expect(text.slice(0, from).trim().endsWith(before)).toBe(true);
    expect(text.slice(to).trim().startsWith(after)).toBe(true);
  });

  it("gives no context when the range takes the whole budget", () => {
    expect(surroundingOfText(text, 100, 1300, 1000)).toEqual({ before: "", after: "" });
  });

  it("cuts at a blank line when no sentence ends near the edge", () => {
    const blank = `${"word ".repeat(300)}\n\n${"more ".repeat(200)}`;
    const at = 1502 + 446;
    const { before } = surroundingOfText(blank, at, at + 4, 1000);
    expect(before.startsWith("more")).toBe(true);
    expect(before).not.toContain("word");
  });

  it("reads the range from the DOM, rising past single-child wrappers to the paragraph block", () => {
    document.body.innerHTML = `<section><div><p>Before it. The <em>chosen words</em> stay. After it.</p></div></section>`;
    const chosen = document.querySelector("em")!.firstChild!;
    const range = document.createRange();
    range.setStart(chosen, 0);
    range.setEnd(chosen, chosen.textContent!.length);
    expect(surroundingText(range)).toEqual({ before: "Before it. The", after: "stay. After it." });
    // The passage sent with a selection keeps the blanks at the selection's edges.
    expect(passageWithContext(range)).toBe("Before it. The chosen words stay. After it.");
  });
});

describe("the context of the visible page", () => {
  it.each([
    ["three paragraphs", "<p>First part.</p><p>Second part.</p><p>Third part.</p>", "Second part."],
    ["blank pieces between", "<p>One.</p>\n  \n<p>Two.</p>\n\n<p>Three.</p>", "Two."],
    ["one paragraph", "<p>Only this.</p>", "Only this."],
  ])("takes the middle piece of %s", (_name, html, middle) => {
    document.body.innerHTML = `<section>${html}</section>`;
    const range = document.createRange();
    range.selectNodeContents(document.querySelector("section")!);
    expect(visiblePageContext(range, middle.length)).toBe(middle);
    expect(visiblePageContext(range)).toContain(middle);
  });

  it("gives none for a range without text", () => {
    document.body.innerHTML = "<section><p> </p></section>";
    const range = document.createRange();
    range.selectNodeContents(document.querySelector("section")!);
    expect(visiblePageContext(range)).toBeNull();
  });
});
