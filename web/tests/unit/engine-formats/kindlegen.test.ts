// Kindle books compiled by a real compiler from EPUBs of ours open through KF8 (combined files and
// their KF8 part alone) with the EPUB's text, non-ASCII included, and through MOBI 6 with the same
// text; a file marked encrypted is refused.
import "../../support/nodeBlob";
import { resolveObjectURL } from "node:buffer";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { makeBook } from "@/engine/book";
import { ProtectedBookError } from "@/engine/errors";
import { KF8_FALLBACK } from "@/engine/mobi";
import type { Book, Logger } from "@/engine/types";
import { asFile } from "../../support/epub";
import {
  compiledSampleBooks,
  KINDLE_SAMPLE_TEXTS,
  kindleSampleSpec,
  markedEncrypted,
  removeKindlegen,
  withoutBoundary,
  type CompiledBooks,
} from "../../support/kindlegen";

let books: CompiledBooks;
let epubTexts: string[];
// A book without a style sheet compiles to one flow of text, whose header names no FDST record.
let oneFlow: CompiledBooks;
let oneFlowTexts: string[];

const textOf = (doc: Document) => (doc.body.textContent ?? "").replace(/\s+/g, " ").trim();

/** The sections' texts; `lastFirst` reads them from the last, so that text comes from the back. */
async function sectionTexts(book: Book, lastFirst = false): Promise<string[]> {
  const texts: string[] = [];
  const order = book.sections.map((_, i) => (lastFirst ? book.sections.length - 1 - i : i));
  for (const i of order) texts[i] = textOf(await book.sections[i]!.createDocument!());
  return texts;
}

function recorder() {
  const warnings: string[] = [];
  const logger: Logger = {
    debug() {},
    info() {},
    warn: (...a) => warnings.push(a.map(String).join(" ")),
    error() {},
  };
  return { warnings, logger };
}

const open = (bytes: Uint8Array, name: string, logger?: Logger) =>
  makeBook(new File([bytes as Uint8Array<ArrayBuffer>], name), { logger });

beforeAll(async () => {
  books = await compiledSampleBooks();
  epubTexts = await sectionTexts(await makeBook(asFile(books.epub)));
  oneFlow = await compiledSampleBooks(kindleSampleSpec(2, false));
  oneFlowTexts = await sectionTexts(await makeBook(asFile(oneFlow.epub)));
}, 60_000);

afterAll(() => removeKindlegen());

describe("compiled Kindle books", () => {
  it.each([
    ["a combined PalmDOC", "combined", "book.mobi", false],
    ["a combined Huffman", "huffman", "book.mobi", false],
    ["a KF8-only", "azw3", "book.azw3", false],
    ["a combined one-flow", "combined", "book.mobi", true],
    ["a one-flow KF8-only", "azw3", "book.azw3", true],
  ] as const)(
    "open %s file as KF8 with the EPUB's text, images and contents",
    async (_, which, name, single) => {
      const { warnings, logger } = recorder();
      const book = await open((single ? oneFlow : books)[which], name, logger);
      const expected = single ? oneFlowTexts : epubTexts;
      expect(warnings.filter((w) => w.includes(KF8_FALLBACK))).toEqual([]);
      expect(book.toc?.map((i) => i.label)).toEqual(expected.map((_, i) => `Chapter ${i + 1}`));
      expect(book.toc?.every((i) => i.href.startsWith("kindle:pos:"))).toBe(true);
      expect(book.metadata.title).toBe("Kindle “Sample”");
      // Read from the last section first: a record read from the back is placed by the record
      // size, which Huffman-coded records do not all hold.
      const texts = await sectionTexts(book, true);
      expect(texts).toEqual(expected);
      for (const sample of KINDLE_SAMPLE_TEXTS) expect(texts[0]).toContain(sample);
      const last = book.sections.length - 1;
      const doc = await book.sections[last]!.createDocument!();
      const image = resolveObjectURL(doc.querySelector("img")!.getAttribute("src")!);
      expect(image?.type).toMatch(/^image\//);
      expect(image?.size).toBeGreaterThan(0);
      if (!single) expect(doc.querySelector("link[rel=stylesheet]")?.getAttribute("href")).toMatch(/^blob:/);
      const target = (await book.resolveHref(book.toc![last]!.href)) as {
        index: number;
        anchor: (d: Document) => Element | null;
      };
      expect(target.index).toBe(last);
      expect(target.anchor(doc)?.textContent).toBe(`Chapter ${last + 1}`);
      book.destroy();
    },
  );

  it("opens the MOBI 6 part with the EPUB's text, characters split across records included", async () => {
    const book = await open(withoutBoundary(books.combined), "book.mobi");
    expect((await sectionTexts(book)).join(" ").trim()).toBe(epubTexts.join(" "));
  });

  it.each([
    ["a combined", "combined", "book.mobi"],
    ["a KF8-only", "azw3", "book.azw3"],
  ] as const)("refuse %s file marked encrypted", async (_, which, name) => {
    await expect(open(markedEncrypted(books[which]), name)).rejects.toThrow(ProtectedBookError);
  });
});
