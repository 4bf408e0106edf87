import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { WebLogProvider } from "@/frame/weblog/WebLogProvider";
import { PdfZoomControl } from "@/reader/pdf/ZoomControl";
import { EMPTY_VIEW_STATE, resetReaderStore, useReaderStore } from "@/reader/stores/readerStore";

function mount(zoomLevel: number, isPDF = true) {
  const attributes: Record<string, string> = {};
  useReaderStore.getState().putViewState("book", {
    ...EMPTY_VIEW_STATE,
    key: "book",
    loading: false,
    viewSettings: { zoomLevel },
    view: {
      book: { isPDF },
      renderer: { setAttribute: (name: string, value: string) => (attributes[name] = value) },
    } as never,
  });
  render(
    <WebLogProvider send={async () => {}}>
      <PdfZoomControl bookKey="book" />
    </WebLogProvider>,
  );
  const level = () => useReaderStore.getState().viewStates.book?.viewSettings?.zoomLevel;
  return { attributes, level };
}

describe("PDF zoom control", () => {
  beforeEach(() => resetReaderStore());
  afterEach(() => cleanup());

  it.each([
    ["-", 50, 50, "0.5"],
    ["-", 60, 50, "0.5"],
    ["+", 500, 500, "5"],
    ["+", 90, 100, "fit-page"],
    ["230%", 230, 100, "fit-page"],
  ])("%s at %s gives %s", (button, from, to, zoom) => {
    const { attributes, level } = mount(from);
    fireEvent.click(button.endsWith("%") ? screen.getByText(button) : screen.getByLabelText(button));
    expect(level()).toBe(to);
    expect(attributes.zoom).toBe(zoom);
    expect(screen.getByText(`${to}%`)).toBeTruthy();
  });

  it("marks its ends and shows nothing for a text book", () => {
    mount(50);
    expect(screen.getByLabelText("-").className).toContain("inert");
    expect(screen.getByLabelText("+").className).not.toContain("inert");
    cleanup();
    resetReaderStore();
    mount(100, false);
    expect(screen.queryByTestId("pdf-zoom")).toBeNull();
  });
});
