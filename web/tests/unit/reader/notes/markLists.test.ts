import { describe, expect, it, vi } from "vitest";
import { joinTexts, mergeWithMarks } from "@/reader/notes/merge";
import { placePopup, popupSize, type PopupPlacementInput } from "@/reader/notes/popupGeometry";
import { saveNote, deleteNoteOf, type MarkOperations, type NoteInfo } from "@/reader/notes/editing";
import { sort } from "@/reader/notes/grouping";
import { labelLanguage, timeLabel } from "@/reader/notes/timeLabel";
import type { Mark } from "@/reader/notes/marks";

describe("merge joins", () => {
  it.each([
    ["overlapping ends", "hello wor", "world", "hello world"],
    ["one holds the other", "a big cat", "big", "a big cat"],
    ["the other holds one", "big", "a big cat", "a big cat"],
    ["no overlap", "abc", "def", "abcdef"],
  ])("%s", (_name, a, b, joined) => {
    expect(joinTexts(a, b)).toBe(joined);
  });

  // One text node "0123456789abcdefghij"; a CFI here is "start-end" of its offsets.
  const doc = document.implementation.createHTMLDocument("");
  doc.body.textContent = "0123456789abcdefghij";
  const node = doc.body.firstChild!;
  const resolve = (cfi: string) => {
    const m = /^(\d+)-(\d+)$/.exec(cfi);
    if (!m) return null;
    const r = doc.createRange();
    r.setStart(node, Number(m[1]));
    r.setEnd(node, Number(m[2]));
    return r;
  };
  const cfiOf = (r: Range) => `${r.startOffset}-${r.endOffset}`;
  const at = (id: string, cfi: string): Mark => ({
    id,
    type: "annotation",
    cfi,
    text: resolve(cfi)?.toString(),
  });

  it("joins a selection with the marks around it and skips those that fail", () => {
    const log = vi.fn();
    const selection = { cfi: "5-8", text: "567", range: resolve("5-8")! };
    const marks = [at("left", "2-6"), at("bad", "junk"), at("right", "7-12"), at("far", "15-18")];
    const merged = mergeWithMarks(selection, marks, { resolve, cfiOf, log });
    expect(merged).toMatchObject({ cfi: "2-12", text: "23456789ab" });
    expect(merged.merged.map((m) => m.id)).toEqual(["left", "right"]);
    expect(log.mock.calls.map(([text]) => text)).toEqual([
      "mark bad is not merged",
      "mark far is not merged",
    ]);
  });

  it("skips a mark whose union has no CFI", () => {
    const selection = { cfi: "5-8", text: "567", range: resolve("5-8")! };
    const merged = mergeWithMarks(selection, [at("left", "2-6")], { resolve, cfiOf: () => null });
    expect(merged).toMatchObject({ cfi: "5-8", text: "567", merged: [] });
  });
});

describe("pop-up geometry", () => {
  const base: PopupPlacementInput = {
    area: { width: 1200, height: 800 },
    viewport: { top: 0, height: 800, width: 1200 },
    windowWidth: 1200,
    firstLine: { left: 400, top: 400, right: 700, bottom: 420 },
    lastLine: { left: 400, top: 420, right: 700, bottom: 440 },
    selection: { left: 400, top: 400, right: 700, bottom: 440 },
    items: 4,
    blank: false,
    vertical: false,
  };

  it.each([
    [480, 1.25],
    [481, 1.15],
    [1024, 1.15],
    [1025, 1],
  ])("a %i px window scales by %d", (windowWidth, scale) => {
    expect(popupSize(1200, windowWidth, 7, false)).toEqual({
      margin: 10 * scale,
      width: 360,
      height: 7 * 36 * scale + 24 * scale,
    });
    expect(popupSize(1200, windowWidth, 7, true).height).toBeCloseTo(62 * scale);
  });

  it.each([
    ["a wide area", 1200, 360],
    ["a narrow area", 300, 280],
    ["a tiny area", 100, 120],
  ])("width in %s", (_name, width, expected) => {
    expect(popupSize(width, 1200, 3, false).width).toBe(expected);
  });

  it.each([
    [
      "more room below",
      {
        firstLine: { left: 400, top: 300, right: 700, bottom: 320 },
        lastLine: { left: 400, top: 320, right: 700, bottom: 340 },
      },
      { side: "below", top: 351, left: 550 },
    ],
    [
      "more room above",
      {
        firstLine: { left: 400, top: 600, right: 700, bottom: 620 },
        lastLine: { left: 400, top: 620, right: 700, bottom: 640 },
      },
      { side: "above", top: 600 - 12 - 168 },
    ],
    [
      "only above fits",
      {
        firstLine: { left: 400, top: 300, right: 700, bottom: 320 },
        lastLine: { left: 400, top: 700, right: 700, bottom: 720 },
      },
      { side: "above", top: 300 - 12 - 168 },
    ],
    [
      "a narrow selection starts at its right end",
      { selection: { left: 400, top: 400, right: 500, bottom: 440 } },
      { left: 500 },
    ],
    [
      "kept inside the area on the right",
      { selection: { left: 1000, top: 400, right: 1150, bottom: 440 } },
      { left: 1200 - 8 - 360 },
    ],
    [
      "kept 98 px from the viewport's top",
      {
        firstLine: { left: 400, top: 30, right: 700, bottom: 50 },
        lastLine: { left: 400, top: 30, right: 700, bottom: 50 },
        area: { width: 1200, height: 240 },
      },
      { top: 98 },
    ],
    [
      "vertical text beside it",
      { vertical: true, selection: { left: 800, top: 100, right: 820, bottom: 500 } },
      { side: "left", left: 800 - 6 - 360, top: 100 },
    ],
    [
      "vertical text on the right side",
      { vertical: true, selection: { left: 100, top: 100, right: 120, bottom: 500 } },
      { side: "right", left: 126 },
    ],
  ])("%s", (_name, input, expected) => {
    expect(placePopup({ ...base, ...input } as PopupPlacementInput)).toMatchObject(expected);
  });
});

describe("editor outcomes", () => {
  const ops = (code = 0): MarkOperations & Record<string, ReturnType<typeof vi.fn>> => ({
    createNote: vi.fn(async () => ({ code, data: { noteId: "n1" } })),
    editNote: vi.fn(async () => ({ code, data: {} })),
    combineNotes: vi.fn(async () => ({ code, data: { noteId: "n2" } })),
    deleteNote: vi.fn(async () => ({ code, data: {} })),
  });
  const info: NoteInfo = { text: "words", cfi: "c", bookId: "b" };

  it.each([
    ["a new note", info, "add", "createNote", "n1"],
    ["an existing mark", { ...info, id: "old" }, "edit", "editNote", "old"],
    ["over marks", { ...info, oldNotes: ["a", "b"] }, "combine", "combineNotes", "n2"],
  ])("%s", async (_name, given, outcome, operation, id) => {
    const operations = ops();
    const result = await saveNote(given, "thought", { isGuest: false, operations });
    expect(result).toEqual({ kind: "reported", outcome, info: { ...given, note: "thought", id } });
    expect(operations[operation]).toHaveBeenCalledOnce();
    const guest = ops();
    expect(await saveNote(given, "thought", { isGuest: true, operations: guest })).toMatchObject({ outcome });
    for (const call of Object.values(guest)) expect(call).not.toHaveBeenCalled();
  });

  it("sends a combination as a note with the replaced marks", async () => {
    const operations = ops();
    await saveNote({ ...info, oldNotes: ["a"] }, "t", { isGuest: false, operations });
    expect(operations.combineNotes).toHaveBeenCalledWith(
      expect.objectContaining({ type: 2, oldNotes: ["a"], note: "t" }),
    );
  });

  it.each([
    ["2,999 characters save", 2999, "reported"],
    ["3,000 are refused before any call", 3000, "warned"],
  ])("%s", async (_name, length, kind) => {
    const operations = ops();
    const result = await saveNote({ ...info, text: "x".repeat(length) }, "t", { isGuest: false, operations });
    expect(result.kind).toBe(kind);
    expect(operations.createNote).toHaveBeenCalledTimes(kind === "reported" ? 1 : 0);
  });

  it("keeps the editor open on another code and passes exceptions on", async () => {
    expect(await saveNote(info, "t", { isGuest: false, operations: ops(3) })).toEqual({ kind: "kept" });
    expect(await deleteNoteOf({ ...info, id: "x" }, { isGuest: false, operations: ops(3) })).toEqual({
      kind: "kept",
    });
    const failing = { ...ops(), createNote: vi.fn(async () => Promise.reject(new Error("down"))) };
    await expect(saveNote(info, "t", { isGuest: false, operations: failing })).rejects.toThrow("down");
  });

  it("deletes through the service for an account and at once for a guest", async () => {
    const operations = ops();
    expect(await deleteNoteOf({ ...info, id: "x" }, { isGuest: false, operations })).toMatchObject({
      outcome: "del",
    });
    expect(operations.deleteNote).toHaveBeenCalledWith("x");
    const guest = ops();
    expect(await deleteNoteOf({ ...info, id: "x" }, { isGuest: true, operations: guest })).toMatchObject({
      outcome: "del",
    });
    expect(guest.deleteNote).not.toHaveBeenCalled();
  });
});

describe("grouping by section", () => {
  const at = (section: number, rest: string, chapter?: string) => ({
    position: `epubcfi(/6/${(section + 1) * 2}!/4/${rest})`,
    chapter,
  });

  it("orders sections and reading order, titling a group by its first chapter", () => {
    const marks = [
      at(3, "2/1:0", "Three"),
      at(1, "8/1:0"),
      at(1, "2/1:5", "One"),
      at(2, "2/1:0", "Two"),
      at(1, "2/1:1"),
    ];
    const groups = sort(marks);
    expect(groups.map(([index, group]) => [index, group.chapter])).toEqual([
      [1, "One"],
      [2, "Two"],
      [3, "Three"],
    ]);
    expect(groups[0]![1].items.map((m) => m.position)).toEqual([
      marks[4]!.position,
      marks[2]!.position,
      marks[1]!.position,
    ]);
  });

  it("groups ranges by their common parent and drops unparseable positions", () => {
    const groups = sort(
      [{ cfi: "epubcfi(/6/4!/4/2,/1:0,/1:3)", chapter: "A" }, { cfi: "junk" }, { cfi: undefined }],
      "cfi",
    );
    expect(groups.map(([index]) => index)).toEqual([1]);
  });
});

describe("time labels", () => {
  // Fixed zone (the test run's TZ is UTC) and clock.
  const now = new Date(2026, 5, 15, 18, 0).getTime();
  const today = new Date(2026, 5, 15, 9, 5).getTime();
  const thisYear = new Date(2026, 2, 7, 21, 30).getTime();
  const lastYear = new Date(2025, 11, 31, 23, 59).getTime();

  it.each([
    ["zh-CN", "09:05", "3月7日 21:30", "2025年12月31日 23:59"],
    ["zh-TW", "09:05", "3月7日 21:30", "2025年12月31日 23:59"],
    ["ja", "09:05", "3月7日 21:30", "2025年12月31日 23:59"],
    ["ko", "09:05", "3월 7일 21:30", "2025년 12월 31일 23:59"],
    ["en", "09:05", "Mar 7 21:30", "Dec 31, 2025 23:59"],
  ])("%s", (language, a, b, c) => {
    expect([today, thisYear, lastYear].map((time) => timeLabel(time, language, now))).toEqual([a, b, c]);
  });

  it("is empty without a time and picks its language", () => {
    expect(timeLabel(undefined, "en", now)).toBe("");
    expect(timeLabel(0, "en", now)).toBe("");
    expect([
      labelLanguage("zh-TW"),
      labelLanguage(null, "ja-JP"),
      labelLanguage(null, null),
      labelLanguage("en-GB"),
    ]).toEqual(["zh-TW", "ja", "en", "en"]);
  });
});
