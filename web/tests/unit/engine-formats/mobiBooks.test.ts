import "../../support/nodeBlob";
import { describe, expect, it, vi } from "vitest";
import { unzlibSync } from "fflate";
import { isMOBI, KF8_FALLBACK, MOBI } from "@/engine/mobi";
import { MobiFile } from "@/engine/mobiFile";
import { fromBase32, parsePosHref, posHref, toBase32 } from "@/engine/kf8";
import type { Book, Logger, TOCItem } from "@/engine/types";
import { combinedFile, kf8File, mobi6File, rescRecord, type KF8Options } from "../../support/mobiWriter";

const PNG = Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3);

function recorder() {
  const warnings: unknown[][] = [];
  const logger: Logger = { debug() {}, info() {}, warn: (...a) => warnings.push(a), error() {} };
  return { warnings, logger };
}

const open = (bytes: Uint8Array, logger?: Logger) =>
  new MOBI({ unzlib: unzlibSync, logger }).open(new Blob([bytes as Uint8Array<ArrayBuffer>]));

const loadText = async (book: Book, index: number) => {
  const url = await book.sections[index]!.load();
  return (await fetch(url)).text().catch(async () => {
    // jsdom has no fetch for blob: URLs; the document itself is what the section serialises.
    const doc = await book.sections[index]!.createDocument!();
    return doc.documentElement.outerHTML;
  });
};

const labels = (items: TOCItem[] | undefined): unknown =>
  (items ?? []).map((i) => (i.subitems ? [i.label, labels(i.subitems)] : i.label));

// The TOC of the book: the guide in the first section points at it by file position.
function mobi6Html(hostile = ""): string {
  const toc =
    "<p><a filepos=TOCPOS1>One</a></p>" +
    "<blockquote><p><a filepos=TOCPOS2>One.A</a></p><blockquote><p><a filepos=TOCPOS3>One.A.i</a></p></blockquote>" +
    "<p><a filepos=TOCPOS3>One.B</a></p></blockquote>" +
    "<p><a filepos=TOCPOS4>Two</a></p>";
  let html =
    `<html><head><guide><reference type="toc" title="Contents" filepos=TOCSTART /></guide></head><body>` +
    `<mbp:pagebreak/>TOCMARK${toc}<mbp:pagebreak/>` +
    `<h1>Chapter One</h1><p>Text with <img recindex="00001"> an image.</p>${hostile}` +
    `<MBP:PAGEBREAK />CH2<h1>Chapter Two</h1><p>More text.</p></body></html>`;
  const pad = (n: number) => String(n).padStart(10, "0");
  // Positions are byte offsets and the placeholders keep their length once replaced.
  const at = (marker: string) => new TextEncoder().encode(html.slice(0, html.indexOf(marker))).length;
  html = html
    .replace("TOCPOS1", "TOCPOS1___")
    .replace("TOCPOS2", "TOCPOS2___")
    .replaceAll("TOCPOS3", "TOCPOS3___");
  html = html.replace("TOCPOS4", "TOCPOS4___").replace("TOCSTART", "TOCSTART__");
  const positions: Record<string, number> = {
    TOCSTART__: at("TOCMARK"),
    TOCPOS1___: at("<h1>Chapter One"),
    TOCPOS2___: at("<p>Text with"),
    TOCPOS3___: at("an image."),
    TOCPOS4___: at("CH2"),
  };
  for (const [marker, position] of Object.entries(positions)) html = html.replaceAll(marker, pad(position));
  return html;
}

describe("MOBI 6 books", () => {
  it.each([
    ["stored", 1],
    ["PalmDOC", 2],
    ["HUFF/CDIC", 17480],
  ] as const)(
    "opens a %s book: sections at page breaks, nested TOC, filepos anchors, images",
    async (_, compression) => {
      const bytes = mobi6File(mobi6Html(), {
        compression,
        recordSize: 256,
        trailingFlags: 0b11,
        resources: [PNG],
        exth: [
          [100, "Ann Author"],
          [503, "A Title"],
          [201, 0],
        ],
        localeLanguage: 9,
        localeRegion: 2 << 2,
      });
      expect(await isMOBI(new Blob([bytes as Uint8Array<ArrayBuffer>]))).toBe(true);
      const book = await open(bytes);
      expect(book.sections).toHaveLength(4);
      expect(book.metadata).toMatchObject({
        title: "A Title",
        author: ["Ann Author"],
        language: "en-GB",
        identifier: "1234",
      });
      expect(book.landmarks).toEqual([
        { label: "Contents", type: ["toc"], href: expect.stringMatching(/^filepos:\d+$/) },
      ]);
      expect(labels(book.toc)).toEqual([["One", [["One.A", ["One.A.i"]], "One.B"]], "Two"]);
      const chapter = book.resolveHref(book.toc![0]!.subitems![0]!.href) as {
        index: number;
        anchor: (d: Document) => Element;
      };
      expect(chapter.index).toBe(2);
      const doc = await book.sections[2]!.createDocument!();
      expect(chapter.anchor(doc)?.nextElementSibling?.textContent).toMatch(/^Text with/);
      expect(doc.querySelector("img")!.getAttribute("src")).toMatch(/^blob:/);
      expect(doc.querySelector("style")!.textContent).toContain("margin-inline: 1em 0");
      expect(doc.body.innerHTML).not.toMatch(/pagebreak/i);
      const cover = await book.getCover();
      expect(cover?.type).toBe("image/png");
      expect(book.isExternal("https://example.invalid/")).toBe(true);
      expect(book.isExternal("filepos:12")).toBe(false);
      book.destroy();
    },
  );

  it("cleans every section and gives it the section policy", async () => {
    const hostile =
      `<script>parent.hacked=1</script><a href="javascript:alert(1)">x</a><img src=x onerror="alert(1)">` +
      `<iframe src="about:blank"></iframe><meta http-equiv="refresh" content="0;url=https://example.invalid/">`;
    const book = await open(mobi6File(mobi6Html(hostile)));
    const doc = await book.sections[2]!.createDocument!();
    const html = doc.documentElement.outerHTML;
    expect(html).not.toMatch(/<script|javascript:|onerror|<iframe|refresh/i);
    expect(doc.head.firstElementChild?.getAttribute("http-equiv")).toBe("Content-Security-Policy");
    expect(await loadText(book, 2)).not.toMatch(/<script/i);
  });
});

const kf8Options = (extra: Partial<KF8Options> = {}): KF8Options => ({
  sections: [
    {
      head: `<html xmlns="http://www.w3.org/1999/xhtml"><head><link rel="stylesheet" href="kindle:flow:0001?mime=text/css"/></head><body>`,
      fragments: [
        `<h1 id="c1">Chapter One</h1>`,
        `<p aid="p1">Text <img src="kindle:embed:0001?mime=image/png"/></p>`,
      ],
      tail: "</body></html>",
    },
    {
      head: `<html xmlns="http://www.w3.org/1999/xhtml"><head></head><body>`,
      fragments: [`<h1 id="c2">Two</h1>`],
      tail: "</body></html>",
    },
  ],
  flows: ["h1 { color: red; }"],
  ncx: [
    { label: "Chapter One", level: 0, fid: 0, off: 0 },
    { label: "Its text", level: 1, fid: 1, off: 0, parent: 0 },
    { label: "Two", level: 0, fid: 2, off: 0 },
  ],
  guide: [{ type: "text", label: "Start", fid: 0, off: 0 }],
  resources: [PNG, rescRecord(["page-spread-left", "page-spread-right"])],
  exth: [
    [503, "KF8 Title"],
    [527, "rtl"],
    [126, "1072x1448"],
  ],
  recordSize: 64,
  ...extra,
});

describe("KF8 books", () => {
  it.each([
    ["base 32", 0, 4, "0000"],
    ["base 32", 31, 4, "000V"],
    ["base 32", 32 * 32 + 5, 10, "0000000105"],
  ])("writes %s %i as %s", (_, n, width, text) => {
    expect(toBase32(n, width)).toBe(text);
    expect(fromBase32(text)).toBe(n);
  });

  it("reads kindle:pos hrefs", () => {
    expect(posHref(33, 1000)).toBe("kindle:pos:fid:0011:off:00000000V8");
    expect(parsePosHref("kindle:pos:fid:0011:off:00000000V8")).toEqual({ fid: 33, off: 1000 });
    expect(parsePosHref("kindle:flow:0001")).toBeNull();
  });

  it.each([
    ["PalmDOC", 2],
    ["HUFF/CDIC", 17480],
  ] as const)(
    "opens a %s book: skeletons with fragments, NCX, guide, spreads, resources",
    async (_, compression) => {
      const book = await open(kf8File(kf8Options({ compression, trailingFlags: 0b10 })));
      expect(book.sections.map((s) => s.pageSpread)).toEqual(["left", "right"]);
      expect(book.metadata.title).toBe("KF8 Title");
      expect(book.dir).toBe("rtl");
      expect(book.rendition).toEqual({ layout: "reflowable", viewport: "width=1072, height=1448" });
      expect(labels(book.toc)).toEqual([["Chapter One", ["Its text"]], "Two"]);
      expect(book.toc![0]!.href).toBe("kindle:pos:fid:0000:off:0000000000");
      expect(book.landmarks).toEqual([
        { label: "Start", type: ["text"], href: "kindle:pos:fid:0000:off:0000000000" },
      ]);
      const doc = await book.sections[0]!.createDocument!();
      expect([...doc.body.children].map((e) => e.localName)).toEqual(["h1", "p"]);
      expect(doc.querySelector("link")!.getAttribute("href")).toMatch(/^blob:/);
      expect(doc.querySelector("img")!.getAttribute("src")).toMatch(/^blob:/);
      const target = (await book.resolveHref(book.toc![0]!.subitems![0]!.href)) as {
        index: number;
        anchor: (d: Document) => Element | null;
      };
      expect(target.index).toBe(0);
      expect(target.anchor(doc)?.localName).toBe("p");
      const two = (await book.resolveHref(book.toc![1]!.href))!;
      expect(two.index).toBe(1);
      expect(book.isExternal("kindle:pos:fid:0000:off:0000000000")).toBe(false);
      book.destroy();
    },
  );

  // Twelve sections of one record and a bit each.
  const sections = Array.from({ length: 12 }, (_, i) => ({
    head: `<html xmlns="http://www.w3.org/1999/xhtml"><head></head><body>`,
    fragments: [`<p>Section ${i} ${"text ".repeat(40)}</p>`],
    tail: "</body></html>",
  }));

  it("decompresses a section's text from the nearer end of the text", async () => {
    const book = await open(kf8File({ sections, recordSize: 128 }));
    const loadTexts = vi.spyOn(MobiFile.prototype, "loadTexts");
    const doc = await book.sections[11]!.createDocument!();
    expect(doc.body.textContent).toMatch(/^Section 11/);
    const last = (loadTexts.mock.instances[0] as unknown as MobiFile).header.numTextRecords - 1;
    const decompressed = loadTexts.mock.calls.flatMap(([first, count]) =>
      Array.from({ length: count }, (_, i) => first + i),
    );
    expect(decompressed.sort((a, b) => b - a)).toEqual([last, last - 1, last - 2]);
    expect((await book.sections[5]!.createDocument!()).body.textContent).toMatch(/^Section 5/);
  });

  it("reads from the front when the records read from the back belie the text's length", async () => {
    const honest = await open(kf8File({ sections, recordSize: 128 }));
    const text = (await honest.sections[11]!.createDocument!()).body.textContent;
    const length = new TextEncoder().encode(
      sections.map((s) => s.head + s.tail + s.fragments.join("")).join(""),
    ).length;
    const book = await open(kf8File({ sections, recordSize: 128, textLength: length + 100 }));
    expect((await book.sections[11]!.createDocument!()).body.textContent).toBe(text);
    expect((await book.sections[0]!.createDocument!()).body.textContent).toMatch(/^Section 0/);
  });

  it("switches to HTML after the first section that is not well-formed XHTML", async () => {
    const { warnings, logger } = recorder();
    const options = kf8Options();
    options.sections[0]!.fragments[0] = "<h1 id=c1>Chapter <br> One</h1>";
    const book = await open(kf8File(options), logger);
    const doc = await book.sections[0]!.createDocument!();
    expect(doc.querySelector("h1")?.textContent).toBe("Chapter  One");
    expect((await book.sections[1]!.createDocument!()).contentType).toBe("text/html");
    expect(warnings.length).toBe(1);
  });

  it("opens a combined file as KF8 and, with its KF8 part broken, as MOBI 6 with a warning", async () => {
    expect((await open(combinedFile(mobi6Html(), kf8Options()))).metadata.title).toBe("KF8 Title");
    const { warnings, logger } = recorder();
    const bytes = combinedFile(mobi6Html(), kf8Options());
    // Break the KF8 part's skeleton index magic.
    const text = new TextDecoder("latin1").decode(bytes);
    const at = text.indexOf("INDX", text.indexOf("FDST"));
    const damaged = new Uint8Array(bytes);
    damaged.set([0x58, 0x58, 0x58, 0x58], at);
    const book = await open(damaged, logger);
    expect(book.sections).toHaveLength(4);
    expect(warnings[0]![0]).toBe(KF8_FALLBACK);
  });
});

describe("makeBook", () => {
  it("opens a MOBI file and ends a malformed one with a format error", async () => {
    const { makeBook } = await import("@/engine/book");
    const { FormatError } = await import("@/engine/formatError");
    const bytes = mobi6File(mobi6Html());
    const book = await makeBook(new File([bytes as Uint8Array<ArrayBuffer>], "a.mobi"));
    expect(book.sections).toHaveLength(4);
    const broken = new Uint8Array(bytes);
    broken[77] = 0xff;
    await expect(makeBook(new File([broken], "a.mobi"))).rejects.toThrow(FormatError);
  });
});
