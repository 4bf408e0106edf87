import { describe, expect, it } from "vitest";
import { applyNoteChange } from "@/reader/notes/changes";
import type { Mark } from "@/reader/notes/marks";
import { applyGuestChange, withId } from "@/reader/statistics/guestStatistics";

const mark = (id: string, fields: Partial<Mark> = {}): Mark => ({
  id,
  type: "annotation",
  cfi: `c-${id}`,
  text: id,
  note: null,
  createdAt: 1,
  ...fields,
});
const make = { id: () => "fresh", now: 100 };

describe("applying a note change", () => {
  const marks = [mark("a"), mark("b", { note: "old" }), mark("a", { type: "bookmark" })];

  it.each([
    [
      "del removes the annotation only",
      "del",
      { id: "a", text: "", cfi: "c-a", bookId: "x" },
      ["b", "a"],
      ["a"],
      null,
    ],
    [
      "add appends a new note",
      "add",
      { text: "t", cfi: "c-n", bookId: "x", note: "n" },
      ["a", "b", "a", "fresh"],
      [],
      "fresh",
    ],
    [
      "edit replaces by id",
      "edit",
      { id: "b", text: "b", cfi: "c-b", bookId: "x", note: "new" },
      ["a", "b", "a"],
      ["b"],
      "b",
    ],
    [
      "combine replaces the old marks",
      "combine",
      { text: "ab", cfi: "c-ab", bookId: "x", note: "n", oldNotes: ["a", "b"] },
      ["a", "fresh"],
      ["a", "b"],
      "fresh",
    ],
  ] as const)("%s", (_name, opt, info, ids, erased, drawn) => {
    const applied = applyNoteChange(
      marks,
      opt,
      { ...info, oldNotes: "oldNotes" in info ? [...info.oldNotes] : undefined },
      make,
    );
    expect(applied.marks.map((m) => m.id)).toEqual(ids);
    expect(applied.erased.map((m) => m.id)).toEqual(erased);
    expect(applied.drawn?.id ?? null).toBe(drawn);
  });

  it("colours by note and keeps the creation time of an edited mark", () => {
    const edited = applyNoteChange(
      marks,
      "edit",
      { id: "b", text: "b", cfi: "c-b", bookId: "x", note: "new" },
      make,
    );
    expect(edited.drawn).toMatchObject({ note: "new", color: "#007BFF", createdAt: 1, updatedAt: 100 });
    const highlight = applyNoteChange([], "add", { text: "t", cfi: "c", bookId: "x", note: "" }, make);
    expect(highlight.drawn).toMatchObject({ note: null, color: "#C9AA76", style: "underline" });
  });
});

describe("guest statistics", () => {
  const day = (d: number) => new Date(2026, 0, d, 12).getTime();

  it("adds ids to today's entry once and spans the days", () => {
    let record = applyGuestChange(
      undefined,
      (today) => void (today.notes = withId(today.notes, "n1")),
      day(5),
    );
    record = applyGuestChange(record, (today) => void (today.notes = withId(today.notes, "n1")), day(5));
    record = applyGuestChange(record, (today) => void (today.notes = withId(today.notes, "n2")), day(7));
    expect(record.dailyStats.map((d) => [d.day, d.notes, d.targetReadingTime])).toEqual([
      ["2026-01-05", "n1", 30],
      ["2026-01-07", "n2", 30],
    ]);
    expect([record.startDay, record.endDay]).toEqual(["2026-01-05", "2026-01-07"]);
  });
});
