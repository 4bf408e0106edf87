import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getLocalCacheItem, setLocalCacheItems } from "@/frame/localCache";
import {
  TEMPORARY_PROGRESS_KEY,
  decideRestore,
  restoreInputsOf,
  restorePosition,
  serviceTimeMs,
  type PositionView,
} from "@/reader/position/restore";
import type { BookConfig, ReaderLibraryEntry } from "@/reader/facade";
import type { Location } from "@/engine";

const CFI_A = "epubcfi(/6/4!/4/2/1:0)";
const CFI_B = "epubcfi(/6/8!/4/2/1:0)";
const book = (extra: Partial<ReaderLibraryEntry> = {}): ReaderLibraryEntry => ({
  hash: "h1",
  bookId: "b1",
  title: "T",
  format: "EPUB",
  ...extra,
});

describe("restore mode", () => {
  it.each<[string, Partial<ReaderLibraryEntry>, BookConfig, boolean, string]>([
    [
      "equal fractions keep the local CFI",
      { fraction: 0.4, lastReadAt: 9e12 },
      { fraction: 0.4, location: CFI_A },
      false,
      "local-cfi",
    ],
    [
      "equal as numbers, one as text",
      { fraction: "0.40" },
      { fraction: 0.4, location: CFI_A },
      false,
      "local-cfi",
    ],
    [
      "newer remote wins over a local CFI",
      { fraction: 0.7, lastReadAt: 2000 },
      { fraction: 0.4, location: CFI_A, progressUpdatedAt: 1000 },
      false,
      "remote-fraction",
    ],
    [
      "older remote loses",
      { fraction: 0.7, lastReadAt: 500 },
      { fraction: 0.4, location: CFI_A, progressUpdatedAt: 1_000_000 },
      false,
      "local-cfi",
    ],
    [
      "remote CFI without fraction",
      { curLocation: CFI_B, updatedAt: 5e12 },
      { location: CFI_A, progressUpdatedAt: 1 },
      false,
      "remote-cfi",
    ],
    [
      "a PDF ignores every CFI",
      { curLocation: CFI_B },
      { location: CFI_A, fraction: 0.3 },
      true,
      "local-fraction",
    ],
    [
      "a PDF takes the newer remote fraction",
      { fraction: 0.9, lastReadAt: 2e12 },
      { fraction: 0.3, progressUpdatedAt: 1e12 },
      true,
      "remote-fraction",
    ],
    ["nothing at all", {}, {}, false, "book-start"],
    ["a PDF with only a CFI", {}, { location: CFI_A }, true, "book-start"],
  ])("%s", (_name, record, config, isPdf, mode) => {
    expect(decideRestore(restoreInputsOf(book(record), config, isPdf)).mode).toBe(mode);
  });

  it.each([
    [1_700_000_000, 1_700_000_000_000],
    ["1700000000", 1_700_000_000_000],
    [1_700_000_000_000, 1_700_000_000_000],
    ["1700000000000", 1_700_000_000_000],
    ["2023-11-14T22:13:20Z", 1_700_000_000_000],
    ["soon", 0],
    [undefined, 0],
  ])("service time %j reads %d ms", (value, ms) => expect(serviceTimeMs(value)).toBe(ms));

  it("remote seconds are compared with local ms", () => {
    // 1,700,000,000 s is later than 1,699,999,999,000 ms.
    const decision = decideRestore(
      restoreInputsOf(
        book({ fraction: 0.8, lastReadAt: 1_700_000_000 }),
        { fraction: 0.1, location: CFI_A, progressUpdatedAt: 1_699_999_999_000 },
        false,
      ),
    );
    expect(decision.mode).toBe("remote-fraction");
  });
});

function fakeView(resolvable: (cfi: string) => boolean) {
  const moves: unknown[] = [];
  const view: PositionView & { moves: unknown[] } = {
    moves,
    lastLocation: null,
    async goTo(cfi) {
      if (!resolvable(cfi)) return undefined;
      moves.push(cfi);
      (view as { lastLocation: unknown }).lastLocation = { cfi, fraction: 0.25 } as Location;
      return { index: 1 };
    },
    async goToFraction(fraction) {
      moves.push(fraction);
    },
  };
  return view;
}

describe("restoring", () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => localStorage.clear());
  const quiet = () => {};

  it.each<[string, BookConfig, Partial<ReaderLibraryEntry>, unknown[]]>([
    ["an unresolved local CFI goes to the local fraction", { location: CFI_A, fraction: 0.3 }, {}, [0.3]],
    [
      "an unresolved CFI with a winning remote goes to the remote fraction",
      { location: CFI_A, fraction: 0.3 },
      { curLocation: CFI_B, fraction: 0.6, lastReadAt: 5e12 },
      [0.6],
    ],
    ["an unresolved CFI without a fraction goes to the start", { location: CFI_A }, {}, [0]],
    ["an out-of-range fraction goes to the start", { fraction: 1.5 }, {}, [0]],
    ["a malformed CFI goes to the fallback", { location: "epubcfi(((", fraction: 0.5 }, {}, [0.5]],
  ])("%s", async (_name, config, record, moves) => {
    const view = fakeView(() => false);
    await restorePosition({
      bookKey: "h1",
      book: book(record),
      config,
      isPdf: false,
      view,
      onNoteJump: quiet,
      log: quiet,
    });
    expect(view.moves).toEqual(moves);
  });

  it("a failed book start fails the opening", async () => {
    const view = fakeView(() => true);
    view.goToFraction = () => Promise.reject(new Error("no sections"));
    await expect(
      restorePosition({
        bookKey: "h1",
        book: book(),
        config: {},
        isPdf: false,
        view,
        onNoteJump: quiet,
        log: quiet,
      }),
    ).rejects.toThrow("no sections");
  });

  it("a note jump wins by book key, hash, then bookId, and is consumed", async () => {
    setLocalCacheItems({ [TEMPORARY_PROGRESS_KEY]: JSON.stringify({ b1: CFI_B, other: CFI_A }) });
    const view = fakeView(() => true);
    const jumped: Location[] = [];
    const outcome = await restorePosition({
      bookKey: "h1",
      book: book(),
      config: { location: CFI_A, fraction: 0.1 },
      isPdf: false,
      view,
      onNoteJump: (l) => jumped.push(l),
      log: quiet,
    });
    expect(outcome).toEqual({ source: "note", cfi: CFI_B });
    expect(jumped.map((l) => l.cfi)).toEqual([CFI_B]);
    expect(getLocalCacheItem(TEMPORARY_PROGRESS_KEY)).toBeUndefined();
  });

  it("a note jump that no longer resolves falls back to the saved position and is removed", async () => {
    setLocalCacheItems({ [TEMPORARY_PROGRESS_KEY]: JSON.stringify({ h1: CFI_B }) });
    const view = fakeView((cfi) => cfi === CFI_A);
    const outcome = await restorePosition({
      bookKey: "h1",
      book: book(),
      config: { location: CFI_A, fraction: 0.1 },
      isPdf: false,
      view,
      onNoteJump: () => expect.fail("no jump"),
      log: quiet,
    });
    expect(outcome).toEqual({ source: "saved", mode: "local-cfi" });
    expect(view.moves).toEqual([CFI_A]);
    expect(getLocalCacheItem(TEMPORARY_PROGRESS_KEY)).toBeUndefined();
  });

  it("an unreadable note member is removed", async () => {
    setLocalCacheItems({ [TEMPORARY_PROGRESS_KEY]: "{not json" });
    const view = fakeView(() => true);
    await restorePosition({
      bookKey: "h1",
      book: book(),
      config: {},
      isPdf: false,
      view,
      onNoteJump: quiet,
      log: quiet,
    });
    expect(getLocalCacheItem(TEMPORARY_PROGRESS_KEY)).toBeUndefined();
  });

  it("writes the decision with its inputs to the console", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    await restorePosition({
      bookKey: "h1",
      book: book({ fraction: 0.2 }),
      config: {},
      isPdf: false,
      view: fakeView(() => true),
      onNoteJump: quiet,
    });
    const record = info.mock.calls.find((c) => (c[1] as { phase?: string })?.phase === "restore")?.[1];
    expect(record).toMatchObject({
      bookKey: "h1",
      bookId: "b1",
      format: "EPUB",
      mode: "remote-fraction",
      source: "remote",
    });
  });
});
