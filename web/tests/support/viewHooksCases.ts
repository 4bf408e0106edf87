// The view's search with its own matcher and the read-aloud segmenter's visibility events, as
// tests shared by Chromium and our binary; `call` runs one of the test page's functions.
import { expect, it } from "vitest";
import { longBook, searchBook } from "./viewHooksBooks";

export type PageCall = <T>(name: string, ...args: unknown[]) => Promise<T>;

interface Visibility {
  intersecting: boolean;
  dir?: string;
  sectionIndex?: number;
}

interface SectionResults {
  label: string;
  subitems: { cfi: string; excerpt: { pre: string; match: string; post: string } }[];
}

const sections = (results: unknown[]) =>
  results.filter((r): r is SectionResults => typeof r === "object" && r !== null && "subitems" in r);
const matches = (results: unknown[]) => sections(results).map((s) => s.subitems.map((i) => i.excerpt.match));

const open = async (call: PageCall, bytes: Uint8Array | Promise<Uint8Array>, name = "book.epub") =>
  call<{ section: { current: number }; rtl: boolean; pages: number }>(
    "open",
    Buffer.from(await bytes).toString("base64"),
    name,
  );

export function searchCases(call: PageCall): void {
  it.each([
    [
      "case and diacritics ignored",
      "cafe",
      {},
      [
        ["Café", "cafe"],
        ["cafe", "CAFE", "café"],
      ],
    ],
    ["whole words", "cafe", { matchWholeWords: true }, [["Café"], ["cafe", "CAFE", "café"]]],
    ["case and diacritics matched", "café", { matchCase: true, matchDiacritics: true }, [["café"]]],
    ["diacritics matched only", "CAFÉ", { matchDiacritics: true }, [["Café"], ["café"]]],
  ])("searches with its own matcher: %s", async (_, query, options, expected) => {
    await open(call, searchBook());
    const results = await call<unknown[]>("search", query, options);
    expect(matches(results)).toEqual(expected);
    expect(results.at(-1)).toBe("done");
    expect(results.filter((r) => typeof r === "object" && r && "progress" in r)).toHaveLength(3);
  });

  it("gives excerpts around a match and draws results again when their section is reloaded", async () => {
    await open(call, searchBook());
    const results = await call<unknown[]>("search", "cafe", {});
    const [first] = sections(results)[0]!.subitems;
    expect(first!.excerpt).toMatchObject({ pre: "A ", match: "Café" });
    expect(first!.cfi).toMatch(/^epubcfi\(/);
    const drawn = (keys: string[]) => keys.filter((k) => k.startsWith("vellis-search:")).length;
    expect(drawn(await call<string[]>("overlayKeys"))).toBe(2);
    expect(await call<number>("goTo", 2)).toBe(2);
    expect(drawn(await call<string[]>("overlayKeys"))).toBe(3);
    expect(await call<number>("goTo", 0)).toBe(0);
    expect(drawn(await call<string[]>("overlayKeys"))).toBe(2);
  });
}

export function visibilityCases(call: PageCall): void {
  it.each([
    ["left to right", false],
    ["right to left", true],
  ])("tells where the sentence being read went, %s", async (_, rtl) => {
    const opened = await open(call, longBook(rtl));
    expect(opened.rtl).toBe(rtl);
    expect(opened.pages).toBeGreaterThan(6);
    expect(await call<boolean>("initTTS")).toBe(true);
    expect(await call<string | null>("readFromPage", 2)).not.toBeNull();
    // Marked while shown, then found two pages on.
    const marked = await call<Visibility[]>("waitVisibility", 2);
    expect(marked.slice(0, 2)).toMatchObject([{ intersecting: true }, { intersecting: false, dir: "after" }]);
    expect((await call<Visibility[]>("turn", 2)).at(-1)).toMatchObject({ intersecting: true });
    expect((await call<Visibility[]>("turn", 2)).at(-1)).toMatchObject({
      intersecting: false,
      dir: "before",
    });
    expect((await call<Visibility[]>("turn", -2)).at(-1)).toMatchObject({ intersecting: true });
    expect((await call<Visibility[]>("turn", -2)).at(-1)).toMatchObject({
      intersecting: false,
      dir: "after",
    });
    // Another section shown: the view tells the segmenter its target left.
    const before = (await call<Visibility[]>("waitVisibility", 0)).length;
    expect(await call<number>("goTo", 1)).toBe(1);
    const left = (await call<Visibility[]>("waitVisibility", before + 1)).slice(before);
    expect(left).toContainEqual({ intersecting: false, sectionIndex: 1, dir: "before" });
  });
}

export function overtakeCases(call: PageCall): void {
  it("settles a move overtaken by a newer one and drops a turn while a section is still coming", async () => {
    await open(call, searchBook());
    expect(await call("overtake", 1, 2)).toEqual({
      jumps: ["settled", "settled"],
      afterJumps: 2,
      turned: ["settled", "settled"],
      afterTurn: 1,
    });
  });
}
