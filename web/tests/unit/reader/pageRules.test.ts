import { afterEach, describe, expect, it, vi } from "vitest";
import { readerLayout } from "@/reader/layout";
import { createToolbarController, isToolbarVisible } from "@/reader/toolbar";
import { drawerOffset } from "@/reader/stores/drawerStore";
import { useSidebarStore } from "@/reader/stores/sidebarStore";

const paged = { scrolled: false, maxColumnCount: 2, gapPercentDouble: 12 };

describe("layout sizes", () => {
  it.each([
    [
      "double, no drawer",
      paged,
      0,
      false,
      {
        arrows: { leftWidth: 120, rightWidth: 120, rightOffset: 0 },
        content: { top: 48, bottom: 66, left: 70, right: 70 },
        pdfRightInset: null,
      },
    ],
    [
      "double, pinned drawer",
      paged,
      380,
      false,
      {
        arrows: { leftWidth: 120, rightWidth: 120, rightOffset: 380 },
        content: { top: 48, bottom: 66, left: 70, right: 450 },
        pdfRightInset: null,
      },
    ],
    [
      "PDF with pinned drawer",
      paged,
      380,
      true,
      {
        arrows: { leftWidth: 120, rightWidth: 102, rightOffset: 398 },
        content: { top: 48, bottom: 66, left: 70, right: 380 },
        pdfRightInset: 70,
      },
    ],
    [
      "small gap takes 40 px",
      { scrolled: false, maxColumnCount: 1, gapPercentSingle: 1 },
      0,
      false,
      {
        arrows: { leftWidth: 40, rightWidth: 40, rightOffset: 0 },
        content: { top: 48, bottom: 66, left: 0, right: 0 },
        pdfRightInset: null,
      },
    ],
    [
      "scrolled has no arrows",
      { scrolled: true, gapPercentScroll: 5 },
      0,
      true,
      { arrows: null, content: { top: 48, bottom: 66, left: 0, right: 0 }, pdfRightInset: 0 },
    ],
  ])("%s", (_name, viewSettings, offset, isPdf, expected) => {
    const layout = readerLayout({ viewSettings, windowWidth: 1000, drawerOffset: offset, isPdf });
    expect({
      ...layout,
      arrows: layout.arrows && {
        ...layout.arrows,
        leftWidth: Math.round(layout.arrows.leftWidth),
        rightWidth: Math.round(layout.arrows.rightWidth),
      },
      content: {
        ...layout.content,
        left: Math.round(layout.content.left),
        right: Math.round(layout.content.right),
      },
      pdfRightInset: layout.pdfRightInset === null ? null : Math.round(layout.pdfRightInset),
    }).toEqual(expected);
  });

  it.each([
    ["ai", true, false, "b", 380],
    ["notes", false, true, "b", 380],
    ["ai", false, true, "b", 0],
    ["notes", false, true, "other", 0],
    ["settings", true, true, "b", 0],
  ] as const)("a %s drawer (AI pinned %s, notes pinned %s) for %s pushes %d", (type, ai, notes, key, px) => {
    expect(drawerOffset({ activeType: type, bookKey: key, isAIPinned: ai, isNotesPinned: notes }, "b")).toBe(
      px,
    );
  });
});

describe("toolbar timing", () => {
  afterEach(() => vi.useRealTimers());

  function controller() {
    vi.useFakeTimers();
    const hovered: string[] = [];
    const shows: string[] = [];
    const arrows: boolean[] = [];
    const toolbar = createToolbarController({
      bookKey: "b",
      setHovered: (k) => hovered.push(k),
      recordShow: (t) => shows.push(t),
      onArrowWindow: (open) => arrows.push(open),
    });
    return { toolbar, hovered, shows, arrows };
  }

  it("opening shows it for five seconds, with the arrows", () => {
    const { toolbar, hovered, shows, arrows } = controller();
    toolbar.opened();
    vi.advanceTimersByTime(4999);
    expect(hovered).toEqual(["b"]);
    vi.advanceTimersByTime(1);
    expect(hovered).toEqual(["b", ""]);
    expect(shows).toEqual(["default"]);
    expect(arrows).toEqual([true, false]);
  });

  it("entering the header keeps it, leaving hides it at once", () => {
    const { toolbar, hovered, shows } = controller();
    toolbar.opened();
    toolbar.enter("header");
    vi.advanceTimersByTime(10_000);
    expect(hovered).toEqual(["b", "b"]);
    toolbar.leave();
    expect(hovered.at(-1)).toBe("");
    toolbar.enter("footer");
    expect(shows).toEqual(["default", "hover"]);
  });

  it.each([
    ["page", true],
    ["scroll", true],
    ["navigation", false],
  ])("a relocate for %s while the timer runs hides at once: %s", (reason, hides) => {
    const { toolbar, hovered } = controller();
    toolbar.poke();
    toolbar.relocated(reason);
    expect(hovered.at(-1)).toBe(hides ? "" : "b");
  });

  it("a relocate without a pending timer changes nothing", () => {
    const { toolbar, hovered } = controller();
    toolbar.enter("footer");
    toolbar.relocated("page");
    expect(hovered).toEqual(["b"]);
  });

  it.each([
    [{ hoveredBookKey: "b" }, true],
    [{ hoveredBookKey: "other" }, false],
    [{ sideBarOpen: true }, true],
    [{ drawerOpenForBook: true }, true],
    [{ headerMenuOpen: true }, true],
  ])("%j shows the toolbar: %s", (state, shown) => {
    expect(
      isToolbarVisible({
        bookKey: "b",
        hoveredBookKey: "",
        sideBarOpen: false,
        drawerOpenForBook: false,
        headerMenuOpen: false,
        ...state,
      }),
    ).toBe(shown);
  });
});

describe("side bar", () => {
  it("showing the open tab again hides it and ends the search", () => {
    const store = useSidebarStore.getState();
    store.openSearch("b", "word");
    expect(useSidebarStore.getState()).toMatchObject({
      isSideBarVisible: "contents",
      searchTerm: "word",
      searchRequestId: 1,
    });
    store.toggleSideBar("contents");
    expect(useSidebarStore.getState()).toMatchObject({
      isSideBarVisible: null,
      searchTerm: "",
      searchBookKey: null,
    });
    store.toggleSideBar("contents");
    expect(useSidebarStore.getState().isSideBarVisible).toBe("contents");
  });
});
