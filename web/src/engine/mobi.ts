// Mobipocket books: MOBI 6 (text cut at page breaks, filepos links, recindex resources) and the
// opener that finds a KF8 part in a combined file and falls back to MOBI 6 when it is broken.
// Every section is parsed, made inert by the engine's one cleaner and given the section policy
// before it is serialised.
import { FormatError } from "./formatError";
import { ascii, MobiFile, NONE, PalmDatabase, readFont, sniffType } from "./mobiFile";
import { makeInert } from "./sanitize";
import {
  consoleLogger,
  type Book,
  type Landmark,
  type Logger,
  type Resolved,
  type Section,
  type TOCItem,
} from "./types";

export const KF8_FALLBACK = "Failed to open KF8; falling back to MOBI";

export interface MobiOptions {
  unzlib: (data: Uint8Array) => Uint8Array;
  logger?: Logger;
}

/** Bytes 60 to 67 of a Palm database read "BOOKMOBI". */
export async function isMOBI(file: Blob): Promise<boolean> {
  return ascii(new Uint8Array(await file.slice(60, 68).arrayBuffer())) === "BOOKMOBI";
}

// Text is held one character per byte, so that string offsets are the file positions links name;
// a section's bytes are decoded by the book's encoding only once they are joined. (The decoder
// that browsers give the label "latin1" is windows-1252, which changes bytes 0x80 to 0x9F.)
const BYTE_CHUNK = 0x2000;
function byteString(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += BYTE_CHUNK)
    text += String.fromCharCode(...bytes.subarray(i, i + BYTE_CHUNK));
  return text;
}
const toBytes = (text: string) => Uint8Array.from(text, (c) => c.charCodeAt(0));

/** HTML entities of a header title resolved, without the title ever reaching a live document. */
function resolveEntities(text: string): string {
  return (
    new DOMParser().parseFromString(`<!DOCTYPE html><body>${text.replace(/</g, "&lt;")}`, "text/html").body
      .textContent ?? text
  );
}

/** The metadata and cover both Mobipocket variants share. */
export function mobiMetadata(mobi: MobiFile): Record<string, unknown> {
  const { exth, header } = mobi;
  return {
    identifier: String(header.uid),
    title: exth.title ?? resolveEntities(header.title),
    author: exth.creator ?? [],
    publisher: exth.publisher,
    language: mobi.language ?? undefined,
    published: exth.date,
    description: exth.description,
    subject: exth.subject ?? [],
    rights: exth.rights,
    contributor: exth.contributor ?? [],
  };
}

/** Resources of a part as Blobs and object URLs (made once, revoked when the book is destroyed). */
export class MobiResources {
  private readonly urls = new Map<number, Promise<string>>();
  constructor(
    private readonly mobi: MobiFile,
    private readonly options: MobiOptions,
  ) {}

  private get logger(): Logger {
    return this.options.logger ?? consoleLogger;
  }

  async blob(index: number, type?: string): Promise<Blob> {
    let bytes = await this.mobi.loadResource(index);
    const magic = ascii(bytes, 0, Math.min(4, bytes.length));
    if (magic === "FONT") bytes = readFont(bytes, this.options.unzlib, (m) => this.logger.warn(m));
    else if (magic === "VIDE" || magic === "AUDI") bytes = bytes.subarray(12);
    return new Blob([bytes as Uint8Array<ArrayBuffer>], { type: type ?? sniffType(bytes) });
  }

  url(index: number, type?: string): Promise<string> {
    let url = this.urls.get(index);
    if (!url) {
      url = this.blob(index, type).then((blob) => URL.createObjectURL(blob));
      this.urls.set(index, url);
    }
    return url;
  }

  async cover(): Promise<Blob | null> {
    const { coverOffset, thumbnailOffset } = this.mobi.exth;
    const index = coverOffset ?? thumbnailOffset;
    if (index === undefined || index === NONE) return null;
    try {
      return await this.blob(index);
    } catch {
      return null;
    }
  }

  destroy(): void {
    for (const url of this.urls.values())
      void url.then(
        (u) => URL.revokeObjectURL(u),
        () => {},
      );
    this.urls.clear();
  }
}

// Text records read at once: a few hundred kilobytes.
const TEXT_BATCH = 64;
const PAGE_BREAK = /<\s*(?:mbp:)?pagebreak\b[^>]*>/gi;
const FILEPOS = /\bfilepos\s*=\s*["']?0*(\d+)/gi;
const MOBI6_STYLE = "blockquote { margin-block: 0; margin-inline: 1em 0; }";
const fileposId = (n: number) => `filepos ${n}`;

interface Mobi6Section {
  start: number;
  end: number;
}

/** The indentation of a table-of-contents link: each `p` ancestor counts 1.5, each blockquote 2. */
function indentation(element: Element): number {
  let indent = 0;
  for (let e = element.parentElement; e; e = e.parentElement) {
    const name = e.localName.toLowerCase();
    if (name === "p") indent += 1.5;
    else if (name === "blockquote") indent += 2;
  }
  return indent;
}

/** Nests table-of-contents links by their indentation. */
export function nestByIndentation(links: { label: string; href: string; indent: number }[]): TOCItem[] {
  const root: TOCItem[] = [];
  const stack: { indent: number; list: TOCItem[] }[] = [];
  for (const { label, href, indent } of links) {
    const item: TOCItem = { label, href, subitems: null };
    let top = stack.at(-1);
    if (!top) {
      stack.push({ indent, list: root });
    } else if (indent > top.indent) {
      const parent = top.list.at(-1)!;
      parent.subitems ??= [];
      stack.push({ indent, list: parent.subitems });
    } else {
      while (stack.length > 1 && top && top.indent > indent) {
        stack.pop();
        top = stack.at(-1);
      }
    }
    stack.at(-1)!.list.push(item);
  }
  return root;
}

class Mobi6Book implements Book {
  sections: Section[] = [];
  toc?: TOCItem[];
  landmarks: Landmark[] = [];
  metadata: Record<string, unknown>;
  private raw = "";
  private parts: Mobi6Section[] = [];
  private fileposes: number[] = [];
  private readonly urls = new Map<number, string>();
  private readonly decoder: TextDecoder;

  constructor(
    private readonly mobi: MobiFile,
    private readonly resources: MobiResources,
    private readonly logger: Logger,
  ) {
    this.metadata = mobiMetadata(mobi);
    this.decoder = new TextDecoder(mobi.header.encoding);
  }

  async init(): Promise<Book> {
    const records: string[] = [];
    const { numTextRecords } = this.mobi.header;
    for (let i = 0; i < numTextRecords; i += TEXT_BATCH)
      for (const text of await this.mobi.loadTexts(i, Math.min(TEXT_BATCH, numTextRecords - i)))
        records.push(byteString(text));
    this.raw = records.join("");
    this.fileposes = [...new Set([...this.raw.matchAll(FILEPOS)].map((m) => Number(m[1])))].sort(
      (a, b) => a - b,
    );
    let start = 0;
    for (const match of this.raw.matchAll(PAGE_BREAK)) {
      this.parts.push({ start, end: match.index });
      start = match.index;
    }
    this.parts.push({ start, end: this.raw.length });
    this.sections = this.parts.map((part, index) => ({
      id: String(index),
      size: part.end - part.start,
      load: () => this.load(index),
      createDocument: () => this.document(index),
    }));
    await this.readNavigation();
    return this;
  }

  private async readNavigation(): Promise<void> {
    try {
      const first = await this.document(0);
      this.landmarks = [...first.getElementsByTagName("reference")].map((ref) => ({
        label: ref.getAttribute("title") ?? "",
        type: (ref.getAttribute("type") ?? "").split(/\s+/).filter(Boolean),
        href: `filepos:${Number((ref.getAttribute("filepos") ?? "").replace(/^0+(?=\d)/, ""))}`,
      }));
      const tocLandmark = this.landmarks.find((l) => l.type.includes("toc"));
      if (!tocLandmark) return;
      const resolved = this.resolveHref(tocLandmark.href);
      if (!resolved) return;
      const doc = await this.document(resolved.index);
      const links = [...doc.querySelectorAll("a[href^='filepos:']")].map((a) => ({
        label: (a.textContent ?? "").trim(),
        href: a.getAttribute("href")!,
        indent: indentation(a),
      }));
      this.toc = nestByIndentation(links);
    } catch (error) {
      this.logger.warn("Failed to read the table of contents", error);
    }
  }

  /** A section's raw text with an anchor at every link target inside it, page breaks removed. */
  private sectionText(index: number): string {
    const { start, end } = this.parts[index]!;
    let out = "";
    let at = start;
    for (const position of this.fileposes) {
      if (position < start || position >= end) continue;
      // A position inside a tag gets its anchor before the tag.
      const open = this.raw.lastIndexOf("<", position);
      const close = this.raw.lastIndexOf(">", position - 1);
      const insert = open > close && open >= at ? open : Math.max(position, at);
      out += this.raw.slice(at, insert) + `<a id="${fileposId(position)}"></a>`;
      at = insert;
    }
    out += this.raw.slice(at, end);
    return out.replace(PAGE_BREAK, "");
  }

  private async document(index: number): Promise<Document> {
    const text = this.decoder.decode(toBytes(this.sectionText(index)));
    const doc = new DOMParser().parseFromString(text, "text/html");
    const style = doc.createElement("style");
    style.textContent = MOBI6_STYLE;
    doc.head.append(style);
    for (const img of doc.querySelectorAll("img[recindex]")) {
      const recindex = Number(img.getAttribute("recindex"));
      try {
        img.setAttribute("src", await this.resources.url(recindex - 1));
      } catch {
        this.logger.warn(`Failed to load image ${recindex}`);
      }
    }
    for (const media of doc.querySelectorAll("[mediarecindex]")) {
      const mediarecindex = Number(media.getAttribute("mediarecindex"));
      try {
        media.setAttribute("src", await this.resources.url(mediarecindex - 1));
        const poster = media.getAttribute("recindex");
        if (poster !== null) media.setAttribute("poster", await this.resources.url(Number(poster) - 1));
      } catch {
        this.logger.warn(`Failed to load media ${mediarecindex}`);
      }
    }
    for (const link of doc.querySelectorAll("[filepos]")) {
      const filepos = Number((link.getAttribute("filepos") ?? "").replace(/^0+(?=\d)/, ""));
      if (link.localName === "a") link.setAttribute("href", `filepos:${filepos}`);
    }
    return makeInert(doc);
  }

  private async load(index: number): Promise<string> {
    const cached = this.urls.get(index);
    if (cached) return cached;
    const doc = await this.document(index);
    const url = URL.createObjectURL(
      new Blob(["<!DOCTYPE html>\n" + doc.documentElement.outerHTML], { type: "text/html" }),
    );
    this.urls.set(index, url);
    return url;
  }

  /** The section a file position lies in and the position, or null. */
  private locate(href: string): { index: number; position: number } | null {
    const match = /^filepos:(\d+)/.exec(href);
    if (!match) return null;
    const position = Number(match[1]);
    const index = this.parts.findIndex((part) => part.end > position);
    return index < 0 ? null : { index, position };
  }

  resolveHref(href: string): Resolved {
    const found = this.locate(href);
    if (!found) return null;
    return {
      index: found.index,
      anchor: (doc: Document) => this.getTOCFragment(doc, String(found.position)),
    };
  }

  splitTOCHref(href: string): [string, string | undefined] {
    const found = this.locate(href);
    return found ? [String(found.index), String(found.position)] : ["", undefined];
  }

  getTOCFragment(doc: Document, position: string): Element | null {
    return doc.getElementById(fileposId(Number(position)));
  }

  isExternal(href: string): boolean {
    return /^(?!blob|filepos)\w+:/i.test(href);
  }

  getCover(): Promise<Blob | null> {
    return this.resources.cover();
  }

  destroy(): void {
    for (const url of this.urls.values()) URL.revokeObjectURL(url);
    this.urls.clear();
    this.resources.destroy();
  }
}

export class MOBI {
  private readonly logger: Logger;
  constructor(private readonly options: MobiOptions) {
    this.logger = options.logger ?? consoleLogger;
  }

  /** Opens `file`; `head`, its first bytes if already read, spares reading them again. */
  async open(file: Blob, head?: Uint8Array): Promise<Book> {
    const database = await PalmDatabase.open(file, head);
    const mobi = await MobiFile.open(database);
    if (mobi.header.version >= 8) return this.openKF8(mobi);
    const boundary = mobi.exth.boundary;
    if (boundary !== undefined && boundary !== NONE) {
      try {
        const resources = mobi.resourceStart !== NONE ? mobi.resourceStart : undefined;
        return await this.openKF8(await MobiFile.open(database, boundary, resources));
      } catch (error) {
        this.logger.warn(KF8_FALLBACK, error);
      }
    }
    return new Mobi6Book(mobi, new MobiResources(mobi, this.options), this.logger).init();
  }

  private async openKF8(mobi: MobiFile): Promise<Book> {
    const { KF8Book } = await import("./kf8");
    if (mobi.header.version < 8) throw new FormatError("Missing KF8 header");
    return new KF8Book(mobi, new MobiResources(mobi, this.options), this.logger).init();
  }
}
