import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type AiLayoutDeps, createAiLayout } from "@/reader/aiLayout/flows";
import {
  type LayoutButtonInput,
  MAX_TEXT_BYTES,
  findOptimisedVersion,
  isLayoutSource,
  layoutButton,
  layoutSourceOf,
} from "@/reader/aiLayout/rules";
import { DONE, type LayoutFake, TEXT, VERSION, layoutFake } from "./layoutFake";

const results = (f: LayoutFake) =>
  f.usage.filter((event) => event.id === "logic_reader_aiLayout").map((event) => event.result);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("scope and lookup", () => {
  it.each([
    { book: TEXT, source: true },
    { book: { ...TEXT, format: "TXT" }, source: false },
    { book: { ...TEXT, sourceBookId: "t0" }, source: false },
    { book: { hash: "e", format: "EPUB" }, source: false },
  ])("isLayoutSource %#", ({ book, source }) => expect(isLayoutSource(book)).toBe(source));

  it("a derived record's text source by bookId, else hash; none for a PDF source", () => {
    const pdf = { hash: "p", bookId: "t1", format: "PDF" };
    expect(layoutSourceOf(VERSION, [pdf, TEXT])).toBe(TEXT);
    expect(layoutSourceOf({ ...VERSION, sourceBookId: "txthash" }, [TEXT])).toBe(TEXT);
    expect(layoutSourceOf(VERSION, [pdf])).toBeUndefined();
  });

  it("the optimised version: by source, then bookId, then epubBookId, then the derived last read", () => {
    const bySource = { hash: "a", sourceBookId: "txthash", format: "EPUB" };
    const byBookId = { hash: "b", bookId: "t1", format: "EPUB" };
    const byEpubId = { hash: "c", bookId: "e9", format: "EPUB" };
    const byLastRead = { hash: "d", sourceBookId: "x", format: "EPUB" };
    const notDerived = { hash: "d", format: "EPUB" };
    const text = { ...TEXT, epubBookId: "e9", lastReadBookHash: "d" };
    const all = [byLastRead, byEpubId, byBookId, bySource, TEXT];
    expect(findOptimisedVersion(text, all)).toBe(bySource);
    expect(findOptimisedVersion(text, all.slice(0, 3))).toBe(byBookId);
    expect(findOptimisedVersion(text, all.slice(0, 2))).toBe(byEpubId);
    expect(findOptimisedVersion(text, all.slice(0, 1))).toBe(byLastRead);
    expect(findOptimisedVersion(text, [notDerived, TEXT])).toBeUndefined();
    expect(findOptimisedVersion(TEXT, [{ ...TEXT, format: "PDF", hash: "z" }])).toBeUndefined();
  });
});

describe("button", () => {
  const input = (patch: Partial<LayoutButtonInput>): LayoutButtonInput => ({
    onVersion: false,
    uploading: false,
    downloading: false,
    status: { epubStatus: 0 },
    isGuest: false,
    hasEpubBookId: false,
    tipDismissed: true,
    percent: 40,
    ...patch,
  });
  it.each([
    [{ onVersion: true }, { label: "ai_layout_view_original", action: "back", icon: "return" }],
    [{ uploading: true }, { label: "ai_layout_title", blink: true }],
    [{ tipDismissed: false }, { kind: "tip", label: "ai_layout_try_hint", action: "start" }],
    [
      { tipDismissed: false, hasEpubBookId: true },
      { kind: "tip", action: "open" },
    ],
    [{}, { label: "ai_layout_title", action: "start", icon: "reflow" }],
    [{ hasEpubBookId: true }, { label: "ai_layout_view_optimized", action: "open" }],
    [{ status: { epubStatus: 1 } }, { kind: "progress", percent: 40 }],
    [
      { status: { epubStatus: 1 }, percent: -1 },
      { kind: "progress", percent: 0 },
    ],
    [{ status: { epubStatus: 2 } }, { label: "ai_layout_view_optimized", action: "open" }],
    [
      { status: { epubStatus: 2 }, downloading: true, percent: 98 },
      { kind: "progress", percent: 98 },
    ],
    [{ status: { epubStatus: 3 } }, { label: "ai_layout_title", action: "start" }],
    [{ status: { epubStatus: 4 } }, { kind: "disabled", label: "reader_pdf_cant_convert" }],
    [
      { status: null, isGuest: true },
      { label: "ai_layout_title", action: "start" },
    ],
    [{ status: null, isGuest: true, tipDismissed: false }, { kind: "tip" }],
    [{ status: null }, { kind: "none" }],
  ] as [Partial<LayoutButtonInput>, object][])("%j", (patch, expected) =>
    expect(layoutButton(input(patch))).toMatchObject(expected),
  );
});

describe("status", () => {
  it("+1 per answer every 5 s up to 95, then 100 when done, and polling stops", async () => {
    const f = layoutFake();
    f.config.transformPercent = 93;
    f.config.transformDoneConfirmed = true;
    f.answers = [{ epubStatus: 1 }, new Error("offline"), { epubStatus: 1 }, { epubStatus: 1 }, DONE];
    const layout = createAiLayout(f.deps);
    await layout.refresh();
    expect(f.published).toEqual([94]);
    await vi.advanceTimersByTimeAsync(4999);
    expect(f.calls.filter((c) => c === "status")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(f.published).toEqual([94, 95, 95, 100]);
    expect(f.config.transformPercent).toBe(100);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(f.calls.filter((c) => c === "status")).toHaveLength(5);
    expect(f.dialogs).toEqual([]);
    layout.close();
  });

  it.each([3, 4])(
    "status %i: one toast with retry, -1 once, usage layout_failed once",
    async (epubStatus) => {
      const f = layoutFake();
      const layout = createAiLayout(f.deps);
      await layout.follow({ epubStatus });
      await layout.follow({ epubStatus });
      expect(f.published).toEqual([-1]);
      expect(f.errors).toEqual(["ai_layout_failed"]);
      expect(results(f)).toEqual(["layout_failed"]);
      expect(layout.state().status?.epubStatus).toBe(epubStatus);
      f.retry!();
      await vi.waitFor(() => expect(f.calls).toContain("start"));
      expect(f.config.transformPercent).toBe(0);
    },
  );
});

describe("starting", () => {
  it.each([
    {
      name: "a 60 MB text",
      patch: { textFileSize: async () => 60_000_000 },
      calls: [] as string[],
      result: "file_too_large",
      info: "ai_layout_file_too_large",
    },
    {
      name: "no seat",
      patch: { capacityFull: async () => true },
      calls: ["size"],
      result: "no_seat",
      info: "ai_layout_please_wait",
    },
    { name: "refused", answer: false, calls: ["size", "capacity"], result: "confirm_denied" },
    {
      name: "a guest's upload that fails",
      patch: {
        isGuest: () => true,
        briefInfo: async () => ({ code: 1 }),
        waitForTransfer: async () => Promise.reject(new Error("gone")),
      },
      calls: ["size", "capacity", "metadata", "enqueue"],
      result: "upload_failed",
    },
  ])("$name: stops with its usage result", async ({ patch, answer, calls, result, info }) => {
    const f = layoutFake(patch as Partial<AiLayoutDeps>);
    if (answer === false) f.answer = { ok: false, dontRemind: true };
    await createAiLayout(f.deps).start();
    expect(f.calls).toEqual(calls);
    expect(results(f)).toEqual([result]);
    expect(f.infos).toEqual(info ? [info] : []);
    expect(f.cache.size).toBe(0);
    if (result === "upload_failed") expect(f.errors).toEqual(["library_upload_fail"]);
  });

  it("the size limit is inclusive of 50 MiB", async () => {
    const f = layoutFake({ textFileSize: async () => MAX_TEXT_BYTES });
    await createAiLayout(f.deps).start();
    expect(f.calls).toContain("start");
  });

  it("a second click while the first start asks joins it", async () => {
    const f = layoutFake();
    const layout = createAiLayout(f.deps);
    await Promise.all([layout.start(), layout.start()]);
    expect(f.dialogs).toEqual(["ai_layout_start"]);
    expect(f.calls.filter((c) => c === "start")).toHaveLength(1);
  });

  it("a failed capacity query stops silently", async () => {
    const f = layoutFake({ capacityFull: async () => Promise.reject(new Error("502")) });
    await createAiLayout(f.deps).start();
    expect(f.calls).not.toContain("start");
    expect([f.infos, f.errors, f.dialogs, f.usage]).toEqual([[], [], [], []]);
  });

  it("confirmed with the box checked: started, and the next start asks nothing", async () => {
    const f = layoutFake({ isGuest: () => true, briefInfo: async () => ({ code: 1 }) });
    f.answer = { ok: true, dontRemind: true };
    const layout = createAiLayout(f.deps);
    await layout.start();
    expect(f.calls).toEqual(["size", "capacity", "metadata", "enqueue", "wait", "start"]);
    expect(f.config).toMatchObject({ transformPercent: 0, transformDoneConfirmed: false });
    expect(layout.state().status).toMatchObject({ epubStatus: 1 });
    await layout.start();
    expect(f.dialogs).toEqual(["ai_layout_start"]);
  });
});

describe("completion", () => {
  it("sets a safe cover, shows the dialog once, and view now opens without the forward question", async () => {
    const f = layoutFake({ askCompleted: async () => (f.calls.push("dialog"), true) });
    f.config.fraction = 0.3;
    const layout = createAiLayout(f.deps);
    await layout.follow(DONE);
    await layout.follow(DONE);
    expect(f.calls.filter((c) => c === "dialog")).toHaveLength(1);
    expect(f.config.transformDoneConfirmed).toBe(true);
    expect(f.saved[0]).toEqual([expect.objectContaining({ hash: "txthash", coverImageUrl: DONE.coverUrl })]);
    expect(f.covers).toEqual([DONE.coverUrl]);
    expect(f.usage.map((event) => event.id)).toEqual(
      expect.arrayContaining(["show_reader_aiLayout_complete", "click_reader_aiLayout_view"]),
    );
    expect(results(f)).toEqual(["succeed"]);
    expect(f.dialogs).toEqual([]);
    const all = new Map(f.saved.flat().map((b) => [b.hash, b]));
    expect(all.get("epubhash")).toMatchObject({ bookId: "t1", sourceBookId: "t1", deletedAt: 1000 });
    expect(all.get("epubhash")).not.toHaveProperty("sourcePageCount");
    expect(all.get("txthash")).toMatchObject({ epubBookId: "t1", lastReadBookHash: "epubhash" });
    expect(f.progress.map((p) => [p.bookKey, p.fraction])).toEqual([
      ["txthash", 0.3],
      ["epubhash", 0.3],
    ]);
    expect(f.opened).toEqual([["epubhash", { forceReload: "true" }]]);
  });

  it.each([
    {
      name: "an unsafe cover",
      status: { ...DONE, coverUrl: "javascript:alert(1)" },
      confirmed: false,
      dialog: 1,
    },
    { name: "already confirmed", status: DONE, confirmed: true, dialog: 0 },
  ])("$name", async ({ status, confirmed, dialog }) => {
    const f = layoutFake();
    f.config.transformDoneConfirmed = confirmed;
    await createAiLayout(f.deps).follow(status);
    expect(f.calls.filter((c) => c === "dialog")).toHaveLength(dialog);
    expect(f.saved.flat().some((b) => "coverImageUrl" in b)).toBe(false);
    expect(f.covers).toEqual([]);
  });
});

describe("switching", () => {
  it("forward asks, a refusal opens nothing, a checked box is kept for the next switch", async () => {
    const f = layoutFake();
    await f.deps.saveBooks([VERSION]);
    const layout = createAiLayout(f.deps);
    f.answer = { ok: false, dontRemind: true };
    await layout.open();
    expect(f.opened).toEqual([]);
    f.answer = { ok: true, dontRemind: true };
    await layout.open();
    await layout.open();
    expect(f.dialogs).toEqual(["ai_layout_switch_to_optimized", "ai_layout_switch_to_optimized"]);
    expect(f.usage.map((event) => event.popup)).toEqual([1, 1, 0]);
    expect(f.opened.map(([key]) => key)).toEqual(["aihash", "aihash"]);
  });

  it("back asks, then carries the position to the text found by bookId", async () => {
    const f = layoutFake({}, VERSION);
    await f.deps.saveBooks([{ ...TEXT, hash: "other", bookId: "t9" }, TEXT]);
    f.config.fraction = 0.6;
    await createAiLayout(f.deps).back();
    expect(f.dialogs).toEqual(["ai_layout_switch_to_original"]);
    expect(f.progress.map((p) => [p.bookKey, p.fraction])).toEqual([
      ["aihash", 0.6],
      ["txthash", 0.6],
    ]);
    expect(f.opened).toEqual([["txthash", { forceReload: "true" }]]);
  });

  it.each([
    {
      name: "no version and no address",
      book: TEXT,
      run: "open",
      failure: "Converted EPUB is unavailable",
      error: "library_book_corrupted",
    },
    {
      name: "a text without bookId",
      book: { ...TEXT, bookId: null },
      status: DONE,
      run: "open",
      failure: "Source TXT is unavailable",
      error: "library_book_corrupted",
    },
    {
      name: "a version without its text",
      book: VERSION,
      run: "back",
      failure: "Source TXT is unavailable",
      error: "common_operation_failed",
    },
  ])("$name: $failure", async ({ book, status, run, failure, error }) => {
    const f = layoutFake({}, book);
    f.config.transformDoneConfirmed = true;
    const layout = createAiLayout(f.deps);
    if (status) await layout.follow(status);
    await (run === "open" ? layout.open() : layout.back());
    expect(f.failures).toEqual([failure]);
    expect(f.errors).toEqual([error]);
    expect(f.opened).toEqual([]);
  });
});
