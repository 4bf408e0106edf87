// KF8 books: skeletons with their fragments as sections, text decompressed on demand from the
// nearer end, `kindle:` resource links rewritten to object URLs, the NCX and guide indexes, RESC
// spreads. Spans the file declares (flows, skeletons, fragments, insert offsets) are checked
// against the text before they are used.
import { check } from "./formatError";
import { ascii, NONE, readIndex, type IndexTable, type MobiFile } from "./mobiFile";
import { mobiMetadata, type MobiResources } from "./mobi";
import { makeInert } from "./sanitize";
import type { Book, DataEventDetail, Landmark, Logger, Rendition, Resolved, Section, TOCItem } from "./types";

export const INVALID_SPAN = "Invalid skeleton or fragment";
export const INVALID_FDST = "Invalid FDST record";
const MIME_XHTML = "application/xhtml+xml";
const MIME_HTML = "text/html";

/** Upper-case base 32 (digits 0-9, A-V), zero-padded. */
export const toBase32 = (n: number, width: number) => n.toString(32).toUpperCase().padStart(width, "0");
export const fromBase32 = (s: string) => parseInt(s, 32);

export const posHref = (fid: number, off: number) =>
  `kindle:pos:fid:${toBase32(fid, 4)}:off:${toBase32(off, 10)}`;

/** Parses a `kindle:pos` href into a fragment id and offset. */
export function parsePosHref(href: string): { fid: number; off: number } | null {
  const match = /^kindle:pos:fid:([0-9A-V]+):off:([0-9A-V]+)/i.exec(href);
  return match ? { fid: fromBase32(match[1]!), off: fromBase32(match[2]!) } : null;
}

interface Skeleton {
  index: number;
  name: string;
  numFrag: number;
  offset: number;
  length: number;
  fragments: Fragment[];
}

interface Fragment {
  /** Its place in the fragment table: the fragment id of positions. */
  id: number;
  insertOffset: number;
  selector: string;
  index: number;
  offset: number;
  length: number;
}

/** The values of promises that all run; the first (in their order) to fail gives its error. */
async function inOrder<T extends readonly unknown[]>(promises: {
  [K in keyof T]: Promise<T[K]>;
}): Promise<T> {
  const results = await Promise.allSettled(promises);
  return results.map((result) => {
    if (result.status === "rejected") throw result.reason;
    return result.value;
  }) as unknown as T;
}

/**
 * Text records decompressed from the front or the back of the text, whichever is nearer; records
 * read from the back are placed by the text's length. Where every record but the last holds the
 * record size (stored and PalmDOC text), the records read from the back must bear that length out:
 * one that does not makes the length unknown, and the text is then read from the front only. Where
 * they vary (Huffman-coded text), the length is borne out once the two ends meet.
 */
class TextCache {
  private readonly front: Uint8Array[] = [];
  private back: Uint8Array[] = [];
  private frontLength = 0;
  private backLength = 0;
  constructor(
    private readonly mobi: MobiFile,
    private textLength: number,
  ) {}

  private get remaining(): number {
    return this.mobi.header.numTextRecords - this.front.length - this.back.length;
  }

  /** Whether records `first` onwards, read from the back, have the lengths the text length gives. */
  private placed(first: number, records: Uint8Array[]): boolean {
    const { numTextRecords, recordSize, compression } = this.mobi.header;
    if (compression === 17480) return true;
    return records.every((record, i) =>
      first + i < numTextRecords - 1
        ? record.length === recordSize
        : record.length === this.textLength - (numTextRecords - 1) * recordSize,
    );
  }

  async get(start: number, length: number): Promise<Uint8Array> {
    const end = start + length;
    check(start >= 0 && length >= 0 && (this.textLength === 0 || end <= this.textLength), INVALID_SPAN);
    const known = () => this.textLength > 0;
    const covered = () => end <= this.frontLength || (known() && start >= this.textLength - this.backLength);
    // No record holds more than the record size: at least that many more are read in one go.
    const atLeast = (bytes: number) =>
      Math.min(this.remaining, Math.max(1, Math.ceil(bytes / Math.max(1, this.mobi.header.recordSize))));
    while (!covered() && this.remaining > 0) {
      const fromFront = end - this.frontLength;
      const fromBack = this.textLength - this.backLength - start;
      if (!known() || fromFront <= fromBack) {
        for (const record of await this.mobi.loadTexts(this.front.length, atLeast(fromFront))) {
          this.front.push(record);
          this.frontLength += record.length;
        }
      } else {
        const count = atLeast(fromBack);
        const first = this.mobi.header.numTextRecords - this.back.length - count;
        const records = await this.mobi.loadTexts(first, count);
        if (!this.placed(first, records)) {
          this.textLength = 0;
          this.back = [];
          this.backLength = 0;
          continue;
        }
        for (let i = records.length - 1; i >= 0; i--) {
          this.back.push(records[i]!);
          this.backLength += records[i]!.length;
        }
      }
    }
    if (end <= this.frontLength) return slice(this.front, start, end);
    const base = this.textLength - this.backLength;
    if (known() && start >= base) return slice([...this.back].reverse(), start - base, end - base);
    // Both ends met inside the span, or the span runs past what the records hold.
    const total = this.frontLength + this.backLength;
    check(this.remaining === 0 && end <= total && (!known() || total === this.textLength), INVALID_SPAN);
    return slice([...this.front, ...[...this.back].reverse()], start, end);
  }
}

function slice(chunks: Uint8Array[], start: number, end: number): Uint8Array {
  const out = new Uint8Array(end - start);
  let position = 0;
  for (const chunk of chunks) {
    const from = Math.max(start - position, 0);
    const to = Math.min(end - position, chunk.length);
    if (from < to) out.set(chunk.subarray(from, to), position + from - start);
    position += chunk.length;
    if (position >= end) break;
  }
  return out;
}

const KINDLE_LINK = /kindle:(flow|embed):([0-9A-V]+)(?:\?mime=([\w+.-]+\/[\w+.-]+))?/gi;
const SPREADS: Record<string, Section["pageSpread"]> = {
  "page-spread-left": "left",
  "page-spread-right": "right",
  "page-spread-center": "center",
  "rendition:page-spread-left": "left",
  "rendition:page-spread-right": "right",
  "rendition:page-spread-center": "center",
};

export class KF8Book implements Book {
  sections: Section[] = [];
  toc?: TOCItem[];
  landmarks: Landmark[] = [];
  metadata: Record<string, unknown>;
  dir?: string;
  rendition: Rendition;
  transformTarget = new EventTarget();
  private text!: TextCache;
  private flows: [number, number][] = [];
  private skeletons: Skeleton[] = [];
  private fragments: Fragment[] = [];
  private readonly selectors = new Map<string, string | null>();
  /** The section of each fragment, by fragment id. */
  private readonly fragmentSections: number[] = [];
  /** The offsets of contents positions by fragment. */
  private readonly tocPositions = new Map<number, number[]>();
  private readonly urls = new Map<number, string>();
  private readonly flowUrls = new Map<number, Promise<string>>();
  private readonly decoder: TextDecoder;
  private html = false;

  constructor(
    private readonly mobi: MobiFile,
    private readonly resources: MobiResources,
    private readonly logger: Logger,
  ) {
    this.metadata = mobiMetadata(mobi);
    this.decoder = new TextDecoder(mobi.header.encoding);
    const { exth } = mobi;
    this.dir = typeof exth.pageProgressionDirection === "string" ? exth.pageProgressionDirection : undefined;
    this.rendition = { layout: exth.fixedLayout === "true" ? "pre-paginated" : "reflowable" };
    const [width, height] = String(exth.originalResolution ?? "")
      .split("x")
      .map(Number);
    if (width && height) this.rendition.viewport = `width=${width}, height=${height}`;
  }

  async init(): Promise<Book> {
    const { header } = this.mobi;
    // The reads overlap; their failures are told in the order the reads were once made in.
    this.mobi.prepareText();
    const flows = this.readFlows().then((extent) => {
      this.text = new TextCache(this.mobi, extent);
    });
    if (header.skel === NONE || header.frag === NONE) {
      await flows;
      check(false, INVALID_SPAN);
    }
    const [, skel, frag] = await inOrder([flows, this.readIndex(header.skel), this.readIndex(header.frag)]);
    this.fragments = frag.entries.map((entry, id) => {
      const [offset = 0, length = 0] = entry.tags.get(6) ?? [];
      return {
        id,
        insertOffset: Number(entry.name),
        selector: frag.cncx.get(entry.tags.get(2)?.[0] ?? -1) ?? "",
        index: entry.tags.get(4)?.[0] ?? 0,
        offset,
        length,
      };
    });
    let next = 0;
    this.skeletons = skel.entries.map((entry, index) => {
      const numFrag = entry.tags.get(1)?.[0] ?? 0;
      const [offset = 0, length = 0] = entry.tags.get(6) ?? [];
      check(Number.isInteger(numFrag) && next + numFrag <= this.fragments.length, INVALID_SPAN);
      const fragments = this.fragments.slice(next, next + numFrag);
      for (const fragment of fragments) this.fragmentSections[fragment.id] = index;
      next += numFrag;
      return { index, name: entry.name, numFrag, offset, length, fragments };
    });
    const [spreads] = await Promise.all([this.readSpreads(), this.readNavigation()]);
    const walk = (items: TOCItem[] | undefined) => {
      for (const item of items ?? []) {
        const pos = parsePosHref(item.href);
        if (pos) this.tocPositions.set(pos.fid, [...(this.tocPositions.get(pos.fid) ?? []), pos.off]);
        walk(item.subitems ?? undefined);
      }
    };
    walk(this.toc);
    this.sections = this.skeletons.map((skeleton) => ({
      id: String(skeleton.index),
      size: skeleton.length + skeleton.fragments.reduce((n, f) => n + f.length, 0),
      linear: skeleton.numFrag === 0 ? "no" : undefined,
      pageSpread: spreads[skeleton.index],
      load: () => this.load(skeleton.index),
      createDocument: () => this.document(skeleton.index),
    }));
    return this;
  }

  private readIndex(first: number): Promise<IndexTable> {
    return readIndex(this.mobi.loadRecord, first, {
      loadRecords: this.mobi.loadRecords,
      count: this.mobi.recordCount,
      span: this.mobi.recordsSpan,
    });
  }

  /**
   * The flows and the text's extent: the header's text length counts the first flow only in
   * compiled books, so the text runs to the last flow's end, which no record can hold more than
   * the record size of. A book of one flow names no FDST record that need be read.
   */
  private async readFlows(): Promise<number> {
    const { fdst, numFdst, textLength, numTextRecords, recordSize } = this.mobi.header;
    if (fdst === NONE || numFdst <= 1) {
      this.flows = [[0, textLength]];
      return textLength;
    }
    const record = await this.mobi.loadRecord(fdst);
    check(record.length >= 12 && ascii(record, 0, 4) === "FDST", INVALID_FDST);
    const view = new DataView(record.buffer, record.byteOffset, record.byteLength);
    const count = view.getUint32(8);
    check(12 + 8 * count <= record.length, INVALID_FDST);
    const most = numTextRecords * recordSize;
    for (let i = 0; i < count; i++) {
      const start = view.getUint32(12 + 8 * i);
      const end = view.getUint32(16 + 8 * i);
      check(start <= end && end <= most, INVALID_FDST);
      this.flows.push([start, end]);
    }
    const extent = Math.max(textLength, this.flows.at(-1)?.[1] ?? 0);
    if (this.flows.length) this.flows.at(-1)![1] = extent;
    return extent;
  }

  private async readSpreads(): Promise<Section["pageSpread"][]> {
    for (let i = 0; i < this.mobi.resourceCount; i++) {
      const record = await this.mobi.loadResource(i);
      if (ascii(record, 0, Math.min(4, record.length)) !== "RESC") continue;
      const text = this.decoder.decode(record);
      const body = text.slice(text.indexOf("?>") + 2).replace(/\0+$/, "");
      const doc = new DOMParser().parseFromString(`<package>${body}</package>`, "application/xml");
      return [...doc.getElementsByTagName("itemref")].map((itemref) =>
        (itemref.getAttribute("properties") ?? "")
          .split(/\s+/)
          .map((p) => SPREADS[p])
          .find(Boolean),
      );
    }
    return [];
  }

  private async readNavigation(): Promise<void> {
    const { indx, guide } = this.mobi.header;
    const position = (table: IndexTable, tags: Map<number, number[]>) => {
      const [fid = 0, off = 0] = tags.get(6) ?? [tags.get(3)?.[0] ?? 0, 0];
      void table;
      return posHref(fid, off);
    };
    const [ncxRead, guideRead] = await Promise.allSettled([
      indx !== NONE ? this.readIndex(indx) : null,
      guide !== NONE ? this.readIndex(guide) : null,
    ]);
    const settled = <T>(result: PromiseSettledResult<T>): T => {
      if (result.status === "rejected") throw result.reason;
      return result.value;
    };
    if (indx !== NONE) {
      try {
        const ncx = settled(ncxRead)!;
        const items = ncx.entries.map((entry) => ({
          item: {
            label: ncx.cncx.get(entry.tags.get(3)?.[0] ?? -1) ?? "",
            href: position(ncx, entry.tags),
            subitems: null,
          } as TOCItem,
          level: entry.tags.get(4)?.[0] ?? 0,
          parent: entry.tags.get(21)?.[0],
        }));
        for (const { item, parent } of items) {
          if (parent === undefined) continue;
          const owner = items[parent];
          if (owner && owner.item !== item) (owner.item.subitems ??= []).push(item);
        }
        this.toc = items.filter((i) => i.level === 0).map((i) => i.item);
      } catch (error) {
        this.logger.warn("Failed to read the table of contents", error);
      }
    }
    if (guide !== NONE) {
      try {
        const table = settled(guideRead)!;
        this.landmarks = table.entries.map((entry) => ({
          label: table.cncx.get(entry.tags.get(1)?.[0] ?? -1) ?? "",
          type: entry.name.split(/\s+/).filter(Boolean),
          href: position(table, entry.tags),
        }));
      } catch (error) {
        this.logger.warn("Failed to read the guide", error);
      }
    }
  }

  /**
   * A skeleton with each of its fragments inserted at its insert offset; the contents positions
   * inside each fragment get their selectors on the way.
   */
  private async rawSection(index: number): Promise<string> {
    const skeleton = this.skeletons[index]!;
    const size = this.sections[index]?.size ?? skeleton.length;
    const bytes = await this.text.get(skeleton.offset, size);
    let raw = bytes.subarray(0, skeleton.length);
    let position = skeleton.length;
    for (const fragment of skeleton.fragments) {
      const at = fragment.insertOffset - skeleton.offset;
      check(at >= 0 && at <= raw.length, INVALID_SPAN);
      const data = bytes.subarray(position, position + fragment.length);
      position += fragment.length;
      for (const off of this.tocPositions.get(fragment.id) ?? []) {
        const key = `${fragment.id}:${off}`;
        if (!this.selectors.has(key)) this.selectors.set(key, this.selectorIn(data, off));
      }
      const joined = new Uint8Array(raw.length + data.length);
      joined.set(raw.subarray(0, at));
      joined.set(data, at);
      joined.set(raw.subarray(at), at + data.length);
      raw = joined;
    }
    return this.decoder.decode(raw);
  }

  private async transform(detail: DataEventDetail): Promise<{ data: string | Blob; type: string }> {
    this.transformTarget.dispatchEvent(new CustomEvent("data", { detail }));
    return { type: detail.type, data: await detail.data };
  }

  private async flowUrl(id: number, type: string, chain: number[]): Promise<string> {
    let url = this.flowUrls.get(id);
    if (!url) {
      url = (async () => {
        const flow = this.flows[id];
        check(flow !== undefined, INVALID_FDST);
        let text = this.decoder.decode(await this.text.get(flow[0], flow[1] - flow[0]));
        if (/css|html|xml|svg/.test(type)) text = await this.replaceLinks(text, [...chain, id]);
        const { data, type: finalType } = await this.transform({ data: text, type, name: `flow ${id}` });
        return URL.createObjectURL(typeof data === "string" ? new Blob([data], { type: finalType }) : data);
      })();
      this.flowUrls.set(id, url);
    }
    return url;
  }

  /** Rewrites `kindle:flow` and `kindle:embed` links to object URLs. */
  private async replaceLinks(text: string, chain: number[] = []): Promise<string> {
    const jobs = new Map<string, Promise<string>>();
    for (const match of text.matchAll(KINDLE_LINK)) {
      const [link, kind, id, mime] = match as unknown as [string, string, string, string | undefined];
      if (jobs.has(link)) continue;
      const n = fromBase32(id);
      if (kind.toLowerCase() === "flow") {
        if (chain.includes(n)) continue;
        jobs.set(
          link,
          this.flowUrl(n, mime ?? "text/css", chain).catch(() => link),
        );
      } else
        jobs.set(
          link,
          this.resources.url(n - 1, mime).catch(() => {
            this.logger.warn(`Failed to load resource ${n}`);
            return link;
          }),
        );
    }
    const urls = new Map<string, string>();
    for (const [link, job] of jobs) urls.set(link, await job);
    return text.replace(KINDLE_LINK, (link) => urls.get(link) ?? link);
  }

  private async document(index: number): Promise<Document> {
    const text = await this.replaceLinks(await this.rawSection(index));
    const parser = new DOMParser();
    if (!this.html) {
      const doc = parser.parseFromString(text, MIME_XHTML);
      if (!doc.getElementsByTagName("parsererror").length) return makeInert(doc);
      this.logger.warn("Invalid XHTML; parsing sections as HTML");
      this.html = true;
    }
    return makeInert(parser.parseFromString(text, MIME_HTML));
  }

  private async load(index: number): Promise<string> {
    const cached = this.urls.get(index);
    if (cached) return cached;
    const doc = await this.document(index);
    const isHTML = doc.contentType === MIME_HTML;
    const serialised = isHTML
      ? "<!DOCTYPE html>\n" + doc.documentElement.outerHTML
      : new XMLSerializer().serializeToString(doc);
    const url = URL.createObjectURL(new Blob([serialised], { type: isHTML ? MIME_HTML : MIME_XHTML }));
    this.urls.set(index, url);
    return url;
  }

  /** The selector of the first id, name or aid attribute at or after `off` in a fragment's bytes. */
  private selectorIn(bytes: Uint8Array, off: number): string | null {
    const raw = this.decoder.decode(bytes.subarray(Math.min(off, bytes.length)));
    const match = /\s(id|name|aid)\s*=\s*["']([^"']+)["']/i.exec(raw);
    return match ? `[${match[1]!.toLowerCase()}="${CSS.escape(match[2]!)}"]` : null;
  }

  /** The selector of a position in fragment `fid`, from the fragment's text when not known yet. */
  private async selector(fid: number, off: number): Promise<string | null> {
    const key = `${fid}:${off}`;
    if (this.selectors.has(key)) return this.selectors.get(key)!;
    const fragment = this.fragments[fid];
    const skeleton = this.skeletons[this.sectionOf(fid)];
    let selector: string | null = null;
    if (fragment && skeleton) {
      const start =
        skeleton.offset +
        skeleton.length +
        skeleton.fragments.slice(0, skeleton.fragments.indexOf(fragment)).reduce((n, f) => n + f.length, 0);
      selector = this.selectorIn(await this.text.get(start, fragment.length), off);
    }
    this.selectors.set(key, selector);
    return selector;
  }

  /** The section of a position's fragment, or −1. */
  private sectionOf(fid: number): number {
    return this.fragmentSections[fid] ?? -1;
  }

  async resolveHref(href: string): Promise<Resolved> {
    const pos = parsePosHref(href);
    if (!pos) return null;
    const index = this.sectionOf(pos.fid);
    if (index < 0) return null;
    const selector = await this.selector(pos.fid, pos.off);
    return { index, anchor: (doc: Document) => (selector ? doc.querySelector(selector) : null) };
  }

  // A contents position's fragment key is its fragment and offset; its selector is found when its
  // section's text is put together, before any document of the section exists.
  splitTOCHref(href: string): [string, string | undefined] {
    const pos = parsePosHref(href);
    const index = pos ? this.sectionOf(pos.fid) : -1;
    return index < 0 ? ["", undefined] : [String(index), `${pos!.fid}:${pos!.off}`];
  }

  getTOCFragment(doc: Document, key: string): Element | null {
    const selector = this.selectors.get(key);
    return selector ? doc.querySelector(selector) : null;
  }

  isExternal(href: string): boolean {
    return /^(?!blob|kindle)\w+:/i.test(href);
  }

  getCover(): Promise<Blob | null> {
    return this.resources.cover();
  }

  destroy(): void {
    for (const url of this.urls.values()) URL.revokeObjectURL(url);
    for (const url of this.flowUrls.values())
      void url.then(
        (u) => URL.revokeObjectURL(u),
        () => {},
      );
    this.urls.clear();
    this.flowUrls.clear();
    this.resources.destroy();
  }
}
