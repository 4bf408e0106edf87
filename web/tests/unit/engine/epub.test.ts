import "../../support/nodeBlob";
import { resolveObjectURL } from "node:buffer";
import { afterEach, describe, expect, it } from "vitest";
import { EPUB } from "@/engine/epub";
import { makeZipLoader } from "@/engine/zip";
import { makeBook, detectFormat } from "@/engine/book";
import { NotFoundError, UnsupportedTypeError } from "@/engine/errors";
import * as CFI from "@/engine/cfi";
import {
  ADOBE_FONT_ALGORITHM,
  IDPF_FONT_ALGORITHM,
  asFile,
  buildEpub,
  encryptionXml,
  fakeFont,
  obfuscateAdobe,
  obfuscateIdpf,
  paragraphs,
  pngStub,
  type EpubSpec,
} from "../../support/epub";
import { recordingLogger, trackObjectURLs } from "../../support/nodeBlob";

const open = async (spec: EpubSpec) => {
  const { logger, lines } = recordingLogger();
  const loader = await makeZipLoader(asFile(await buildEpub(spec)));
  const book = await new EPUB(loader, { logger }).init();
  return { book, lines };
};

const blobText = async (url: string): Promise<string> => (await resolveObjectURL(url)!.text()) as string;

const threeChapters: EpubSpec = {
  title: "Three",
  chapters: [
    { id: "c1", title: "One", body: `<h1 id="top">One</h1>${paragraphs(3)}` },
    { id: "c2", title: "Two", body: paragraphs(5) },
    { id: "c3", title: "Three", body: paragraphs(2) },
  ],
};

let tracker: ReturnType<typeof trackObjectURLs> | null = null;
afterEach(() => {
  tracker?.restore();
  tracker = null;
});

describe("opening", () => {
  it("reads an EPUB 3 with a navigation document", async () => {
    const { book } = await open({
      ...threeChapters,
      pageList: [{ label: "1", href: "c1.xhtml#top" }],
      landmarks: [{ type: "bodymatter", label: "Start", href: "c2.xhtml" }],
    });
    expect(book.sections.map((s) => s.id)).toEqual(["OEBPS/c1.xhtml", "OEBPS/c2.xhtml", "OEBPS/c3.xhtml"]);
    expect(book.toc?.map((t) => [t.label, t.href])).toEqual([
      ["One", "OEBPS/c1.xhtml"],
      ["Two", "OEBPS/c2.xhtml"],
      ["Three", "OEBPS/c3.xhtml"],
    ]);
    expect(book.pageList?.[0]?.href).toBe("OEBPS/c1.xhtml#top");
    expect(book.landmarks?.[0]).toEqual({ label: "Start", type: ["bodymatter"], href: "OEBPS/c2.xhtml" });
    expect(book.metadata.title).toBe("Three");
    expect(book.sections[1]!.cfi).toBe("epubcfi(/6/4)");
    expect(book.sections[0]!.size).toBeGreaterThan(100);
  });

  it("reads an EPUB 2 with an NCX", async () => {
    const { book } = await open({
      ...threeChapters,
      version: "2.0",
      pageList: [{ label: "i", href: "c2.xhtml" }],
    });
    expect(book.toc?.map((t) => t.label)).toEqual(["One", "Two", "Three"]);
    expect(book.pageList?.[0]?.href).toBe("OEBPS/c2.xhtml");
  });

  it("leaves out a spine item missing from the manifest and keeps the order", async () => {
    const { book, lines } = await open({ ...threeChapters, spineExtra: `<itemref idref="ghost"/>` });
    expect(book.sections).toHaveLength(3);
    expect(lines.some((l) => l.join(" ").includes("Could not find item with ID ghost in manifest"))).toBe(
      true,
    );
  });

  it("keeps right-to-left progression and spreads", async () => {
    const { book } = await open({
      ...threeChapters,
      direction: "rtl",
      files: [
        {
          path: "META-INF/com.apple.ibooks.display-options.xml",
          data: `<display_options><platform name="*"><option name="fixed-layout">true</option><option name="open-to-spread">false</option></platform></display_options>`,
        },
      ],
    });
    expect(book.dir).toBe("rtl");
    expect(book.rendition.layout).toBe("pre-paginated");
    expect(book.sections[0]!.pageSpread).toBe("left");
  });

  it("attaches refining metas and builds language maps and roles", async () => {
    const { book } = await open({
      ...threeChapters,
      prefix: "foo: http://example.invalid/foo#",
      metadata: `
<dc:title id="t2">A Subtitle</dc:title>
<meta refines="#t2" property="title-type">subtitle</meta>
<dc:creator id="a1">Lu Xun</dc:creator>
<meta refines="#a1" property="role" scheme="marc:relators">aut</meta>
<meta refines="#a1" property="file-as">Xun, Lu</meta>
<meta refines="#a1" property="alternate-script" xml:lang="zh">鲁迅</meta>
<dc:creator id="tr">Jane Roe</dc:creator>
<meta refines="#tr" property="role" scheme="marc:relators">trl</meta>
<dc:identifier id="isbn">9780000000000</dc:identifier>
<meta refines="#isbn" property="identifier-type" scheme="onix:codelist5">15</meta>
<dc:date>2001-02-03</dc:date>
<meta property="belongs-to-collection" id="s1">The Series</meta>
<meta refines="#s1" property="collection-type">series</meta>
<meta refines="#s1" property="group-position">2</meta>
<meta property="rendition:layout">reflowable</meta>
<meta property="rendition:flow">paginated</meta>
<meta property="media:active-class">-epub-media-overlay-active</meta>
<meta property="media:duration">0:01:30</meta>`,
    });
    const metadata = book.metadata as Record<string, unknown>;
    expect(metadata.title).toBe("Three");
    expect(metadata.subtitle).toBe("A Subtitle");
    expect(metadata.author).toEqual({
      name: { und: "Lu Xun", zh: "鲁迅" },
      sortAs: "Xun, Lu",
      role: "author",
      code: "aut",
      scheme: "marc:relators",
    });
    expect((metadata.translator as { name: string }).name).toBe("Jane Roe");
    expect(metadata.altIdentifier).toBe("urn:isbn:9780000000000");
    expect(metadata.identifier).toBe("urn:uuid:12345678-1234-1234-1234-123456789abc");
    expect(metadata.published).toBe("2001-02-03");
    expect(metadata.belongsTo).toEqual({ series: { name: "The Series", position: "2" } });
    expect(book.rendition).toEqual({ layout: "reflowable", flow: "paginated" });
    expect(book.media).toEqual({ activeClass: "-epub-media-overlay-active", duration: 90 });
  });

  it("keeps media-overlay items on their sections", async () => {
    const { book } = await open({
      chapters: [{ id: "c1", title: "One", body: "<p id='p1'>x</p>" }],
      extras: [{ id: "smil1", href: "c1.smil", mediaType: "application/smil+xml", data: "<smil/>" }],
      files: [],
    });
    expect(book.sections[0]!.mediaOverlay).toBeUndefined();
    const spec: EpubSpec = {
      chapters: [],
      extras: [
        { id: "smil1", href: "c1.smil", mediaType: "application/smil+xml", data: "<smil/>" },
        {
          id: "c1",
          href: "c1.xhtml",
          mediaType: "application/xhtml+xml",
          mediaOverlay: "smil1",
          data: "<html xmlns='http://www.w3.org/1999/xhtml'><head/><body/></html>",
        },
      ],
      spineExtra: `<itemref idref="c1"/>`,
    };
    const { book: withOverlay } = await open(spec);
    expect((withOverlay.sections[0]!.mediaOverlay as { href: string }).href).toBe("OEBPS/c1.smil");
  });

  it("fails clearly without a container or package", async () => {
    const loader = await makeZipLoader(asFile(await buildEpub({ chapters: [], packagePath: "x.opf" })));
    const missing = { ...loader, loadText: async (n: string) => (n === "x.opf" ? null : loader.loadText(n)) };
    await expect(new EPUB(missing).init()).rejects.toThrow("Failed to load package document");
    const none = { ...loader, loadText: async () => null };
    await expect(new EPUB(none).init()).rejects.toThrow("Failed to load container file");
    const broken = {
      ...loader,
      loadText: async (n: string) => (n === "x.opf" ? "<package><" : loader.loadText(n)),
    };
    await expect(new EPUB(broken).init()).rejects.toThrow(/^XML parsing error: x.opf\n/);
  });
});

describe("sections", () => {
  it("rewrites references to object URLs and releases them on unload", async () => {
    tracker = trackObjectURLs();
    const { book } = await open({
      chapters: [
        {
          id: "c1",
          title: "One",
          head: `<link rel="stylesheet" href="style.css"/>`,
          body: `<p><img src="images/a.png" width="300" height="200"/><img src="images/outside.png"/></p>`,
        },
      ],
      extras: [
        {
          id: "css",
          href: "style.css",
          mediaType: "text/css",
          data: `p { background: url(images/a.png) } @import "more.css";`,
        },
        { id: "more", href: "more.css", mediaType: "text/css", data: `h1 { page-break-before: always }` },
        { id: "img", href: "images/a.png", mediaType: "image/png", data: pngStub() },
      ],
      files: [{ path: "OEBPS/images/outside.png", data: pngStub() }],
    });
    const section = book.sections[0]!;
    const url = await section.load();
    const text = (await section.loadContent!()) as string;
    expect(await blobText(url)).toBe(text);
    const doc = new DOMParser().parseFromString(text, "application/xhtml+xml");
    const [img, outside] = [...doc.getElementsByTagName("img")];
    expect(img!.getAttribute("src")).toMatch(/^blob:/);
    expect(outside!.getAttribute("src")).toMatch(/^blob:/);
    expect(img!.getAttribute("width")).toBe("300");
    const css = await blobText(doc.getElementsByTagName("link")[0]!.getAttribute("href")!);
    expect(css).toMatch(/url\(blob:/);
    expect(css).toMatch(/@import "blob:/);
    expect(tracker.live()).toBe(5);
    section.unload!();
    await new Promise((r) => setTimeout(r, 0));
    expect(tracker.live()).toBe(0);
  });

  it("lets transform listeners replace style sheets", async () => {
    const { book } = await open({
      chapters: [{ id: "c1", title: "One", head: `<link rel="stylesheet" href="s.css"/>`, body: "<p>x</p>" }],
      extras: [{ id: "css", href: "s.css", mediaType: "text/css", data: "h1 { page-break-after: always }" }],
    });
    book.transformTarget.addEventListener("data", (event) => {
      const detail = (event as CustomEvent).detail;
      if (detail.type === "text/css") detail.data = Promise.resolve(String(detail.data).toUpperCase());
    });
    const doc = new DOMParser().parseFromString(
      await blobText(await book.sections[0]!.load()),
      "application/xhtml+xml",
    );
    expect(await blobText(doc.getElementsByTagName("link")[0]!.getAttribute("href")!)).toBe(
      "H1 { PAGE-BREAK-AFTER: ALWAYS }",
    );
  });

  it("shows XHTML that is not well-formed as HTML", async () => {
    const { book, lines } = await open({
      chapters: [
        { id: "c1", title: "Broken", body: "", raw: "<html><body><p>open <b>bold</p><br></body></html>" },
      ],
    });
    const section = book.sections[0]!;
    await section.load();
    expect(section.mediaType).toBe("text/html");
    expect(String(await section.loadContent!())).toMatch(/^<!DOCTYPE html>/);
    expect(lines.length).toBeGreaterThan(0);
  });

  it("ends nested entities in an error or a bounded document", async () => {
    const laughs = `<?xml version="1.0"?><!DOCTYPE html [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;"><!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;"><!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;"><!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;">]><html xmlns="http://www.w3.org/1999/xhtml"><head/><body><p>&g;&g;&g;</p></body></html>`;
    const { book } = await open({ chapters: [{ id: "c1", title: "x", body: "", raw: laughs }] });
    await book.sections[0]!.load();
    expect(String(await book.sections[0]!.loadContent!()).length).toBeLessThan(10_000);
  });

  it("resolves hrefs, CFIs and table-of-contents fragments", async () => {
    const { book } = await open(threeChapters);
    expect(book.resolveHref("OEBPS/c2.xhtml")).toEqual({ index: 1, anchor: 0 });
    expect(book.resolveHref("OEBPS/missing.xhtml")).toBeNull();
    const resolved = book.resolveHref("OEBPS/c1.xhtml#top")!;
    const doc = await book.sections[0]!.createDocument!();
    expect((resolved.anchor as (d: Document) => Element)(doc).id).toBe("top");
    expect(book.resolveCFI("epubcfi(/6/6!/4/2/1:0)")!.index).toBe(2);
    expect(book.resolveCFI("epubcfi(/6/4[wrong-id])")!.index).toBe(1);
    expect(book.resolveCFI("epubcfi(/6/40)")).toBeNull();
    expect(book.resolveCFI("not a cfi")).toBeNull();
    const range = (book.resolveCFI("epubcfi(/6/2!/4/2/1:1)")!.anchor as (d: Document) => Range)(doc);
    expect(range.startContainer.nodeValue).toBe("One");
    expect(book.splitTOCHref("OEBPS/c1.xhtml#top")).toEqual(["OEBPS/c1.xhtml", "top"]);
    expect(book.isExternal("https://example.invalid/")).toBe(true);
    expect(book.isExternal("mailto:a@b")).toBe(true);
    expect(book.isExternal("blob:http://x/y")).toBe(false);
    expect(book.isExternal("c1.xhtml")).toBe(false);
    expect(CFI.parse(book.sections[2]!.cfi!)).not.toBeNull();
  });

  it("gives the cover image", async () => {
    const { book } = await open({
      chapters: [{ id: "c1", title: "x", body: "<p>x</p>" }],
      extras: [
        { id: "other", href: "other.png", mediaType: "image/png", data: new Uint8Array([1]) },
        { id: "pic", href: "pic.png", mediaType: "image/png", properties: "cover-image", data: pngStub() },
      ],
    });
    const cover = await book.getCover();
    expect(cover!.type).toBe("image/png");
    expect(cover!.size).toBe(pngStub().length);
  });

  it("reads the outside manager's bookmark file", async () => {
    const data = btoa(JSON.stringify([{ title: "b", pos: "epubcfi(/4/2/4/2/1:0)" }]));
    const { book } = await open({
      ...threeChapters,
      files: [{ path: "META-INF/calibre_bookmarks.txt", data: `encoding=json+base64:${data}` }],
    });
    expect(await book.getCalibreBookmarks()).toEqual([{ title: "b", pos: "epubcfi(/4/2/4/2/1:0)" }]);
  });
});

describe("fonts", () => {
  const font = fakeFont();
  const uuid = "12345678-1234-1234-1234-123456789abc";

  it.each([
    ["IDPF", IDPF_FONT_ALGORITHM, "urn:uuid:12345678-1234-1234-1234-123456789abc\n  "],
    ["IDPF with line breaks in the identifier", IDPF_FONT_ALGORITHM, "urn:uuid:1234\r\n5678\t-1234 "],
    ["Adobe", ADOBE_FONT_ALGORITHM, `urn:uuid:${uuid}`],
  ])("decodes the %s scheme", async (_name, algorithm, identifier) => {
    const obfuscated =
      algorithm === IDPF_FONT_ALGORITHM ? await obfuscateIdpf(font, identifier) : obfuscateAdobe(font, uuid);
    expect(obfuscated).not.toEqual(font);
    const { book } = await open({
      identifier,
      chapters: [{ id: "c1", title: "x", body: "<p>x</p>" }],
      extras: [{ id: "font", href: "fonts/f.otf", mediaType: "font/otf", data: obfuscated }],
      encryption: encryptionXml([{ uri: "OEBPS/fonts/f.otf", algorithm }]),
    });
    const decoded = await book.loadBlob("OEBPS/fonts/f.otf", "font/otf");
    expect(new Uint8Array(await decoded!.arrayBuffer())).toEqual(font);
  });

  it("leaves a font of an unknown algorithm as it is, with a warning", async () => {
    const { book, lines } = await open({
      chapters: [{ id: "c1", title: "x", body: "<p>x</p>" }],
      extras: [{ id: "font", href: "f.otf", mediaType: "font/otf", data: font }],
      encryption: encryptionXml([{ uri: "OEBPS/f.otf", algorithm: "http://example.invalid/x" }]),
    });
    expect(new Uint8Array(await (await book.loadBlob("OEBPS/f.otf"))!.arrayBuffer())).toEqual(font);
    expect(lines.some((l) => l[0] === "Unknown encryption algorithm")).toBe(true);
  });

  it("takes SHA-1 from the platform by default and from the loader when given", async () => {
    const spec: EpubSpec = {
      chapters: [{ id: "c1", title: "x", body: "<p>x</p>" }],
      extras: [{ id: "font", href: "f.otf", mediaType: "font/otf", data: font }],
      encryption: encryptionXml([{ uri: "OEBPS/f.otf", algorithm: IDPF_FONT_ALGORITHM }]),
    };
    const loader = await makeZipLoader(asFile(await buildEpub(spec)));
    let called = 0;
    const book = await new EPUB({
      ...loader,
      sha1: async () => {
        called++;
        return new Uint8Array(20);
      },
    }).init();
    expect(new Uint8Array(await (await book.loadBlob("OEBPS/f.otf"))!.arrayBuffer())).toEqual(font);
    expect(called).toBe(1);
  });
});

describe("makeBook", () => {
  it.each([
    ["a ZIP named .epub", new Uint8Array([0x50, 0x4b, 0x03, 0x04, 0]), "a.epub", "", "epub"],
    ["a ZIP named .cbz", new Uint8Array([0x50, 0x4b, 0x03, 0x04]), "a.cbz", "", "cbz"],
    [
      "a comic ZIP by type",
      new Uint8Array([0x50, 0x4b, 0x03, 0x04]),
      "a",
      "application/vnd.comicbook+zip",
      "cbz",
    ],
    ["a .fbz", new Uint8Array([0x50, 0x4b, 0x03, 0x04]), "a.fbz", "", "fb2zip"],
    ["a .fb2.zip", new Uint8Array([0x50, 0x4b, 0x03, 0x04]), "a.fb2.zip", "", "fb2zip"],
    ["a PDF whatever its name", new TextEncoder().encode("%PDF-1.7"), "a.epub", "", "pdf"],
    [
      "a MOBI",
      (() => {
        const b = new Uint8Array(80);
        b.set(new TextEncoder().encode("BOOKMOBI"), 60);
        return b;
      })(),
      "a",
      "",
      "mobi",
    ],
    ["not a MOBI elsewhere", new TextEncoder().encode("BOOKMOBI" + " ".repeat(70)), "a", "", null],
    ["an FB2 by name", new TextEncoder().encode("<FictionBook/>"), "a.fb2", "", "fb2"],
    [
      "an FB2 by type",
      new TextEncoder().encode("<FictionBook/>"),
      "a",
      "application/x-fictionbook+xml",
      "fb2",
    ],
    ["nothing", new TextEncoder().encode("hello"), "a.txt", "", null],
  ])("detects %s", async (_name, bytes, name, type, format) => {
    expect(await detectFormat(new File([bytes as Uint8Array<ArrayBuffer>], name, { type }))).toBe(format);
  });

  it("opens an EPUB file", async () => {
    const book = await makeBook(asFile(await buildEpub(threeChapters)));
    expect(book.sections).toHaveLength(3);
  });

  it("raises NotFoundError for an empty file and UnsupportedTypeError for an unknown one", async () => {
    await expect(makeBook(new File([], "a.epub"))).rejects.toBeInstanceOf(NotFoundError);
    await expect(makeBook(new File(["hello"], "a.txt"))).rejects.toThrow(UnsupportedTypeError);
    await expect(makeBook(new File(["hello"], "a.txt"))).rejects.toThrow("File type not supported");
  });

  it("fetches a URL and raises ResponseError for a failed response", async () => {
    const bytes = await buildEpub(threeChapters);
    const fetchOk = async () => new Response(bytes as Uint8Array<ArrayBuffer>);
    const book = await makeBook("http://127.0.0.1/books/a.epub", { fetch: fetchOk as typeof fetch });
    expect(book.sections).toHaveLength(3);
    const fetchMissing = async () => new Response("", { status: 404, statusText: "Not Found" });
    await expect(makeBook("http://127.0.0.1/x", { fetch: fetchMissing as typeof fetch })).rejects.toThrow(
      "404 Not Found",
    );
  });
});

describe("a book from a directory", () => {
  // The entry shape of a dropped folder: directories list their entries in batches, files give Files.
  function directory(name: string, files: Record<string, string>): FileSystemDirectoryEntry {
    const children = new Map<string, Record<string, string>>();
    const here: FileSystemEntry[] = [];
    for (const [path, text] of Object.entries(files)) {
      const [head, ...rest] = path.split("/");
      if (rest.length) {
        const sub = children.get(head!) ?? {};
        sub[rest.join("/")] = text;
        children.set(head!, sub);
      } else
        here.push({
          name: head!,
          isDirectory: false,
          isFile: true,
          file: (resolve: (f: File) => void) => resolve(new File([text], head!)),
        } as unknown as FileSystemFileEntry);
    }
    for (const [sub, content] of children) here.push(directory(sub, content));
    return {
      name,
      isDirectory: true,
      isFile: false,
      createReader: () => {
        let done = false;
        return {
          readEntries: (resolve: (entries: FileSystemEntry[]) => void) => {
            resolve(done ? [] : here);
            done = true;
          },
        };
      },
    } as unknown as FileSystemDirectoryEntry;
  }

  it("reads the folder recursively and opens it as EPUB", async () => {
    const { epubFiles } = await import("../../support/epub");
    const files = Object.fromEntries(
      epubFiles(threeChapters).map((f) => [f.path, typeof f.data === "string" ? f.data : ""]),
    );
    const book = await makeBook(directory("book", files));
    expect(book.sections).toHaveLength(3);
    expect(book.toc?.[2]?.label).toBe("Three");
  });
});
