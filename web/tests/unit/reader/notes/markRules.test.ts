import { describe, expect, it } from "vitest";
import { rangeRelation } from "@/reader/notes/relation";
import { selectionStatus, storedMarks, drawingOf, type Mark } from "@/reader/notes/marks";
import { countNotes } from "@/store/libraryStores";
import { highlightDecision, noteDecision, popupItems, type PopupContext } from "@/reader/notes/actions";

const range = (base: string, start: string, end: string) => `epubcfi(${base},${start},${end})`;
const P = "/6/4!/4/2";

describe("range relation", () => {
  it.each([
    ["same ends", range(P, "/1:0", "/1:9"), range(P, "/1:0", "/1:9"), "equal"],
    ["wider on both sides", range(P, "/1:0", "/1:9"), range(P, "/1:2", "/1:5"), "contains"],
    ["inside", range(P, "/1:2", "/1:5"), range(P, "/1:0", "/1:9"), "contained"],
    ["crossing", range(P, "/1:0", "/1:5"), range(P, "/1:3", "/1:9"), "overlap"],
    ["apart", range(P, "/1:0", "/1:2"), range(P, "/1:5", "/1:9"), "disjoint"],
    ["touching ends", range(P, "/1:0", "/1:5"), range(P, "/1:5", "/1:9"), "disjoint"],
    ["assertions are ignored", range("/6/4[c1]!/4[p]/2", "/1:0", "/1:9"), range(P, "/1:0", "/1:9"), "equal"],
    ["a missing offset is 0", range(P, "/1", "/1:9"), range(P, "/1:0", "/1:9"), "equal"],
    // A path that is a prefix of another comes first.
    ["a shorter start path first", range("/6/4!/4", "/2", "/8"), range(P, "/1:0", "/1:3"), "contains"],
    // Containing, but its start reaches in from another branch.
    ["start on another branch", range("/6/4!/4", "/1:0", "/6/1:0"), range(P, "/1:0", "/1:3"), "overlap"],
    [
      "another indirection",
      range("/6/4!/4/2!/4", "/1:0", "/1:9"),
      range("/6/4!/4/2!/4", "/1:3", "/1:4"),
      "contains",
    ],
    ["another section", range("/6/6!/4/2", "/1:0", "/1:9"), range(P, "/1:0", "/1:9"), "disjoint"],
  ])("%s", (_name, a, b, expected) => {
    expect(rangeRelation(a, b)).toBe(expected);
  });

  it.each([
    ["not a CFI", "hello"],
    ["a point, not a range", "epubcfi(/6/4!/4/2/1:0)"],
    ["a non-numeric step", range("/6/x!/4", "/1:0", "/1:2")],
    ["an unclosed assertion", range("/6/4[a!/4", "/1:0", "/1:2")],
    ["a non-numeric offset", range(P, "/1:a", "/1:2")],
    ["a megabyte", range(`/6/4!${"/2".repeat(500_000)}`, "/1:0", "/1:2")],
    ["deep indirection", range(`/6/4${"!/4".repeat(20)}`, "/1:0", "/1:2")],
    ["a number", 42],
  ])("%s is invalid", (_name, a) => {
    expect(rangeRelation(a, range(P, "/1:0", "/1:9"))).toBe("invalid");
    expect(rangeRelation(range(P, "/1:0", "/1:9"), a)).toBe("invalid");
  });
});

let ids = 0;
const mark = (start: number, end: number, note: string | null = null, extra: Partial<Mark> = {}): Mark => ({
  id: `m${++ids}`,
  type: "annotation",
  cfi: range(P, `/1:${start}`, `/1:${end}`),
  text: "x",
  note,
  ...extra,
});
const selection = (start: number, end: number) => range(P, `/1:${start}`, `/1:${end}`);

describe("selection status", () => {
  it.each([
    ["nothing around", [], 1],
    [
      "deleted and bookmark marks take no part",
      [mark(0, 20, null, { deletedAt: 1 }), mark(0, 20, null, { type: "bookmark" })],
      1,
    ],
    ["crossing one highlight", [mark(0, 12)], 2],
    ["inside a highlight", [mark(0, 20)], 3],
    ["equal to a highlight", [mark(10, 15)], 3],
    ["crossing one note", [mark(12, 30, "n")], 4],
    ["inside a note", [mark(0, 20, "n")], 5],
    ["inside a highlight and a note", [mark(0, 20), mark(5, 18, "n")], 6],
    ["crossing a highlight and one note", [mark(0, 12), mark(13, 30, "n")], 7],
    ["holding one highlight", [mark(11, 12)], 8],
    ["holding two highlights", [mark(11, 12), mark(13, 14)], 9],
    ["inside a highlight, crossing a note", [mark(0, 20), mark(14, 30, "n")], 10],
    ["holding one note", [mark(11, 12, "n")], 10],
    ["holding two notes", [mark(11, 12, "n"), mark(13, 14, "n")], 11],
    ["holding a highlight and a note", [mark(11, 12), mark(13, 14, "n")], 12],
    ["crossing two notes", [mark(0, 12, "n"), mark(13, 30, "n")], 13],
    ["crossing two highlights", [mark(0, 12), mark(13, 30)], 14],
  ])("%s", (_name, marks, expected) => {
    expect(selectionStatus(selection(10, 15), marks as Mark[])).toBe(expected);
  });

  it("is 1 without a CFI and ignores marks whose range is invalid", () => {
    expect(selectionStatus(null, [mark(0, 20)])).toBe(1);
    expect(selectionStatus(selection(10, 15), [{ ...mark(0, 1), cfi: "epubcfi(junk)" }])).toBe(1);
  });
});

describe("actions by status", () => {
  it.each([
    [[4, 5, 7, 10, 11, 12, 13], "refuse"],
    [[2, 8, 9, 14], "merge"],
    [[3, 6], "remove"],
    [[1], "create"],
  ] as const)("highlight %j: %s", (statuses, kind) => {
    for (const status of statuses) expect(highlightDecision(status).kind).toBe(kind);
  });

  it("the highlight item keeps the note inside both, and the note item edits that note", () => {
    expect(highlightDecision(6)).toEqual({ kind: "remove", keepNote: true });
    expect(highlightDecision(3)).toEqual({ kind: "remove", keepNote: false });
    expect(noteDecision(6)).toEqual({ kind: "editHolding" });
  });

  it.each<[number, object]>([
    [11, { kind: "refuse", message: "reader_note_cant_merge" }],
    [13, { kind: "refuse", message: "reader_note_cant_merge" }],
    [1, { kind: "create" }],
    // Over noted marks the note edited keeps its text (also for 7 and 10).
    ...[4, 5, 7, 10, 12].map((s): [number, object] => [s, { kind: "merge", takesNote: true }]),
    ...[2, 3, 8, 9, 14].map((s): [number, object] => [s, { kind: "merge", takesNote: false }]),
  ])("note %i", (status, decision) => {
    expect(noteDecision(status as never)).toEqual(decision);
  });
});

describe("pop-up items", () => {
  const all: PopupContext = {
    status: 1,
    textLength: 10,
    isTextBook: false,
    hasSession: true,
    listenAvailable: true,
    translateAllowed: false,
    aiAvailable: true,
    audioIssueAvailable: true,
    containsTranslation: false,
  };
  const names = (context: Partial<PopupContext>) =>
    popupItems({ ...all, ...context }).map((item) => item.name);

  it.each([
    ["everything connected", {}, ["listen", "copy", "search", "highlight", "note", "ai", "audioIssue"]],
    [
      "300 characters keep the report",
      { textLength: 300 },
      ["listen", "copy", "search", "highlight", "note", "ai", "audioIssue"],
    ],
    ["301 hide the report", { textLength: 301 }, ["listen", "copy", "search", "highlight", "note", "ai"]],
    ["3,000 keep marking", { textLength: 3000 }, ["listen", "copy", "search", "highlight", "note", "ai"]],
    ["3,001 hide marking and AI", { textLength: 3001 }, ["listen", "copy", "search"]],
    ["a text book marks nothing", { isTextBook: true }, ["listen", "copy", "search", "ai", "audioIssue"]],
    ["no session, no report", { hasSession: false }, ["listen", "copy", "search", "highlight", "note", "ai"]],
    [
      "unconnected features",
      { listenAvailable: false, aiAvailable: false, audioIssueAvailable: false },
      ["copy", "search", "highlight", "note"],
    ],
    [
      "translation allowed",
      { translateAllowed: true, listenAvailable: false, aiAvailable: false, audioIssueAvailable: false },
      ["copy", "translate", "search", "highlight", "note"],
    ],
  ])("%s", (_name, context, expected) => {
    expect(names(context)).toEqual(expected);
  });

  it.each<[number, string, string]>([
    [1, "reader_highlight", "reader_note_add"],
    [3, "reader_remove_highlight", "reader_note_add"],
    [6, "reader_remove_highlight", "reader_note_edit"],
    ...[4, 5, 7, 10, 11, 12].map((s): [number, string, string] => [
      s,
      "reader_highlight",
      "reader_note_edit",
    ]),
    ...[2, 8, 9, 13, 14].map((s): [number, string, string] => [s, "reader_highlight", "reader_note_add"]),
  ])("labels of status %i", (status, highlight, note) => {
    const items = popupItems({ ...all, status: status as never });
    expect(items.find((i) => i.name === "highlight")?.label).toBe(highlight);
    expect(items.find((i) => i.name === "note")?.label).toBe(note);
  });

  it("the listen item tells that translation text is not read", () => {
    expect(popupItems({ ...all, containsTranslation: true })[0]?.label).toBe(
      "reader_selection_contains_translation_not_supported",
    );
  });
});

describe("records", () => {
  it("stores one mark per id, type and range, keeping deleted bookmarks for revival", () => {
    const a = mark(0, 1);
    const gone = mark(2, 3, null, { type: "bookmark", deletedAt: 5 });
    const stored = storedMarks([
      a,
      { ...a },
      { ...a, type: "bookmark" },
      mark(2, 3, null, { deletedAt: 5 }),
      gone,
    ]);
    expect(stored.map((m) => [m.id, m.type])).toEqual([
      [a.id, "annotation"],
      [a.id, "bookmark"],
      [gone.id, "bookmark"],
    ]);
  });

  it.each([
    [{ note: null }, { style: "underline", color: "#C9AA76" }],
    [{ note: "n" }, { style: "underline", color: "#007BFF" }],
    [
      { note: "n", style: "highlight", color: "#ff0000" },
      { style: "highlight", color: "#ff0000" },
    ],
  ])("draws %j as %j", (fields, drawing) => {
    expect(drawingOf({ id: "1", type: "annotation", ...fields })).toEqual(drawing);
  });
});

describe("library counts", () => {
  it("count live annotations only", () => {
    const booknotes = [
      { id: "1", type: "annotation", note: null },
      { id: "2", type: "annotation", note: "n" },
      { id: "3", type: "annotation", note: null, deletedAt: 5 },
      { id: "4", type: "annotation", note: "n", deletedAt: 5 },
      { id: "5", type: "bookmark", note: "" },
    ];
    expect(countNotes({ booknotes })).toEqual({ noteCount: 1, highlightCount: 1 });
  });
});
