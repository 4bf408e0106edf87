import { describe, expect, it, vi } from "vitest";
import { targetOfConfig, defaultConfig } from "@/ai/bookTranslate/config";
import { rangeHasTranslation, type View } from "@/engine";
import {
  applyReportedChange,
  drawShownMark,
  highlightSelection,
  type MarkingDeps,
  type Selection,
} from "@/reader/notes/annotator";
import type { Mark } from "@/reader/notes/marks";
import {
  hiddenUnderTarget,
  translationFieldsOf,
  type BookTranslationTarget,
} from "@/reader/notes/translationMarks";

const target = (targetLanguage: string, sourceLanguage = "en"): BookTranslationTarget => ({
  targetLanguage,
  sourceLanguage,
});
const mark = (fields: Partial<Mark> = {}): Mark => ({
  id: "m",
  type: "annotation",
  cfi: "epubcfi(/6/4!/4/2,/1:0,/1:5)",
  ...fields,
});

describe("marks made in full-book translation text", () => {
  it.each([
    ["made in zh, zh shown", { hasTranslation: true, targetLanguage: "zh" }, target("zh"), false],
    ["made in zh, ja shown", { hasTranslation: true, targetLanguage: "zh" }, target("ja"), true],
    [
      "made in zh, back to zh (letter case aside)",
      { hasTranslation: true, targetLanguage: "ZH" },
      target("zh"),
      false,
    ],
    ["source and target alike", { hasTranslation: true, targetLanguage: "zh" }, target("en", "en"), false],
    ["source unknown", { hasTranslation: true, targetLanguage: "zh" }, target("ja", ""), true],
    ["outside translation text", { targetLanguage: "zh" }, target("ja"), false],
    ["no target recorded", { hasTranslation: true }, target("ja"), false],
    ["no translation feature", { hasTranslation: true, targetLanguage: "zh" }, null, false],
  ] as const)("%s: hidden %s", (_, fields, shown, hidden) => {
    expect(hiddenUnderTarget(mark(fields), shown)).toBe(hidden);
  });

  it.each([
    [true, target("zh"), { hasTranslation: true, targetLanguage: "zh" }],
    [false, target("zh"), {}],
    [true, null, {}],
    [true, target(""), {}],
  ] as const)("a new mark in translation text %s under %j takes %j", (inside, shown, fields) => {
    expect(translationFieldsOf(inside, shown)).toEqual(fields);
  });

  it("takes the configured source, else the detected book language", () => {
    const config = { ...defaultConfig("en", 0), targetLanguage: "zh" };
    expect(targetOfConfig(config, "fr")).toEqual({ targetLanguage: "zh", sourceLanguage: "fr" });
    expect(targetOfConfig({ ...config, sourceLanguage: "de" }, "fr")).toEqual({
      targetLanguage: "zh",
      sourceLanguage: "de",
    });
    expect(targetOfConfig(config, undefined).sourceLanguage).toBe("");
  });

  it("draws a mark of another target not at all, and again once its target is back", () => {
    const draw = vi.fn();
    const range = document.createRange();
    const zhMark = mark({ hasTranslation: true, targetLanguage: "zh" });
    expect(drawShownMark(draw, zhMark, document, range, target("ja"))).toBe(false);
    expect(draw).not.toHaveBeenCalled();
    expect(drawShownMark(draw, zhMark, document, range, target("zh"))).toBe(true);
    expect(draw).toHaveBeenCalledTimes(1);
  });
});

describe("a mark made on a selection records whether it lies in translation text", () => {
  const doc = new DOMParser().parseFromString(
    '<html><body><p id="o">Original words here.<span data-translation="yes">译文在这里。</span></p></body></html>',
    "text/html",
  );
  const original = doc.getElementById("o")!.firstChild!;
  const translated = doc.querySelector("[data-translation]")!.firstChild!;
  const rangeOver = (node: Node, start: number, end: number) => {
    const range = doc.createRange();
    range.setStart(node, start);
    range.setEnd(node, end);
    return range;
  };
  const selectionOf = (range: Range): Selection => ({
    key: "book",
    text: range.toString(),
    range,
    index: 1,
    cfi: "epubcfi(/6/4!/4/2,/1:0,/1:5)",
    annotated: false,
    doc,
  });
  const depsWith = (stored: Mark[][], marks: Mark[] = []): MarkingDeps => ({
    view: { addAnnotation: vi.fn(), deleteAnnotation: vi.fn(), deselect: vi.fn() } as unknown as View,
    isGuest: true,
    operations: {} as MarkingDeps["operations"],
    bookId: "b",
    chapter: () => "One",
    marks: () => marks,
    store: async (next) => void stored.push(next),
    uuid: () => "u1",
    now: () => 1,
    warn: vi.fn(),
    error: vi.fn(),
    translation: (range) => translationFieldsOf(rangeHasTranslation(range), target("zh")),
  });

  it.each([
    ["in the translation", () => rangeOver(translated, 0, 2), { hasTranslation: true, targetLanguage: "zh" }],
    ["in the original", () => rangeOver(original, 0, 8), undefined],
  ])("a highlight %s", async (_, range, fields) => {
    const stored: Mark[][] = [];
    await highlightSelection(selectionOf(range()), depsWith(stored));
    const made = stored.at(-1)![0]!;
    expect(made.hasTranslation).toBe(fields?.hasTranslation);
    expect(made.targetLanguage).toBe(fields?.targetLanguage);
  });

  it("an account's highlight hands its fields to the local record's operation", async () => {
    const stored: Mark[][] = [];
    const createNote = vi.fn(async () => ({ code: 0, data: { noteId: "local:1" } }));
    const deps = {
      ...depsWith(stored),
      isGuest: false,
      operations: { createNote } as unknown as MarkingDeps["operations"],
    };
    await highlightSelection(selectionOf(rangeOver(translated, 0, 2)), deps);
    expect(createNote).toHaveBeenCalledWith(
      expect.objectContaining({ hasTranslation: true, targetLanguage: "zh" }),
    );
    expect(stored.at(-1)![0]).toMatchObject({ id: "local:1", hasTranslation: true, targetLanguage: "zh" });
  });

  it("a note written on translation text keeps its fields, and an edit from its badge leaves them", async () => {
    const stored: Mark[][] = [];
    const deps = depsWith(stored);
    const info = {
      cfi: "epubcfi(/6/4!/4/2,/1:0,/1:5)",
      text: "译文",
      note: "mine",
      bookId: "b",
      type: 2,
      ...deps.translation!(rangeOver(translated, 0, 2)),
    };
    await applyReportedChange("add", info, deps);
    const added = stored.at(-1)![0]!;
    expect(added).toMatchObject({ note: "mine", hasTranslation: true, targetLanguage: "zh" });
    const fromBadge = { cfi: info.cfi, text: info.text, bookId: "b", id: added.id, note: "changed" };
    await applyReportedChange("edit", fromBadge, depsWith(stored, [added]));
    expect(stored.at(-1)![0]).toMatchObject({ note: "changed", hasTranslation: true, targetLanguage: "zh" });
  });
});
