import "../../support/nodeBlob";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { asFile, buildEpub, paragraphs } from "../../support/epub";
import { installReaderFacade } from "@/reader/facade";
import { OPEN_MESSAGES, initViewState, initViewStateOnce } from "@/reader/openBook";
import { startReader } from "@/reader/routeStart";
import { resetReaderStore, useReaderStore } from "@/reader/stores/readerStore";
import { useSidebarStore } from "@/reader/stores/sidebarStore";
import { memoryWorld, type MemoryWorld } from "./memoryFacade";

let world: MemoryWorld;
let attempt = 1000;
let epub: File;

beforeEach(async () => {
  world = memoryWorld();
  installReaderFacade(world.facade);
  resetReaderStore();
  epub ??= asFile(
    await buildEpub({ title: "T", chapters: [{ id: "c1", title: "One", body: paragraphs(3) }] }),
  );
});
afterEach(() => installReaderFacade(null));

const state = (key: string) => useReaderStore.getState().getViewState(key);

describe("initViewState", () => {
  it("opens a library book and gives its view state the effective settings", async () => {
    world.library = [{ hash: "h1", bookId: "b1", title: "T", format: "EPUB", fraction: 0.3 }];
    world.files.set("h1", epub);
    await initViewState({ key: "h1" });
    expect(state("h1")).toMatchObject({ key: "h1", loading: false, error: null, isPrimary: true });
    expect(state("h1")?.viewSettings).toMatchObject({ maxColumnCount: 2, gapPercentSingle: 5 });
    const data = world.bookData.get("h1");
    expect(data?.book).toMatchObject({ fraction: 0.3 });
    expect(data?.bookDoc?.sections.length).toBeGreaterThan(0);
    expect(world.calls).toEqual(["detail h1", "content h1"]);
  });

  it("reuses a loaded book unless a reload is forced", async () => {
    world.library = [{ hash: "h1", title: "T", format: "EPUB" }];
    world.files.set("h1", epub);
    await initViewState({ key: "h1" });
    world.calls.length = 0;
    await initViewState({ key: "h1" });
    expect(world.calls).toEqual([]);
    await initViewState({ key: "h1", forceReload: true });
    expect(world.calls).toEqual(["detail h1", "content h1"]);
  });

  it("brings a cloud-only book down, saving it first in the library", async () => {
    world.shelf = {
      code: 0,
      data: [{ bookId: "cloud", sourceFileType: "epub", bookFile: "https://x/f.epub", title: "C" }],
    };
    world.files.set("cloud", epub);
    await initViewState({ key: "cloud" });
    expect(world.calls.slice(0, 3)).toEqual(["bookshelf", "download cloud", "detail cloud"]);
    expect(world.library[0]).toMatchObject({
      hash: "cloud",
      bookId: "cloud",
      format: "EPUB",
      downloadedAt: 1,
    });
    expect(world.saved[0]?.[0]).toMatchObject({ hash: "cloud" });
  });

  it("downloads once more when the stored file is gone, then opens", async () => {
    world.library = [{ hash: "h1", bookId: "b1", title: "T", format: "EPUB" }];
    world.files.set("h1", epub);
    world.failDownloadsOnce.add("h1");
    await initViewState({ key: "h1" });
    expect(world.calls).toEqual(["detail h1", "content h1", "download h1", "content h1"]);
    expect(state("h1")?.error).toBeNull();
  });

  it.each([
    [{ code: 1, data: [] }, OPEN_MESSAGES.remoteListFailed],
    [{ code: 0, data: [{ bookId: "other" }] }, OPEN_MESSAGES.bookNotFound],
  ])("a missing book with the shelf answer %j fails with %s", async (shelf, message) => {
    world.shelf = shelf;
    await expect(initViewState({ key: "nope" })).rejects.toThrow(message);
    expect(state("nope")).toMatchObject({ key: "", loading: false, error: message });
  });

  it("a file that is no book fails the view state", async () => {
    world.library = [{ hash: "h1", title: "T", format: "EPUB" }];
    world.files.set("h1", new File([new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8])], "x.epub"));
    await expect(initViewState({ key: "h1" })).rejects.toThrow();
    expect(state("h1")?.error).toBeTruthy();
  });

  it("points a derived book's source at it and clears an own book's pointer", async () => {
    world.library = [
      { hash: "src", bookId: "S", title: "P", format: "PDF", lastReadBookHash: "old" },
      { hash: "d1", bookId: "S", sourceBookId: "S", title: "P", format: "EPUB" },
      { hash: "own", bookId: "O", title: "O", format: "EPUB", lastReadBookHash: "x" },
    ];
    world.files.set("d1", epub);
    world.files.set("own", epub);
    await initViewState({ key: "d1" });
    expect(world.library.find((b) => b.hash === "src")?.lastReadBookHash).toBe("d1");
    await initViewState({ key: "own" });
    expect(world.library.find((b) => b.hash === "own")).not.toHaveProperty("lastReadBookHash");
  });

  it("runs one load at a time", async () => {
    world.library = [
      { hash: "a", title: "A", format: "EPUB" },
      { hash: "b", title: "B", format: "EPUB" },
    ];
    world.files.set("a", epub);
    world.files.set("b", epub);
    const order: string[] = [];
    const first = initViewStateOnce({ key: "a" }).then(() => order.push("a"));
    const second = initViewStateOnce({ key: "b" }).then(() => order.push("b"));
    await Promise.all([first, second]);
    expect(order).toEqual(["a", "b"]);
    expect(world.calls.indexOf("content b")).toBeGreaterThan(world.calls.indexOf("content a"));
  });
});

describe("setProgress and settings", () => {
  const location = { current: 2, next: 3, total: 9 };
  const put = (key: string, format: string, layout?: string) => {
    world.library = [{ hash: key, title: "T", format }];
    world.bookData.set(key, {
      id: key,
      book: world.library[0]!,
      file: null,
      config: { location: "keep" },
      bookDoc: { rendition: { layout } } as never,
    });
    useReaderStore.getState().putViewState(key, {
      key,
      view: null,
      isPrimary: true,
      loading: false,
      error: null,
      progress: null,
      ribbonVisible: false,
      viewSettings: {},
    });
  };
  const input = {
    location: "epubcfi(/6/2!/4)",
    tocItem: { href: "c1.xhtml", label: "One", id: 0 },
    section: { current: 4, total: 10 },
    pageinfo: location,
    range: null,
    fraction: 0.25,
  };

  it.each([
    ["EPUB", undefined, [3, 9], "epubcfi(/6/2!/4)"],
    ["EPUB", "pre-paginated", [5, 10], "epubcfi(/6/2!/4)"],
    ["PDF", undefined, [3, 9], "keep"],
  ])("a %s (%s) saves the page pair %j and location %s", (format, layout, pair, kept) => {
    put("k", format, layout);
    useReaderStore.getState().setProgress("k", input);
    expect(world.library[0]).toMatchObject({ progress: pair });
    expect(world.bookData.get("k")?.config).toEqual({
      location: kept,
      progress: pair,
      fraction: 0.25,
      updatedAt: 5_000,
    });
    expect(useReaderStore.getState().getProgress("k")).toMatchObject({
      sectionLabel: "One",
      sectionId: 0,
      location: input.location,
    });
  });

  it("a move that is not persisted touches only the view state", () => {
    put("k", "EPUB");
    useReaderStore.getState().setProgress("k", { ...input, persist: false });
    expect(world.library[0]).not.toHaveProperty("progress");
    expect(world.bookData.get("k")?.config).toEqual({ location: "keep" });
    expect(useReaderStore.getState().getProgress("k")?.location).toBe(input.location);
  });

  it("marks the position time in service time", () => {
    put("k", "EPUB");
    useReaderStore.getState().markProgressUpdatedAt("k");
    expect(world.bookData.get("k")?.config).toMatchObject({ progressUpdatedAt: 5_000, updatedAt: 5_000 });
  });

  it("a PDF's config keeps its page mode out of the view settings", () => {
    put("k", "PDF");
    useReaderStore.getState().setViewSettings("k", { scrolled: true, maxColumnCount: 1, zoomLevel: 100 });
    expect(world.bookData.get("k")?.config?.viewSettings).toEqual({ zoomLevel: 100 });
    expect(useReaderStore.getState().getViewSettings("k")).toMatchObject({ scrolled: true });
  });
});

describe("the route start", () => {
  it.each([
    ["an empty library is loaded", [], "h1", false],
    ["a library holding the key is reused", [{ hash: "h1", title: "T", format: "EPUB" }], "h1", true],
    [
      "a library holding it by service id is reused",
      [{ hash: "x", bookId: "h1", title: "T", format: "EPUB" }],
      "h1",
      true,
    ],
    ["a library without the key is loaded", [{ hash: "x", title: "T", format: "EPUB" }], "h1", false],
    ["no key reuses any library", [{ hash: "x", title: "T", format: "EPUB" }], null, true],
  ])("%s", async (_name, library, key, reuse) => {
    world.library = library;
    let loads = 0;
    const service = await world.facade.appService();
    world.facade.appService = async () => ({
      ...service,
      loadLibraryBooks: async () => {
        loads++;
        return [{ hash: "h1", title: "T", format: "EPUB" }];
      },
    });
    const settings = await startReader(++attempt, key);
    expect(settings).toBe(world.settings);
    expect(loads).toBe(reuse ? 0 : 1);
  });

  it("gives the side bar the width its last drag saved", async () => {
    world.settings = {
      ...world.settings,
      globalReadSettings: { ...world.settings.globalReadSettings, sideBarWidth: "31.5%" },
    };
    await startReader(++attempt, "h1");
    expect(useSidebarStore.getState().sideBarWidth).toBe("31.5%");
  });

  it("runs once per attempt and fails with the stage", async () => {
    world.facade.appService = async () => {
      throw new Error("no database");
    };
    const run = ++attempt;
    const first = startReader(run, "h1");
    expect(startReader(run, "h1")).toBe(first);
    await expect(first).rejects.toThrow("no database");
  });
});
