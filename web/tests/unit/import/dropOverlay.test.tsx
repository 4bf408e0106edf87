import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DropOverlay } from "@/frame/DropOverlay";
import { installNativeFake, type NativeFake } from "../../support/nativeFake";

function dragEvent(type: string, files: File[] = [new File(["x"], "a.epub")]) {
  const event = new Event(type, { bubbles: true, cancelable: true });
  Object.defineProperty(event, "dataTransfer", { value: { types: ["Files"], files } });
  return event;
}

let fake: NativeFake | null = null;
afterEach(() => {
  cleanup();
  fake?.uninstall();
  fake = null;
  vi.useRealTimers();
});

describe("drop overlay", () => {
  it("in a browser: shows on a file drag, hides 160 ms after the last leave, imports the drop", () => {
    vi.useFakeTimers();
    const dropped: File[][] = [];
    render(<DropOverlay ready shellDragActive={false} onBrowserDrop={(files) => dropped.push(files)} />);
    act(() => void document.body.dispatchEvent(dragEvent("dragenter")));
    expect(screen.getByTestId("drop-overlay")).toHaveTextContent("Release to start upload");
    act(() => void document.body.dispatchEvent(dragEvent("dragleave")));
    act(() => vi.advanceTimersByTime(159));
    expect(screen.queryByTestId("drop-overlay")).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByTestId("drop-overlay")).toBeNull();
    const drop = dragEvent("drop");
    act(() => void document.body.dispatchEvent(drop));
    expect(drop.defaultPrevented).toBe(true);
    expect(dropped.map((files) => files.map((f) => f.name))).toEqual([["a.epub"]]);
  });

  it("in a browser: a drop on an upload control or while not ready imports nothing", () => {
    const dropped: File[][] = [];
    const view = render(
      <DropOverlay ready shellDragActive={false} onBrowserDrop={(files) => dropped.push(files)} />,
    );
    const input = document.createElement("input");
    input.type = "file";
    document.body.append(input);
    act(() => void input.dispatchEvent(dragEvent("drop")));
    input.remove();
    view.rerender(
      <DropOverlay ready={false} shellDragActive={false} onBrowserDrop={(files) => dropped.push(files)} />,
    );
    act(() => void document.body.dispatchEvent(dragEvent("drop")));
    expect(dropped).toEqual([]);
  });

  it("in the shell: the webview's own drop is cancelled and imports nothing; the overlay follows the shell", () => {
    fake = installNativeFake({});
    const dropped: File[][] = [];
    const view = render(
      <DropOverlay ready shellDragActive={false} onBrowserDrop={(files) => dropped.push(files)} />,
    );
    const drop = dragEvent("drop");
    act(() => void document.body.dispatchEvent(drop));
    expect(drop.defaultPrevented).toBe(true);
    expect(dropped).toEqual([]);
    act(() => void document.body.dispatchEvent(dragEvent("dragenter")));
    expect(screen.queryByTestId("drop-overlay")).toBeNull();
    view.rerender(<DropOverlay ready shellDragActive onBrowserDrop={(files) => dropped.push(files)} />);
    expect(screen.getByTestId("drop-overlay")).toBeInTheDocument();
  });
});
