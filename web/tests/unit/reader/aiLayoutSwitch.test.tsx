import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { App } from "antd";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AiLayoutSwitch, installLayoutDeps } from "@/reader/aiLayout/AiLayoutSwitch";
import type { AiLayoutDeps } from "@/reader/aiLayout/flows";
import { installReaderFacade, type ReaderLibraryEntry } from "@/reader/facade";
import { layoutFake } from "./layoutFake";
import { memoryWorld } from "./memoryFacade";

globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

const TEXT = {
  hash: "txthash",
  bookId: "t1",
  title: "Notes",
  format: "EPUB",
  sourceFileType: "txt",
} as ReaderLibraryEntry;

function mount(book: ReaderLibraryEntry, library: ReaderLibraryEntry[], deps: AiLayoutDeps | null) {
  const world = memoryWorld();
  world.library.push(book, ...library);
  world.bookData.set("key", { id: book.hash, book, file: null, config: {}, bookDoc: null });
  installReaderFacade(world.facade);
  installLayoutDeps(deps ? () => deps : null);
  const setHeaderMenuOpen = vi.fn();
  render(
    <App>
      <AiLayoutSwitch bookKey="key" setHeaderMenuOpen={setHeaderMenuOpen} />
    </App>,
  );
  return setHeaderMenuOpen;
}

const button = () => screen.getByTestId("ai-layout-switch");

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  installLayoutDeps(null);
  installReaderFacade(null);
});

describe("AI layout button", () => {
  it.each([
    { name: "a PDF", book: { ...TEXT, sourceFileType: undefined, format: "PDF" } },
    { name: "a plain EPUB", book: { ...TEXT, sourceFileType: undefined } },
  ])("not on $name", ({ book }) => {
    mount(book as ReaderLibraryEntry, [], null);
    expect(screen.queryByTestId("ai-layout-switch")).toBeNull();
  });

  it("a guest's text book: the hint keeps the header shown until it is dismissed", async () => {
    const open = mount(TEXT, [], null);
    expect(screen.getByTestId("ai-layout-hint").textContent).toContain("ai_layout_try_hint");
    expect(open).toHaveBeenLastCalledWith(true);
    fireEvent.click(screen.getByText("common_got_it"));
    await waitFor(() => expect(button().getAttribute("aria-label")).toBe("ai_layout_title"));
    expect(open).toHaveBeenLastCalledWith(false);
    expect(JSON.parse(localStorage.getItem("defaultLocalCache") ?? "{}")).toMatchObject({
      txt2epubTip: true,
    });
  });

  it("the status on opening: a progress circle while the service works", async () => {
    const f = layoutFake({}, TEXT);
    f.answers = [{ epubStatus: 1 }];
    f.config.transformPercent = 41;
    mount(TEXT, [], f.deps);
    await waitFor(() => expect(button().getAttribute("aria-valuenow")).toBe("42"));
  });

  it("on the optimised version: the way back", async () => {
    const version = { hash: "aihash", bookId: "t1", sourceBookId: "t1", title: "Notes", format: "EPUB" };
    const back = vi.fn(async () => ({ ok: false, dontRemind: false }));
    const f = layoutFake({ confirm: back }, version);
    mount(version as ReaderLibraryEntry, [TEXT], f.deps);
    expect(button().getAttribute("aria-label")).toBe("ai_layout_view_original");
    fireEvent.click(button());
    await waitFor(() => expect(back).toHaveBeenCalled());
    expect(f.calls).not.toContain("status");
  });
});
