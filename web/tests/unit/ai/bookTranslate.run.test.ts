import { describe, expect, it, vi } from "vitest";
import {
  BOOK_TRANSLATE_PATH,
  EMPTY_ANSWER_MESSAGE,
  MISSING_BOOK_MESSAGE,
  translateBookParagraphs,
} from "@/ai/bookTranslate/api";
import { collectParagraphs, segmentIdOf } from "@/ai/bookTranslate/collect";
import { matchAnswers, TranslationRuns, type RunDeps, type RunParagraph } from "@/ai/bookTranslate/run";
import { createHttpClient } from "@/services/httpClient";

const paragraph = (n: number, extra: Partial<RunParagraph> = {}): RunParagraph => ({
  cfi: `epubcfi(/6/2!/4/${n})`,
  segmentId: `section-0-block-${n}`,
  markedText: `Text ${n}`,
  words: 1,
  sectionIndex: 0,
  isPreload: false,
  isFullyInsidePageRange: true,
  ...extra,
});
const echo = (ps: RunParagraph[]) => ps.map((p) => ({ cfi: p.cfi, translation: `T(${p.markedText})` }));

function harness(send: RunDeps<RunParagraph>["send"], stored = new Set<string>()) {
  const delivered: string[] = [];
  const retries = new Map<string, () => void>();
  const loading = new Set<string>();
  const requestUpload = vi.fn(async () => undefined);
  const runs = new TranslationRuns<RunParagraph>({
    send,
    hasStored: (p) => stored.has(p.cfi),
    requestUpload,
    deliver: async (answers) => {
      for (const a of answers) {
        delivered.push(`${a.paragraph.cfi}=${a.translation}`);
        stored.add(a.paragraph.cfi);
      }
    },
    markLoading: (p) => loading.add(p.cfi),
    clearLoading: (p) => loading.delete(p.cfi),
    clearRetry: (p) => retries.delete(p.cfi),
    markRetry: (p, retry) => retries.set(p.cfi, retry),
  });
  return { runs, delivered, retries, loading, requestUpload };
}
const REQUEST = { bookKey: "k", source: "en", target: "de" };

describe("a translation run", () => {
  it("sends 130 visible paragraphs in three requests of at most 50, and nothing stored or in flight again", async () => {
    const send = vi.fn(async (ps: RunParagraph[]) => echo(ps));
    const { runs, delivered, loading } = harness(send, new Set([paragraph(0).cfi]));
    const all = Array.from({ length: 131 }, (_, n) => paragraph(n));
    const first = runs.run(REQUEST, all);
    expect(runs.inFlight.has("k", "de", paragraph(5).cfi)).toBe(true);
    await runs.run(REQUEST, all.slice(1, 3), false);
    await first;
    expect(send.mock.calls.map(([ps]) => ps.length)).toEqual([50, 50, 30]);
    expect(delivered).toHaveLength(130);
    expect([loading.size, runs.inFlight.has("k", "de", paragraph(5).cfi)]).toEqual([0, false]);
  });

  it("does nothing for the same source and target, and drops paragraphs without CFI, id or text", async () => {
    const send = vi.fn(async (ps: RunParagraph[]) => echo(ps));
    const { runs } = harness(send);
    await runs.run({ ...REQUEST, target: "en" }, [paragraph(1)]);
    await runs.run(REQUEST, [
      paragraph(1, { cfi: "" }),
      paragraph(2, { segmentId: "" }),
      paragraph(3, { markedText: "" }),
    ]);
    expect(send).not.toHaveBeenCalled();
  });

  it("repeats a failed request once, asking for the upload first when the book is not on the service", async () => {
    const send = vi
      .fn<RunDeps<RunParagraph>["send"]>()
      .mockRejectedValueOnce(Object.assign(new Error("no book"), { code: "210002" }))
      .mockImplementation(async (ps) => echo(ps));
    const { runs, delivered, requestUpload } = harness(send);
    await runs.run(REQUEST, [paragraph(1)]);
    expect([send.mock.calls.length, requestUpload.mock.calls.length, delivered]).toEqual([
      2,
      1,
      [`${paragraph(1).cfi}=T(Text 1)`],
    ]);
  });

  it("leaves retry markers on the visible paragraphs after two failures, and a retry translates one", async () => {
    let fail = 2;
    const send = vi.fn(async (ps: RunParagraph[]) => {
      if (ps.some((p) => p.cfi === paragraph(1).cfi) && fail-- > 0) throw new Error("down");
      return echo(ps);
    });
    const { runs, retries, delivered } = harness(send);
    await runs.run(REQUEST, [paragraph(1), paragraph(2), paragraph(3, { isPreload: true })]);
    expect([...retries.keys()]).toEqual([paragraph(1).cfi, paragraph(2).cfi]);
    retries.get(paragraph(2).cfi)!();
    await vi.waitFor(() => expect(delivered).toContain(`${paragraph(2).cfi}=T(Text 2)`));
    expect(delivered).not.toContain(`${paragraph(1).cfi}=T(Text 1)`);
    expect(send.mock.calls.at(-1)![0]).toEqual([paragraph(2)]);
    expect([...retries.keys()]).toEqual([paragraph(1).cfi]);
  });

  it("marks a visible paragraph the answer left out for retry, not a preload one", async () => {
    const send = vi.fn(async (ps: RunParagraph[]) =>
      echo(ps).filter((a) => !a.cfi.endsWith("/2)") && !a.cfi.endsWith("/3)")),
    );
    const { runs, retries } = harness(send);
    await runs.run(REQUEST, [paragraph(1), paragraph(2), paragraph(3, { isPreload: true })]);
    expect([...retries.keys()]).toEqual([paragraph(2).cfi]);
  });

  it("lets a newer run take over the groups an older one has not started", async () => {
    const gates: (() => void)[] = [];
    const send = vi.fn(
      (ps: RunParagraph[]) =>
        new Promise<ReturnType<typeof echo>>((resolve) => gates.push(() => resolve(echo(ps)))),
    );
    const { runs, delivered } = harness(send);
    // Four groups of one long paragraph each: three start, the fourth waits.
    const old = runs.run(
      REQUEST,
      [1, 2, 3, 4].map((n) => paragraph(n, { words: 300 })),
    );
    await vi.waitFor(() => expect(gates).toHaveLength(3));
    const newer = runs.run(REQUEST, [paragraph(9)]);
    await vi.waitFor(() => expect(gates).toHaveLength(4));
    gates.forEach((open) => open());
    await Promise.all([old, newer]);
    expect(send.mock.calls.map(([ps]) => ps[0]!.markedText)).toEqual([
      "Text 1",
      "Text 2",
      "Text 3",
      "Text 9",
    ]);
    expect(delivered).toHaveLength(4);
  });

  it.each([
    [
      "by CFI in any order",
      [
        { cfi: "b", translation: "B" },
        { cfi: "a", translation: "A" },
      ],
      ["A", "B"],
    ],
    [
      "by position when the counts agree",
      [
        { cfi: "", translation: "A" },
        { cfi: "", translation: "B" },
      ],
      ["A", "B"],
    ],
    [
      "unsent CFIs ignored, a missing one empty",
      [
        { cfi: "zzz", translation: "Z" },
        { cfi: "a", translation: "A" },
        { cfi: "", translation: "?" },
      ],
      ["A", ""],
    ],
  ])("matches answers %s", (_name, answers, expected) => {
    const sent = [paragraph(1, { cfi: "a" }), paragraph(2, { cfi: "b" })];
    expect(matchAnswers(sent, answers).map((m) => m.translation)).toEqual(expected);
  });
});

describe("the book translation call", () => {
  it("posts the paragraphs with the languages' defaults and reads the answers by CFI", async () => {
    const transport = vi.fn(
      async () =>
        new Response(
          JSON.stringify({ code: 0, data: { paragraphs: [{ cfi: "a", translation: "A" }, { cfi: 5 }] } }),
        ),
    );
    const answers = await translateBookParagraphs(
      { bookId: "b", bookFileType: "epub", paragraphs: [{ cfi: "a", text: "x" }] },
      createHttpClient({ transport }),
    );
    const [url, init] = transport.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toContain(BOOK_TRANSLATE_PATH);
    expect(JSON.parse(init.body as string)).toMatchObject({ bookLang: "zh", toLang: "en" });
    expect(answers).toEqual([
      { cfi: "a", translation: "A" },
      { cfi: "", translation: "" },
    ]);
  });

  it.each([
    ["without a book", { code: 0 }, { bookId: "", bookFileType: "epub" }, MISSING_BOOK_MESSAGE, undefined],
    [
      "with no paragraphs back",
      { code: 0, data: { paragraphs: [] } },
      { bookId: "b", bookFileType: "epub" },
      EMPTY_ANSWER_MESSAGE,
      undefined,
    ],
    [
      "when the book is not on the service",
      { code: 210002 },
      { bookId: "b", bookFileType: "epub" },
      "book translation request failed",
      "210002",
    ],
  ])("fails %s", async (_name, body, book, message, code) => {
    const client = createHttpClient({ transport: async () => new Response(JSON.stringify(body)) });
    const failure = await translateBookParagraphs(
      { ...book, paragraphs: [{ cfi: "a", text: "x" }] },
      client,
    ).catch((e: unknown) => e);
    expect(failure).toMatchObject({ message, ...(code ? { code } : {}) });
  });
});

describe("collecting paragraphs", () => {
  const section = (body: string) => {
    const doc = document.implementation.createHTMLDocument("s");
    doc.body.innerHTML = body;
    return doc;
  };
  const collect = (doc: Document, preload = false, visible = doc.createRange()) => {
    if (visible.collapsed) visible.selectNodeContents(doc.body);
    return collectParagraphs({ doc, sectionIndex: 2, visible, cfiOf: () => "cfi", preload });
  };

  it("takes the blocks with their own text, and tells which are worth translating", () => {
    const doc = section(`
      <div><p id="Intro Part">Some <i>italic</i> text<sup>1</sup>.</p></div>
      <div>Own text <p>inner block</p></div>
      <pre>code only</pre>
      <p><code>x = 1</code></p>
      <p>[12]</p>
      <p>…!?</p>
      <p translate="no">keep</p>
      <nav><p>navigation</p></nav>
      <p class="epub-translation">given</p>
      <p>Translated<br data-translation="yes" data-translation-lang="de"><span data-translation="yes">Übersetzt</span></p>
      <table><tr><td>Cell text</td></tr></table>
      <ul><li>Item text</li></ul>`);
    const found = collect(doc).map((p) => [p.text, p.translatable]);
    expect(found).toEqual([
      ["Some italic text.", true],
      ["Own text inner block", true],
      ["code only", false],
      ["x = 1", false],
      ["[12]", false],
      ["…!?", false],
      ["navigation", true],
      ["given", false],
      ["Translated", false],
      ["Cell text", true],
      ["Item text", true],
    ]);
    const first = collect(doc)[0]!;
    expect(first.segmentId).toBe(segmentIdOf(2, 1, "Intro Part"));
    expect(first.segmentId).toBe("section-2-block-1-intro-part");
    expect(first.markedText).toBe("Some [[FMT_1]]italic[[/FMT_1]] text[[FMT_2]]1[[/FMT_2]].");
  });

  it("finds the blocks any range touches as a scan of every block would", () => {
    const doc = section(`
      <section><h2>Title</h2><div>Own <p>inner</p> text</div>
        <div><div><p>deep one</p><p>deep two</p></div></div>
        <blockquote><p>quoted</p></blockquote>
        <p>Shown<br data-translation="yes"><span data-translation="yes"><p>inside a translation</p></span></p>
        <ul><li>one</li><li>two <p>nested</p></li></ul>
        <table><tr><td>cell a</td><td><p>cell b</p></td></tr></table>
      </section><p>after</p>`);
    // What a scan in document order chooses, and the chosen blocks a range touches.
    const all = Array.from(doc.body.querySelectorAll("p,div,li,blockquote,h2,section,td"));
    const withText = new Set<Element>();
    const chosen = all.filter((element) => {
      if (element.closest('[data-translation="yes"]')) return false;
      const own = [...element.childNodes].some(
        (n) =>
          (n.nodeType === 3 && n.nodeValue!.trim()) ||
          (n.nodeType === 1 && !all.includes(n as Element) && (n as Element).textContent!.trim()),
      );
      if (!own && element.querySelector("p,div,li,blockquote,h2,section,td")) return false;
      for (let up = element.parentElement; up; up = up.parentElement) if (withText.has(up)) return false;
      if (own) withText.add(element);
      return true;
    });
    const texts: Text[] = [];
    const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
    while (walker.nextNode())
      if ((walker.currentNode as Text).data.trim()) texts.push(walker.currentNode as Text);
    const points = texts.flatMap((t) => [
      [t, 0],
      [t, t.length],
    ]) as [Text, number][];
    for (let a = 0; a < points.length; a++)
      for (let b = a + 1; b < points.length; b++) {
        const range = doc.createRange();
        range.setStart(...points[a]!);
        range.setEnd(...points[b]!);
        const expected = chosen.filter((e) => range.intersectsNode(e)).map((e) => e.textContent);
        expect(collect(doc, false, range).map((p) => p.element.textContent)).toEqual(expected);
      }
  });

  it("adds following blocks as preload until their words reach the visible ones' (400 for few)", () => {
    const words = (n: number) => Array.from({ length: n }, (_, i) => `w${i}`).join(" ");
    const doc = section(
      `<p id="v">${words(30)}</p>${Array.from({ length: 10 }, () => `<p>${words(10)}</p>`).join("")}`,
    );
    const visible = doc.createRange();
    visible.selectNodeContents(doc.getElementById("v")!);
    expect(collect(doc, true, visible).map((p) => [p.words, p.isPreload])).toEqual([
      [30, false],
      [10, true],
      [10, true],
      [10, true],
    ]);
    const few = section(
      `<p id="v">${words(5)}</p>${Array.from({ length: 50 }, () => `<p>${words(10)}</p>`).join("")}`,
    );
    const small = few.createRange();
    small.selectNodeContents(few.getElementById("v")!);
    expect(collect(few, true, small).filter((p) => p.isPreload)).toHaveLength(40);
  });
});
