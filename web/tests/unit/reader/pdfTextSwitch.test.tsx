import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installConversionDeps, PdfTextSwitch } from "@/reader/conversion/TextSwitch";
import { installReaderFacade, type ReaderLibraryEntry } from "@/reader/facade";
import { fake, type Fake } from "./conversionFake";
import { memoryWorld } from "./memoryFacade";

const PDF_ENTRY = { hash: "pdfhash", bookId: "b1", title: "Manual", format: "PDF" } as ReaderLibraryEntry;

function mount(book: Partial<ReaderLibraryEntry>, service: Fake | null, library: ReaderLibraryEntry[] = []) {
  const world = memoryWorld();
  const entry = { ...PDF_ENTRY, ...book } as ReaderLibraryEntry;
  world.library.push(entry, ...library);
  world.bookData.set("key", { id: entry.hash, book: entry, file: null, config: {}, bookDoc: null });
  installReaderFacade(world.facade);
  installConversionDeps(service ? () => service.deps : null);
  render(<PdfTextSwitch bookKey="key" />);
}

const switchElement = () => screen.getByTestId("pdf-text-switch");

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  installConversionDeps(null);
  installReaderFacade(null);
});

describe("PDF/text switch", () => {
  it("an encrypted PDF: a disabled switch that tells why, no status asked", () => {
    const service = fake();
    mount({ pdfEncrypted: true }, service);
    expect(switchElement()).toBeDisabled();
    expect(switchElement().getAttribute("aria-label")).toBe("reader_pdf_encrypted_cant_convert");
    expect(service.calls).toEqual([]);
  });

  it.each([
    { name: "not a PDF", book: { format: "EPUB" }, shown: false },
    { name: "a guest's PDF without a status", book: {}, shown: true },
  ])("$name", ({ book, shown }) => {
    mount(book, null);
    expect(screen.queryByTestId("pdf-text-switch") !== null).toBe(shown);
  });

  it("a text version made from a PDF offers the PDF and goes back to it", async () => {
    const service = fake(
      {},
      { hash: "epubhash", bookId: "b1", sourceBookId: "b1", title: "Manual", format: "EPUB" },
    );
    await service.deps.saveBooks([{ hash: "pdfhash", bookId: "b1", title: "Manual", format: "PDF" }]);
    mount({ hash: "epubhash", sourceBookId: "b1", format: "EPUB" }, service, [PDF_ENTRY]);
    expect(switchElement().textContent).toBe("reader_pdf_view_as_pdf");
    fireEvent.click(switchElement());
    await waitFor(() => expect(service.opened).toEqual([["pdfhash", { forceReload: "true" }]]));
  });

  it.each([
    { answer: { epubStatus: 1, status: "parsing_pdf", current: 3, total: 9 }, progress: 30 },
    { answer: { epubStatus: 4 }, disabled: "reader_pdf_cant_convert" },
    { answer: { epubStatus: 2 }, text: "reader_pdf_view_as_text" },
  ])("status $answer.epubStatus", async ({ answer, progress, disabled, text }) => {
    localStorage.setItem("pdf2epub-tip", "true");
    const service = fake({ takePendingNotice: () => false });
    service.answers = [answer];
    mount({}, service);
    await waitFor(() => expect(service.calls).toContain("status"));
    await waitFor(() => {
      if (progress !== undefined)
        expect(switchElement().getAttribute("aria-valuenow")).toBe(String(progress));
      if (disabled) expect(switchElement().getAttribute("aria-label")).toBe(disabled);
      if (text) expect(switchElement().textContent).toBe(text);
    });
  });
});
