import { describe, expect, it, vi } from "vitest";
import type { View } from "@/engine";
import type { ChatMessage } from "@/ai/chat/types";
import { jumpToReference, jumpToSource, type Notice } from "@/ai/deep/jump";
import { locateSources } from "@/ai/deep/locate";
import { findPassage, passageAttempts, resultCfi } from "@/ai/deep/passageSearch";

describe("passage attempts", () => {
  it.each([
    ["as is, collapsed, tight", "a  b ,\nc", ["a  b ,\nc", "a b , c", "a b,c"]],
    ["one form when all agree", "plain words", ["plain words"]],
    ["three clauses: no cut", "one, two, three.", ["one, two, three.", "one,two,three."]],
    ["five clauses: cut to four", "a, b, c, d, e.", ["a, b, c, d, e.", "a,b,c,d,e.", "a,b,c,d"]],
    [
      "six clauses: cut twice",
      "一，二，三，四，五，六。",
      ["一，二，三，四，五，六。", "一，二，三，四，五", "一，二，三，四"],
    ],
  ])("%s", (_name, passage, attempts) => {
    expect(passageAttempts(passage)).toEqual(attempts);
  });
});

it.each([
  [{ cfi: "epubcfi(/6/2!/4/2)" }, "epubcfi(/6/2!/4/2)"],
  [{ label: "One", subitems: [{ cfi: "epubcfi(/6/4!/4/2)" }, { cfi: "x" }] }, "epubcfi(/6/4!/4/2)"],
  [{ progress: 0.5 }, null],
  ["done", null],
])("the CFI of search item %j", (item, cfi) => {
  expect(resultCfi(item)).toBe(cfi);
});

/** A view whose search answers some queries: a CFI, "hang" (never ends) or "throw". */
function searchView(answers: Record<string, string>) {
  const queries: string[] = [];
  const view = {
    clearSearch: vi.fn(),
    async *search(options: { query: string; hideAnnotations?: boolean }) {
      queries.push(options.query);
      expect(options.hideAnnotations).toBe(true);
      const answer = answers[options.query];
      if (answer === "hang") await new Promise(() => undefined);
      if (answer === "throw") throw new Error("search failed");
      yield { progress: 0.1 };
      if (answer) yield { label: "", subitems: [{ cfi: answer }] };
      yield "done";
    },
  };
  return { view, queries };
}

describe("finding a passage", () => {
  const passage = "a, b, c, d, e.";
  it.each([
    ["the first form found", { "a, b, c, d, e.": "cfi-1" }, "cfi-1", 1],
    ["a shorter form after misses", { "a,b,c,d": "cfi-4" }, "cfi-4", 3],
    ["a timed-out form moves on", { "a, b, c, d, e.": "hang", "a,b,c,d,e.": "cfi-2" }, "cfi-2", 2],
    ["a failing search ends", { "a, b, c, d, e.": "throw", "a,b,c,d,e.": "cfi-2" }, "", 1],
    ["nothing found", {}, "", 3],
  ])("%s", async (_name, answers, cfi, tries) => {
    const { view, queries } = searchView(answers);
    expect(await findPassage(view, passage, {}, 50)).toBe(cfi);
    expect(queries).toHaveLength(tries);
    expect(view.clearSearch).toHaveBeenCalledTimes(1);
  });
});

describe("going to a source", () => {
  const stubView = {} as View;
  it("goes to a found CFI without searching, else to the passage searched with line breaks as blanks", async () => {
    const goToUnderlined = vi.fn(async (_view: View, cfi: string) => cfi !== "epubcfi(/6/99)");
    const find = vi.fn(async (_view: unknown, text: string) => (text === "one two" ? "epubcfi(/6/4)" : ""));
    const deps = { goToUnderlined, find };
    const source = { index: 1, sourceName: "abcd", sources: "one\ntwo" };
    expect(await jumpToSource(stubView, { ...source, cfi: "epubcfi(/6/2)" }, deps)).toBe(true);
    expect(find).not.toHaveBeenCalled();
    // A CFI that no longer resolves falls back to the search.
    expect(await jumpToSource(stubView, { ...source, cfi: "epubcfi(/6/99)" }, deps)).toBe(true);
    expect(goToUnderlined.mock.calls.map(([, cfi]) => cfi)).toEqual([
      "epubcfi(/6/2)",
      "epubcfi(/6/99)",
      "epubcfi(/6/4)",
    ]);
    expect(await jumpToSource(stubView, { ...source, sources: "missing" }, deps)).toBe(false);
  });

  it.each([
    [
      "the stored source found",
      "seq",
      "abcd",
      "epubcfi(/6/4)",
      ["ai_deep_redirect_wait", "ai_deep_redirect_succ"],
      true,
    ],
    ["the passage not found", "seq", "abcd", "", ["ai_deep_redirect_wait", "ai_deep_redirect_fail"], false],
    ["no such answer", "other", "abcd", "epubcfi(/6/4)", ["ai_deep_redirect_fail"], false],
    ["no such source", "seq", "wxyz", "epubcfi(/6/4)", ["ai_deep_redirect_fail"], false],
  ])("a reference without CFI: %s", async (_name, sequenceId, sourceIndex, found, notices, result) => {
    const answer: ChatMessage = {
      role: "assistant",
      content: "",
      sessionId: "s",
      sequenceId: "seq",
      sourceMap: { abcd: { index: 1, sourceName: "abcd", sources: "text", cfi: "epubcfi(/6/2)" } },
    };
    const shown: Notice[] = [];
    const goToUnderlined = vi.fn(async () => true);
    const ok = await jumpToReference(
      stubView,
      { bookKey: "book", sourceIndex, sequenceId },
      {
        goToUnderlined,
        find: async () => found,
        messagesOf: async () => [answer],
        notify: (n) => shown.push(n),
      },
    );
    expect([ok, shown]).toEqual([result, notices]);
    // The stored CFI is not trusted here: the place comes from the search.
    if (result) expect(goToUnderlined).toHaveBeenCalledWith(stubView, found);
  });
});

describe("locating an answer's sources", () => {
  it("searches the cited sources in citation order, a pause apart, and stores each place as found", async () => {
    const steps: string[] = [];
    const answer: ChatMessage = {
      role: "assistant",
      content: "",
      sessionId: "s",
      sequenceId: "q",
      sourceMap: {
        late: { index: 2, sourceName: "late", sources: "second" },
        none: { index: -1, sourceName: "none", sources: "never cited" },
        east: { index: 1, sourceName: "east", sources: "first" },
        fail: { index: 3, sourceName: "fail", sources: "broken" },
      },
    };
    const located = await locateSources(answer, {
      cfiOf: async (passage) => {
        steps.push(`find ${passage}`);
        if (passage === "broken") throw new Error("search failed");
        return `cfi-${passage}`;
      },
      update: async (now) =>
        void steps.push(`store ${Object.values(now.sourceMap!).filter((s) => s.cfi !== undefined).length}`),
      wait: async (ms) => void steps.push(`wait ${ms}`),
    });
    expect(steps).toEqual([
      "find first",
      "store 1",
      "wait 2000",
      "find second",
      "store 2",
      "wait 2000",
      "find broken",
      "store 3",
    ]);
    expect(Object.fromEntries(Object.values(located.sourceMap!).map((s) => [s.sourceName, s.cfi]))).toEqual({
      east: "cfi-first",
      late: "cfi-second",
      none: undefined,
      fail: "",
    });
  });
});
