import { afterEach, describe, expect, it, vi } from "vitest";
import {
  buildCorrectionReport,
  fetchCorrectionTypes,
  relevantTextOf,
  reportText,
  setCorrectionCalls,
  submitCorrection,
} from "@/tts/voices/correction";

afterEach(() => setCorrectionCalls(null));

describe("the correction report", () => {
  it.each([
    ["tags removed", "a <b>bold</b> word", "a bold word"],
    ["CR LF as two blanks, a lone CR or LF as one", "one\r\ntwo\nthree\rfour", "one  two three four"],
    ["leading blanks removed, trailing kept", " \n\t text ", "text "],
  ])("text: %s", (_name, selection, text) => {
    expect(reportText(selection)).toBe(text);
  });

  it("takes the start node's text, and the end node's when it is another", () => {
    const doc = document.implementation.createHTMLDocument("");
    doc.body.innerHTML = "<p>First node.</p><p>Second node.</p>";
    const [a, b] = [...doc.querySelectorAll("p")].map((p) => p.firstChild!);
    const range = doc.createRange();
    range.setStart(a!, 2);
    range.setEnd(a!, 5);
    expect(relevantTextOf(range)).toBe("First node.");
    range.setEnd(b!, 3);
    expect(relevantTextOf(range)).toBe("First node.Second node.");
  });

  it("joins the chosen names, keeps the description only with other, prefers the source book's id", () => {
    const node = { textContent: "Node" };
    const range = { startContainer: node, endContainer: node } as never;
    const base = { selection: "\nWord", range, audioModel: "en-US-AvaNeural", detail: "x".repeat(120) };
    expect(
      buildCorrectionReport({
        ...base,
        types: [
          { code: "pron", name: "Pronunciation" },
          { code: "other", name: "Other" },
        ],
        book: { bookId: "b1", sourceBookId: "s1" },
      }),
    ).toEqual({
      error: "Pronunciation，Other",
      errorDetail: "x".repeat(100),
      text: "Word",
      relevantText: "Node",
      audioModel: "en-US-AvaNeural",
      bookId: "s1",
    });
    const plain = buildCorrectionReport({
      ...base,
      types: [{ code: "pron", name: "P" }],
      book: { bookId: 9 },
    });
    expect([plain.errorDetail, plain.bookId]).toEqual(["", "9"]);
  });

  it("asks the types and posts the report at the service's paths", async () => {
    const get = vi.fn(async () => ({ code: 0, data: [{ code: "pron", name: "P" }, { name: "no code" }] }));
    const post = vi.fn(async () => ({ code: 0 }));
    setCorrectionCalls({ get, post });
    expect(await fetchCorrectionTypes()).toEqual([{ code: "pron", name: "P" }]);
    expect(get).toHaveBeenCalledWith("/api/reading/corrections/errors");
    const report = { error: "P", errorDetail: "", text: "t", relevantText: "r", audioModel: "", bookId: "b" };
    await submitCorrection(report);
    expect(post).toHaveBeenCalledWith("/api/reading/corrections", report);
  });
});
