// Every MOBI 6, KF8, FB2 and comic book tells which contents entry a place belongs to: the locator
// built from the book's own splitting of its contents links finds, for a range at each entry's
// target, that entry (or one with the same target).
import "../../support/nodeBlob";
import { describe, expect, it } from "vitest";
import { unzlibSync } from "fflate";
import { makeComicBook } from "@/engine/comic";
import { makeFB2 } from "@/engine/fb2";
import { MOBI } from "@/engine/mobi";
import { TocLocator } from "@/engine/progress";
import type { Book, TOCItem } from "@/engine/types";
import { makeZipLoader } from "@/engine/zip";
import { cbzFile, fb2File } from "../../support/formatFixtures";
import { kf8File, mobi6File } from "../../support/mobiWriter";

const blob = (bytes: Uint8Array, name: string) => new File([bytes as Uint8Array<ArrayBuffer>], name);
const mobi = (bytes: Uint8Array) => new MOBI({ unzlib: unzlibSync }).open(blob(bytes, "a.mobi"));

// Links by file position: each placeholder is replaced by the byte offset of its marker.
function mobi6Book(): Uint8Array {
  let html =
    `<html><head><guide><reference type="toc" title="Contents" filepos=P_TOC_____ /></guide></head><body>` +
    `<mbp:pagebreak/>TOC<p><a filepos=P_ONE_____>One</a></p><blockquote><p><a filepos=P_ONE_A___>One A</a></p></blockquote>` +
    `<p><a filepos=P_TWO_____>Two</a></p><mbp:pagebreak/>` +
    `<h1>One</h1><p>${"first ".repeat(40)}</p><h2>One A</h2><p>${"second ".repeat(40)}</p>` +
    `<mbp:pagebreak/><h1>Two</h1><p>More.</p></body></html>`;
  const at = (marker: string) => new TextEncoder().encode(html.slice(0, html.indexOf(marker))).length;
  const positions: Record<string, number> = {
    P_TOC_____: at("TOC<p>"),
    P_ONE_____: at("<h1>One"),
    P_ONE_A___: at("<h2>One A"),
    P_TWO_____: at("<h1>Two"),
  };
  for (const [marker, position] of Object.entries(positions))
    html = html.replace(marker, String(position).padStart(10, "0"));
  return mobi6File(html);
}

const kf8Book = () =>
  kf8File({
    sections: [
      {
        head: `<html xmlns="http://www.w3.org/1999/xhtml"><head></head><body>`,
        fragments: [
          `<h1 id="c1">One</h1><p>${"first ".repeat(40)}</p>`,
          `<h2 aid="a1">One A</h2><p>second</p>`,
        ],
        tail: "</body></html>",
      },
      {
        head: `<html xmlns="http://www.w3.org/1999/xhtml"><head></head><body>`,
        fragments: [`<h1 id="c2">Two</h1>`],
        tail: "</body></html>",
      },
    ],
    ncx: [
      { label: "One", level: 0, fid: 0, off: 0 },
      { label: "One A", level: 1, fid: 1, off: 0, parent: 0 },
      { label: "Two", level: 0, fid: 2, off: 0 },
    ],
  });

const fb2Book = () =>
  makeFB2(
    blob(
      fb2File({
        body:
          `<section><title><p>One</p></title><p>${"first ".repeat(40)}</p>` +
          `<section><title><p>One A</p></title><p>second</p></section>` +
          `<section><title><p>One B</p></title><p>third</p></section></section>` +
          `<section><title><p>Two</p></title><p>More.</p></section>`,
      }),
      "a.fb2",
    ),
  );

const comicBook = async () => {
  const file = blob(await cbzFile(["p10.png", "p02.png", "p01.png"]), "a.cbz");
  return makeComicBook(await makeZipLoader(file), file);
};

const flatten = (items: TOCItem[]): TOCItem[] => items.flatMap((i) => [i, ...flatten(i.subitems ?? [])]);

describe("contents entries of a place", () => {
  it.each([
    ["MOBI 6", () => mobi(mobi6Book()), ["One", "One A", "Two"]],
    ["KF8", () => mobi(kf8Book()), ["One", "One A", "Two"]],
    ["FB2", fb2Book, ["One", "One A", "One B", "Two"]],
    ["comic", comicBook, ["p01.png", "p02.png", "p10.png"]],
  ] as [string, () => Promise<Book>, string[]][])("%s", async (_, make, labels) => {
    const book = await make();
    expect(book.splitTOCHref).toBeTypeOf("function");
    expect(book.getTOCFragment).toBeTypeOf("function");
    const locator = await TocLocator.create(book.toc, book as Parameters<typeof TocLocator.create>[1]);
    const items = flatten(book.toc ?? []);
    expect(items.map((i) => i.label)).toEqual(labels);
    const found: string[] = [];
    for (const item of items) {
      const target = await book.resolveHref(item.href);
      expect(target, item.label).not.toBeNull();
      const section = book.sections[target!.index]!;
      // A comic page has no document of its own to search: a blank one stands in.
      const doc = section.createDocument
        ? await section.createDocument()
        : document.implementation.createHTMLDocument();
      const anchor = typeof target!.anchor === "function" ? target!.anchor(doc) : null;
      const range = doc.createRange();
      if (anchor instanceof Element) range.setStartBefore(anchor);
      else range.setStart(doc.body ?? doc.documentElement, 0);
      found.push(locator.getProgress(target!.index, range)?.label ?? "");
    }
    expect(found).toEqual(labels);
    book.destroy();
  });
});
