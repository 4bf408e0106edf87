import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ContentsTree } from "@/reader/toc/ContentsTree";
import type { ContentsItem } from "@/reader/toc/tree";

// jsdom lays nothing out; the list only needs the observer to exist.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

const item = (label: string, href: string | null, subitems: ContentsItem[] = []): ContentsItem => ({
  label,
  href,
  subitems,
});

const toc = [
  item("Cover", "cover.xhtml"),
  item("Part I", null, [
    item("One", "one.xhtml", [item("One A", "one.xhtml#a"), item("One B", "one.xhtml#b")]),
    item("Two", "two.xhtml"),
  ]),
  item("Notes", "notes.xhtml"),
];

function mount(currentHref: string | undefined, speaking = false) {
  const went: string[] = [];
  const props = { toc, speaking, label: "Contents", onNavigate: (href: string) => went.push(href) };
  const view = render(<ContentsTree {...props} currentHref={currentHref} />);
  const rows = () => screen.getAllByRole("treeitem").map((row) => row.textContent?.replace("▸", "").trim());
  const row = (label: string) => screen.getByRole("treeitem", { name: label });
  const moveTo = (href: string | undefined) => view.rerender(<ContentsTree {...props} currentHref={href} />);
  return { went, rows, row, moveTo };
}

describe("the contents tree", () => {
  afterEach(cleanup);

  it("is an ARIA tree opened toward the current entry, which is marked", () => {
    const { rows, row } = mount("one.xhtml#b");
    expect(screen.getByRole("tree", { name: "Contents" })).toBeInTheDocument();
    expect(rows()).toEqual(["Cover", "Part I", "One", "One A", "One B", "Two", "Notes"]);
    expect(row("One B")).toHaveAttribute("aria-current", "page");
    expect(row("One B")).toHaveAttribute("aria-selected", "true");
    expect(row("One B")).toHaveAttribute("tabindex", "0");
    expect(row("Cover")).toHaveAttribute("tabindex", "-1");
    expect(row("One B")).toHaveAttribute("aria-level", "3");
    expect(row("One B")).toHaveAttribute("aria-posinset", "2");
    expect(row("One B")).toHaveAttribute("aria-setsize", "2");
    expect(row("Part I")).toHaveAttribute("aria-expanded", "true");
    expect(row("Notes")).not.toHaveAttribute("aria-expanded");
  });

  it("does not open by itself while read-aloud speaks, at first or when the entry changes", () => {
    const { rows, moveTo } = mount("one.xhtml#a", true);
    expect(rows()).toEqual(["Cover", "Part I", "Notes"]);
    moveTo("two.xhtml");
    expect(rows()).toEqual(["Cover", "Part I", "Notes"]);
  });

  it("opens toward a later current entry without closing anything", () => {
    const { rows, row, moveTo } = mount("cover.xhtml");
    expect(rows()).toEqual(["Cover", "Part I", "Notes"]);
    moveTo("one.xhtml#a");
    expect(rows()).toEqual(["Cover", "Part I", "One", "One A", "One B", "Two", "Notes"]);
    moveTo("notes.xhtml");
    expect(rows()).toContain("One A");
    expect(row("Notes")).toHaveAttribute("aria-current", "page");
  });

  it.each<[string, string, string[], string | null, string[] | null]>([
    // key, on row, then: the focused row (null: unchanged), the rows (null: unchanged)
    ["ArrowDown", "Cover", [], "Part I", null],
    ["ArrowUp", "Notes", [], "Two", null],
    ["Home", "Two", [], "Cover", null],
    ["End", "Cover", [], "Notes", null],
    ["ArrowUp", "Cover", [], "Cover", null],
    ["ArrowLeft", "Part I", [], null, ["Cover", "Part I", "Notes"]],
    ["ArrowLeft", "One", [], null, ["Cover", "Part I", "One", "Two", "Notes"]],
    ["ArrowRight", "One", ["ArrowLeft"], null, ["Cover", "Part I", "One", "One A", "One B", "Two", "Notes"]],
    ["Enter", "Part I", ["ArrowLeft"], null, ["Cover", "Part I", "One", "One A", "One B", "Two", "Notes"]],
  ])("%s on %s (after %j there)", (key, label, before, focused, after) => {
    const { rows, row } = mount("one.xhtml#a");
    for (const earlier of before) fireEvent.keyDown(row(label), { key: earlier });
    act(() => row(label).focus());
    const shown = rows();
    fireEvent.keyDown(row(label), { key });
    expect(document.activeElement).toBe(row(focused ?? label));
    expect(rows()).toEqual(after ?? shown);
  });

  it.each([
    ["Enter", "Two", ["two.xhtml"]],
    [" ", "One A", ["one.xhtml#a"]],
    ["click", "Notes", ["notes.xhtml"]],
  ])("%s on %s goes to its entry", (key, label, went) => {
    const world = mount("cover.xhtml#x");
    fireEvent.keyDown(world.row("Part I"), { key: "ArrowRight" });
    fireEvent.keyDown(world.row("One"), { key: "ArrowRight" });
    if (key === "click") fireEvent.click(world.row(label));
    else fireEvent.keyDown(world.row(label), { key });
    expect(world.went).toEqual(went);
  });
});
