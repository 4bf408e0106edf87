import { trackObjectURLs } from "../../support/nodeBlob";
import { describe, expect, it } from "vitest";
import { makeBook } from "@/engine/book";
import { FormatError } from "@/engine/formatError";
import { makeFB2, INVALID_FB2 } from "@/engine/fb2";
import { NO_IMAGES } from "@/engine/comic";
import type { Book } from "@/engine/types";
import { cbzFile, fb2File, fbzFile, PNG_BASE64, type FB2Spec } from "../../support/formatFixtures";

const asBlob = (bytes: Uint8Array, name: string) => new File([bytes as Uint8Array<ArrayBuffer>], name);
const fb2 = (spec: FB2Spec) => makeFB2(asBlob(fb2File(spec), "a.fb2"));
const body = async (book: Book, index = 0) => (await book.sections[index]!.createDocument!()).body;
// The converted markup without the namespace declarations the serialiser adds.
const markup = (element: Element) =>
  element.innerHTML.replace(/ xmlns(:\w+)?="[^"]*"/g, "").replace(/ \/>/g, "/>");

describe("FB2 books", () => {
  it.each([
    [
      "<p>a <strong>b</strong> <emphasis>c</emphasis> <style>d</style> <strikethrough>e</strikethrough></p>",
      '<p class="p">a <strong class="strong">b</strong> <em class="emphasis">c</em> <span class="style">d</span> <s class="strikethrough">e</s></p>',
    ],
    [
      "<p><sub>1</sub><sup>2</sup><code>x</code><unknown>gone</unknown></p>",
      '<p class="p"><sub class="sub">1</sub><sup class="sup">2</sup><code class="code">x</code></p>',
    ],
    [
      "<title><p>T</p><empty-line/><p>U</p></title>",
      '<header class="title"><h1 class="p">T</h1><br class="empty-line"/><h1 class="p">U</h1></header>',
    ],
    [
      "<epigraph><p>E</p><text-author>A</text-author></epigraph>",
      '<blockquote class="epigraph"><p class="p">E</p><p class="text-author">A</p></blockquote>',
    ],
    [
      "<subtitle>S</subtitle><cite><p>C</p></cite><annotation><p>N</p></annotation>",
      '<h2 class="subtitle">S</h2><blockquote class="cite"><p class="p">C</p></blockquote><aside class="annotation"><p class="p">N</p></aside>',
    ],
    [
      "<poem><title><p>P</p></title><stanza><title><p>St</p></title><v>one</v><v>two</v></stanza><date>1900</date></poem>",
      '<blockquote class="poem"><header class="title"><h1 class="p">P</h1></header><p class="stanza"><header class="title"><strong class="p">St</strong><br/></header><span class="v">one</span><br/><span class="v">two</span><br/></p><p class="date">1900</p></blockquote>',
    ],
    [
      '<table><tr align="left"><th colspan="2">H</th></tr><tr><td rowspan="1" valign="top" bogus="x">D</td></tr></table>',
      '<table class="table"><tr class="tr" align="left"><th class="th" colspan="2">H</th></tr><tr class="tr"><td class="td" rowspan="1" valign="top">D</td></tr></table>',
    ],
    ['<p id="x1"><a l:href="#n1">1</a></p>', '<p class="p" id="x1"><a class="a" href="#n1">1</a></p>'],
    ['<image l:href="#missing"/><p>q</p>', '<img class="image"/><p class="p">q</p>'],
  ])("converts %s", async (source, expected) => {
    const book = await fb2({ body: `<section>${source}</section>` });
    expect(markup((await body(book)).firstElementChild!)).toBe(expected);
  });

  it("reads a windows-1251 book, images, notes, subsection titles, metadata and cover", async () => {
    const book = await makeBook(
      asBlob(
        fb2File({
          encoding: "windows-1251",
          description:
            `<title-info><genre>prose</genre><author><first-name>Лев</first-name><middle-name>Николаевич</middle-name><last-name>Толстой</last-name></author>` +
            `<book-title>Война и мир</book-title><annotation><p>О <strong>книге</strong></p></annotation><date value="1869-01-01">1869</date><lang>ru</lang>` +
            `<coverpage><image l:href="#cover"/></coverpage></title-info>` +
            `<document-info><author><nickname>maker</nickname></author><program-used>tool</program-used><date value="2020-02-02">x</date><id>ID-1</id></document-info>` +
            `<publish-info><publisher>Пресса</publisher></publish-info>`,
          body:
            `<section><title><p>Том первый</p></title><section><title><p>Часть 1</p></title><p>Ёлка<a l:href="#n1" type="note">1</a></p></section>` +
            `<section><title><p>Часть 2</p></title><image l:href="#cover"/></section></section><section><p>Второй</p></section>`,
          notes: `<section id="n1"><title><p>1</p></title><p>Примечание</p></section>`,
          binaries: [{ id: "cover", type: "image/png", base64: PNG_BASE64 }],
        }),
        "war.fb2",
      ),
    );
    expect(book.sections.map((s) => s.linear)).toEqual([undefined, undefined, "no"]);
    expect(book.metadata).toMatchObject({
      title: "Война и мир",
      language: "ru",
      identifier: "ID-1",
      author: [{ name: "Лев Николаевич Толстой", sortAs: "Толстой, Лев Николаевич" }],
      contributor: [
        { name: "maker", role: "bkp" },
        { name: "tool", role: "bkp" },
      ],
      publisher: "Пресса",
      published: "1869-01-01",
      modified: "2020-02-02",
      subject: ["prose"],
    });
    expect(book.metadata.description).toContain("книге");
    expect(book.toc).toEqual([
      {
        label: "Том первый",
        href: "0",
        subitems: [
          { label: "Часть 1", href: "0#0", subitems: null },
          { label: "Часть 2", href: "0#1", subitems: null },
        ],
      },
      { label: "Второй", href: "1", subitems: null },
    ]);
    const first = await body(book);
    expect(first.textContent).toContain("Ёлка");
    expect(first.querySelector("img")!.getAttribute("src")).toBe(`data:image/png;base64,${PNG_BASE64}`);
    const serialised = new XMLSerializer().serializeToString(first.ownerDocument);
    expect(serialised).toContain('<a class="a" href="#n1" epub:type="noteref">1</a>');
    expect(book.sections[0]!.size).toBeLessThan(serialised.length - PNG_BASE64.length);
    const part2 = (await book.resolveHref("0#1")) as {
      index: number;
      anchor: (d: Document) => Element | null;
    };
    expect(part2.anchor(await book.sections[0]!.createDocument!())?.textContent).toBe("Часть 2");
    const note = (await book.resolveHref("#n1")) as {
      index: number;
      anchor: (d: Document) => Element | null;
    };
    expect(note.index).toBe(2);
    expect((await body(book, 2)).firstElementChild!.getAttribute("class")).toBe("notesBodyType");
    expect((await book.getCover())?.type).toBe("image/png");
  });

  it.each(["book.fb2", "book.xml"])(
    "opens an FBZ whose book is %s and keeps a javascript: link inert",
    async (entry) => {
      const book = await makeBook(
        asBlob(
          await fbzFile(
            { body: `<section><p><a l:href="javascript:parent.hacked=1">x</a></p></section>` },
            entry,
          ),
          "a.fbz",
        ),
      );
      const doc = await book.sections[0]!.createDocument!();
      expect(doc.querySelector("a")!.hasAttribute("href")).toBe(false);
      expect(doc.head.firstElementChild?.getAttribute("http-equiv")).toBe("Content-Security-Policy");
    },
  );

  it("holds one object URL per shown section, freed when the section unloads", async () => {
    const urls = trackObjectURLs();
    try {
      const book = await fb2({ body: `<section><p>One</p></section><section><p>Two</p></section>` });
      const before = urls.live();
      const first = await book.sections[0]!.load();
      expect(await book.sections[0]!.load()).toBe(first);
      await book.sections[1]!.load();
      expect(urls.live()).toBe(before + 2);
      book.sections[0]!.unload!();
      expect(urls.live()).toBe(before + 1);
      expect(await book.sections[0]!.load()).not.toBe(first);
      book.destroy();
      expect(urls.live()).toBe(0);
    } finally {
      urls.restore();
    }
  });

  it.each([
    [
      "nested entities",
      `<?xml version="1.0"?><!DOCTYPE FictionBook [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><FictionBook><body><p>&b;</p></body></FictionBook>`,
    ],
    ["malformed XML", `<FictionBook><body><p>x</body>`],
    ["another root", `<html/>`],
  ])("ends %s with a format error", async (_, text) => {
    await expect(makeFB2(new Blob([text]))).rejects.toThrow(new FormatError(INVALID_FB2));
  });
});

describe("comic books", () => {
  it("takes image pages in plain name order whatever the extension's case, with ComicBookInfo", async () => {
    const comment = JSON.stringify({
      "ComicBookInfo/1.0": {
        title: "Comic",
        publisher: "Pub",
        lang: "fr",
        publicationYear: 1999,
        publicationMonth: 3,
        credits: [
          { person: "Ann", role: "Writer" },
          { person: "Bob", role: "Artist" },
        ],
      },
    });
    const book = await makeBook(
      asBlob(await cbzFile(["page2.png", "PAGE01.JPG", "page10.Png", "notes.txt"], comment), "c.cbz"),
    );
    expect(book.toc!.map((t) => t.label)).toEqual(["PAGE01.JPG", "page10.Png", "page2.png"]);
    expect(book.rendition).toEqual({ layout: "pre-paginated" });
    expect(book.metadata).toEqual({
      title: "Comic",
      publisher: "Pub",
      language: "fr",
      author: "Ann (Writer), Bob (Artist)",
      published: "1999-03",
    });
    expect((await book.getCover())?.type).toBe("image/jpeg");
    expect(await book.sections[0]!.load()).toMatch(/^blob:/);
    book.destroy();
  });

  it.each([
    ["no comment", undefined],
    ["a comment that is not JSON", "hello"],
    ["JSON without ComicBookInfo", "{}"],
  ])("titles a book with %s by its file name", async (_, comment) => {
    const book = await makeBook(asBlob(await cbzFile(["a.png"], comment), "My Comic.cbz"));
    expect(book.metadata).toEqual({ title: "My Comic.cbz" });
  });

  it("fails an archive without images", async () => {
    await expect(makeBook(asBlob(await cbzFile(["a.txt"]), "c.cbz"))).rejects.toThrow(NO_IMAGES);
  });
});
