import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PdfBoxSection } from "@/reader/pdf/BoxSection";
import { useSettingsReveal } from "@/reader/settings/reveal";
import { EMPTY_VIEW_STATE, resetReaderStore, useReaderStore } from "@/reader/stores/readerStore";

function mount(isPDF: boolean) {
  const given: object[] = [];
  const book = { isPDF, setPdfBoxSelectionSettings: (settings: object) => given.push(settings) };
  useReaderStore.getState().putViewState("book", {
    ...EMPTY_VIEW_STATE,
    key: "book",
    loading: false,
    view: { book } as never,
  });
  render(<PdfBoxSection bookKey="book" />);
  return given;
}

describe("PDF box-selection section", () => {
  beforeEach(() => resetReaderStore());
  afterEach(() => {
    cleanup();
    useSettingsReveal.setState({ revealed: false });
  });

  it("shows only when revealed and for a PDF", () => {
    mount(true);
    expect(screen.queryByTestId("pdf-box-settings")).toBeNull();
    cleanup();
    useSettingsReveal.setState({ revealed: true });
    mount(false);
    expect(screen.queryByTestId("pdf-box-settings")).toBeNull();
  });

  it("hands each change to the book, the punctuation switch inverted", () => {
    useSettingsReveal.setState({ revealed: true });
    const given = mount(true);
    const punctuation = screen.getByLabelText("标点框选");
    expect(punctuation.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(punctuation);
    fireEvent.click(screen.getByLabelText("段落框选"));
    expect(given).toEqual([
      expect.objectContaining({ skipPunctuationCharacterBox: false, paragraphBoxEnabled: false }),
      expect.objectContaining({
        skipPunctuationCharacterBox: false,
        paragraphBoxEnabled: true,
        paragraphSplitEnabled: true,
      }),
    ]);
    expect(screen.getByLabelText("标点框选").getAttribute("aria-checked")).toBe("true");
  });
});
