// The EPUB adapter: container, package, navigation, metadata, encryption and display
// options, one section per spine item, and section documents with every internal reference turned
// into an object URL of the container's file. Every markup document is made inert before it is
// serialised (sanitize.ts).
import * as CFI from "./cfi";
import { makeInert, makeSvgInert, stripInternalSubset } from "./sanitize";
import type { Loader } from "./zip";
import { isOversizedImage } from "./imageSize";
import { consoleLogger } from "./types";
import type { Book, DataEventDetail, Landmark, Logger, Rendition, Resolved, Section, TOCItem } from "./types";
import { readMetadata, type PackageMetadata } from "./epubMetadata";
import { MediaOverlay } from "./mediaOverlay";

export const NS = {
  CONTAINER: "urn:oasis:names:tc:opendocument:xmlns:container",
  XHTML: "http://www.w3.org/1999/xhtml",
  OPF: "http://www.idpf.org/2007/opf",
  EPUB: "http://www.idpf.org/2007/ops",
  DC: "http://purl.org/dc/elements/1.1/",
  DCTERMS: "http://purl.org/dc/terms/",
  ENC: "http://www.w3.org/2001/04/xmlenc#",
  NCX: "http://www.daisy.org/z3986/2005/ncx/",
  XLINK: "http://www.w3.org/1999/xlink",
  SMIL: "http://www.w3.org/ns/SMIL",
};

export const MIME = {
  XML: "application/xml",
  NCX: "application/x-dtbncx+xml",
  XHTML: "application/xhtml+xml",
  HTML: "text/html",
  CSS: "text/css",
  SVG: "image/svg+xml",
};

const isScriptType = (type: string): boolean => /(x-)?(javascript|ecmascript)/i.test(type);
const IMAGE_EXTENSIONS: Record<string, string> = {
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  png: "image/png",
  gif: "image/gif",
  webp: "image/webp",
};

export interface ManifestItem {
  href: string;
  id: string;
  mediaType: string;
  properties: string[];
  mediaOverlay: ManifestItem | null;
}

export interface SpineItem {
  idref: string;
  id: string | null;
  linear: string | null;
  properties: string[];
  cfi: string;
}

export interface EPUBOptions {
  logger?: Logger;
  sha1?: (data: Uint8Array) => Promise<Uint8Array>;
}

export interface EPUBLoader extends Pick<Loader, "entries" | "loadText" | "loadBlob" | "getSize"> {
  sha1?: (data: Uint8Array) => Promise<Uint8Array>;
}

const platformSHA1 = async (data: Uint8Array): Promise<Uint8Array> =>
  new Uint8Array(await crypto.subtle.digest("SHA-1", data as Uint8Array<ArrayBuffer>));

// ---------------------------------------------------------------- XML and paths

const byName = (root: Document | Element, name: string): Element[] => [
  ...root.getElementsByTagNameNS("*", name),
];
const firstByName = (root: Document | Element, name: string): Element | null =>
  root.getElementsByTagNameNS("*", name)[0] ?? null;
const childrenNamed = (element: Element, name: string): Element[] =>
  [...element.children].filter((c) => c.localName === name);

function parserError(doc: Document): string | null {
  const error =
    doc.getElementsByTagNameNS("*", "parsererror")[0] ?? doc.getElementsByTagName("parsererror")[0];
  return error ? (error.textContent ?? "parser error") : null;
}

export function parseXML(text: string, path: string): Document {
  const doc = new DOMParser().parseFromString(stripInternalSubset(text), MIME.XML as DOMParserSupportedType);
  const error = parserError(doc);
  if (error) throw new Error(`XML parsing error: ${path}\n${error}`);
  return doc;
}

const FAKE_ROOT = "https://book.invalid/";

export function resolvePath(href: string, base: string, logger: Logger = consoleLogger): string {
  const cleaned = href.replace(/%2c/gi, ",").replace(/%3a/gi, ":");
  try {
    if (base.includes(":") && !base.startsWith("OEBPS")) return new URL(cleaned, base).href;
    const url = new URL(cleaned, FAKE_ROOT + base);
    if (!url.href.startsWith(FAKE_ROOT)) return url.href;
    url.search = "";
    return decodeURIComponent(url.href.slice(FAKE_ROOT.length));
  } catch (error) {
    logger.warn("Could not resolve path", href, error);
    return href;
  }
}

const withoutFragment = (href: string): string => href.split("#")[0] ?? href;

// ---------------------------------------------------------------- navigation

function epubType(element: Element): string[] {
  const value = element.getAttributeNS(NS.EPUB, "type") ?? element.getAttribute("epub:type") ?? "";
  return value.split(/\s+/).filter(Boolean);
}

function decodeHref(href: string): string {
  try {
    return decodeURI(href);
  } catch {
    return href;
  }
}

function navList(ol: Element, resolve: (href: string) => string): TOCItem[] {
  return childrenNamed(ol, "li").map((li) => {
    const link = [...li.children].find((c) => c.localName === "a" || c.localName === "span") ?? null;
    const nested = childrenNamed(li, "ol")[0];
    const href = link?.getAttribute("href");
    const label = (link?.textContent ?? "").replace(/\s+/g, " ").trim() || link?.getAttribute("title") || "";
    return {
      label,
      href: href ? resolve(decodeHref(href)) : "",
      subitems: nested ? navList(nested, resolve) : null,
    };
  });
}

function readNav(doc: Document, resolve: (href: string) => string) {
  const navs = byName(doc, "nav");
  const find = (type: string) => navs.find((nav) => epubType(nav).includes(type));
  const list = (type: string) => {
    const nav = find(type);
    const ol = nav ? byName(nav, "ol")[0] : undefined;
    return ol ? navList(ol, resolve) : undefined;
  };
  const landmarksNav = find("landmarks");
  const landmarks: Landmark[] | undefined = landmarksNav
    ? byName(landmarksNav, "a").map((a) => ({
        label: (a.textContent ?? "").trim(),
        type: epubType(a),
        href: resolve(decodeHref(a.getAttribute("href") ?? "")),
      }))
    : undefined;
  return { toc: list("toc"), pageList: list("page-list"), landmarks };
}

function ncxPoints(parent: Element, name: string, resolve: (href: string) => string): TOCItem[] {
  return childrenNamed(parent, name).map((point) => {
    const label = firstByName(point, "text")?.textContent?.trim() ?? "";
    const src = childrenNamed(point, "content")[0]?.getAttribute("src") ?? "";
    const nested = ncxPoints(point, name, resolve);
    return { label, href: src ? resolve(decodeHref(src)) : "", subitems: nested.length ? nested : null };
  });
}

function readNCX(doc: Document, resolve: (href: string) => string) {
  const navMap = firstByName(doc, "navMap");
  const pageList = firstByName(doc, "pageList");
  return {
    toc: navMap ? ncxPoints(navMap, "navPoint", resolve) : undefined,
    pageList: pageList ? ncxPoints(pageList, "pageTarget", resolve) : undefined,
  };
}

// ---------------------------------------------------------------- fonts

type Decoder = (blob: Blob) => Promise<Blob>;

const IDPF_ALGORITHM = "http://www.idpf.org/2008/embedding";

async function xorBlob(blob: Blob, key: Uint8Array, length: number): Promise<Blob> {
  const data = new Uint8Array(await blob.arrayBuffer());
  for (let i = 0; i < Math.min(length, data.length); i++) data[i]! ^= key[i % key.length]!;
  return new Blob([data], { type: blob.type });
}

function adobeKey(identifiers: string[]): Uint8Array | null {
  for (const identifier of identifiers) {
    const last = identifier.split(":").pop() ?? "";
    const hex = last.replace(/-/g, "");
    if (
      /^[0-9a-f]{32}$/i.test(hex) &&
      /^[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}$/i.test(last)
    ) {
      return Uint8Array.from({ length: 16 }, (_, i) => parseInt(hex.slice(i * 2, i * 2 + 2), 16));
    }
  }
  return null;
}

// ---------------------------------------------------------------- resources

interface Resource {
  url: Promise<string | null>;
  count: number;
  children: string[];
}

/** Object URLs of the container's files, counted per referring document. */
class Resources {
  #resources = new Map<string, Resource>();
  // The markup behind each live object URL, kept as its blob: the engine holds a blob's bytes outside
  // the page's heap, where a string copy of a chapter of many megabytes would stay for as long as
  // the chapter is shown.
  #markup = new Map<string, Blob>();
  readonly #book: EPUB;

  constructor(book: EPUB) {
    this.#book = book;
  }

  ref(item: ManifestItem, parents: string[]): Promise<string | null> {
    const existing = this.#resources.get(item.href);
    if (existing) {
      existing.count++;
      return existing.url;
    }
    const resource: Resource = { url: Promise.resolve(null), count: 1, children: [] };
    this.#resources.set(item.href, resource);
    resource.url = this.#create(item, parents, resource).catch((error) => {
      this.#book.logger.warn("Failed to load", item.href, error);
      return null;
    });
    return resource.url;
  }

  unref(href: string): void {
    const resource = this.#resources.get(href);
    if (!resource || --resource.count >= 1) return;
    this.#resources.delete(href);
    void resource.url.then((url) => {
      if (!url) return;
      URL.revokeObjectURL(url);
      this.#markup.delete(url);
    });
    for (const child of resource.children) this.unref(child);
  }

  text(url: string): Promise<string> | null {
    return this.#markup.get(url)?.text() ?? null;
  }

  /** Live object URLs (for leak checks). */
  get size(): number {
    return this.#resources.size;
  }

  destroy(): void {
    for (const href of [...this.#resources.keys()]) {
      const resource = this.#resources.get(href);
      if (resource) resource.count = 0;
      this.unref(href);
    }
  }

  async #create(item: ManifestItem, parents: string[], resource: Resource): Promise<string | null> {
    const book = this.#book;
    if (!(await book.allowLoad(item))) return null;
    const chain = [...parents, item.href];
    const child = async (href: string): Promise<string | null> => {
      const target = book.itemForReference(href);
      if (!target || chain.includes(target.href)) return null;
      const url = await this.ref(target, chain);
      resource.children.push(target.href);
      return url;
    };
    const type = book.effectiveType(item);
    // Scripts are loaded as they are: no section runs them (sanitize.ts).
    if (isMarkup(type) || type === MIME.CSS) {
      const raw = await book.loader.loadText(item.href);
      if (raw === null) return null;
      const { text, type: finalType } = await book.replaceReferences(item, raw, child);
      const transformed = await book.transform({ data: text, type: finalType, name: item.href });
      const blob = new Blob([transformed.data], { type: transformed.type });
      const url = URL.createObjectURL(blob);
      if (isMarkup(finalType) && finalType !== MIME.SVG) this.#markup.set(url, blob);
      return url;
    }
    const blob = await book.loadBlob(item.href, item.mediaType);
    if (!blob) return null;
    const transformed = await book.transform({ data: blob, type: item.mediaType, name: item.href });
    const data = transformed.data;
    return URL.createObjectURL(
      typeof data === "string" ? new Blob([data], { type: transformed.type }) : data,
    );
  }
}

const isMarkup = (type: string): boolean => type === MIME.XHTML || type === MIME.HTML || type === MIME.SVG;

type ChildLoader = (href: string) => Promise<string | null>;

async function replaceAsync(text: string, pattern: RegExp, replace: (...match: string[]) => Promise<string>) {
  const matches = [...text.matchAll(pattern)];
  const replacements = await Promise.all(matches.map((m) => replace(...(m as unknown as string[]))));
  let out = "";
  let at = 0;
  matches.forEach((m, i) => {
    out += text.slice(at, m.index) + replacements[i];
    at = m.index! + m[0].length;
  });
  return out + text.slice(at);
}

// ---------------------------------------------------------------- the book

export class EPUB implements Book {
  readonly loader: EPUBLoader;
  readonly logger: Logger;
  readonly transformTarget = new EventTarget();
  sections: Section[] = [];
  toc?: TOCItem[];
  pageList?: TOCItem[];
  landmarks?: Landmark[];
  metadata: Record<string, unknown> = {};
  rendition: Rendition = {};
  media: { activeClass?: string; playbackActiveClass?: string; duration?: number } = {};
  dir?: string;
  manifest: ManifestItem[] = [];
  spine: SpineItem[] = [];
  packagePath = "";
  packageDocument?: Document;
  #sha1: (data: Uint8Array) => Promise<Uint8Array>;
  #items = new Map<string, ManifestItem>();
  #decoders = new Map<string, Decoder>();
  #htmlFallbacks = new Set<string>();
  #cover: ManifestItem | null = null;
  #guide: Landmark[] = [];
  #itemrefIndex = new Map<Element, number>();
  #resources = new Resources(this);
  #metadata?: PackageMetadata;

  constructor(loader: EPUBLoader, options: EPUBOptions = {}) {
    this.loader = loader;
    this.logger = options.logger ?? consoleLogger;
    this.#sha1 = options.sha1 ?? loader.sha1 ?? platformSHA1;
  }

  async #loadXML(path: string): Promise<Document | null> {
    const text = await this.loader.loadText(path);
    return text === null ? null : parseXML(text, path);
  }

  async init(): Promise<this> {
    const container = await this.#loadXML("META-INF/container.xml");
    if (!container) throw new Error("Failed to load container file");
    const rootfile = byName(container, "rootfile").find(
      (r) => r.getAttribute("media-type") === "application/oebps-package+xml",
    );
    const path = rootfile?.getAttribute("full-path");
    if (!rootfile || !path) throw new Error("No package document defined in container");
    this.packagePath = path;
    const pkg = await this.#loadXML(path);
    if (!pkg) throw new Error("Failed to load package document");
    this.packageDocument = pkg;
    this.#readManifest(pkg);
    this.#metadata = readMetadata(pkg);
    this.metadata = this.#metadata.metadata;
    this.rendition = this.#metadata.rendition;
    this.media = this.#metadata.media;
    await this.#readEncryption();
    this.#readSpine(pkg);
    await this.#readNavigation(pkg);
    await this.#readDisplayOptions();
    return this;
  }

  #readManifest(pkg: Document): void {
    const resolve = (href: string) => resolvePath(href, this.packagePath, this.logger);
    const raw = byName(pkg, "item").map((item) => ({
      href: resolve(item.getAttribute("href") ?? ""),
      id: item.getAttribute("id") ?? "",
      mediaType: item.getAttribute("media-type") ?? "",
      properties: (item.getAttribute("properties") ?? "").split(/\s+/).filter(Boolean),
      overlayId: item.getAttribute("media-overlay"),
    }));
    const byId = new Map<string, ManifestItem>();
    this.manifest = raw.map(({ overlayId: _overlay, ...item }) => {
      const full: ManifestItem = { ...item, mediaOverlay: null };
      byId.set(item.id, full);
      this.#items.set(withoutFragment(item.href), full);
      return full;
    });
    raw.forEach((r, i) => {
      if (r.overlayId) this.manifest[i]!.mediaOverlay = byId.get(r.overlayId) ?? null;
    });
    this.#guide = byName(pkg, "reference").map((ref) => ({
      label: ref.getAttribute("title") ?? "",
      type: (ref.getAttribute("type") ?? "").split(/\s+/).filter(Boolean),
      href: resolve(ref.getAttribute("href") ?? ""),
    }));
    this.#cover = this.#findCover(pkg);
  }

  #findCover(pkg: Document): ManifestItem | null {
    const images = this.manifest.filter((item) => item.mediaType.startsWith("image/"));
    const metaCover = byName(pkg, "meta")
      .find((m) => m.getAttribute("name") === "cover")
      ?.getAttribute("content");
    const guideCover = this.#guide.find((g) => g.type.includes("cover"));
    const guided = guideCover ? this.#items.get(withoutFragment(guideCover.href)) : undefined;
    const candidates = [
      this.manifest.find((item) => item.properties.includes("cover-image")),
      this.manifest.find((item) => item.id === metaCover),
      images.find((item) => item.id === "cover"),
      images.find((item) => item.href.includes("cover")),
      guided,
      images[0],
    ];
    return candidates.find((item) => item !== undefined) ?? null;
  }

  #readSpine(pkg: Document): void {
    const spineElement = firstByName(pkg, "spine");
    if (!spineElement) return;
    this.dir = spineElement.getAttribute("page-progression-direction") ?? undefined;
    const itemrefs = childrenNamed(spineElement, "itemref");
    const cfis = CFI.fromElements(itemrefs);
    const byId = new Map(this.manifest.map((item) => [item.id, item]));
    itemrefs.forEach((ref, i) => {
      const idref = ref.getAttribute("idref") ?? "";
      const item = byId.get(idref);
      if (!item) {
        this.logger.warn("Could not find item with ID", idref, "in manifest");
        return;
      }
      const spineItem: SpineItem = {
        idref,
        id: ref.getAttribute("id"),
        linear: ref.getAttribute("linear"),
        properties: (ref.getAttribute("properties") ?? "").split(/\s+/).filter(Boolean),
        cfi: cfis[i]!,
      };
      this.#itemrefIndex.set(ref, this.sections.length);
      this.spine.push(spineItem);
      this.sections.push(this.#makeSection(item, spineItem));
    });
  }

  #makeSection(item: ManifestItem, spineItem: SpineItem): Section {
    const properties = spineItem.properties;
    const pageSpread = properties.some((p) => p === "page-spread-left" || p === "rendition:page-spread-left")
      ? "left"
      : properties.some((p) => p === "page-spread-right" || p === "rendition:page-spread-right")
        ? "right"
        : properties.includes("rendition:page-spread-center")
          ? "center"
          : undefined;
    let url: string | null = null;
    const section: Section = {
      id: item.href,
      load: async () => {
        url = await this.#resources.ref(item, []);
        if (!url) throw new Error(`Failed to load ${item.href}`);
        return url;
      },
      unload: () => {
        this.#resources.unref(item.href);
        url = null;
      },
      loadContent: () => (url ? this.#resources.text(url) : null),
      createDocument: () => this.loadDocument(item),
      size: this.loader.getSize(item.href),
      cfi: spineItem.cfi,
      linear: spineItem.linear ?? undefined,
      resolveHref: (href: string) => resolvePath(href, item.href, this.logger),
      mediaOverlay: item.mediaOverlay ?? undefined,
    };
    if (pageSpread) section.pageSpread = pageSpread;
    Object.defineProperty(section, "mediaType", { get: () => this.effectiveType(item), enumerable: true });
    return section;
  }

  async #readNavigation(pkg: Document): Promise<void> {
    const navItem = this.manifest.find((item) => item.properties.includes("nav"));
    const tocId = firstByName(pkg, "spine")?.getAttribute("toc");
    const ncxItem =
      this.manifest.find((item) => item.id === tocId && tocId) ??
      this.manifest.find((item) => item.mediaType === MIME.NCX);
    if (navItem) {
      try {
        const doc = await this.loadDocument(navItem);
        const nav = readNav(doc, (href) => resolvePath(href, navItem.href, this.logger));
        this.toc = nav.toc;
        this.pageList = nav.pageList;
        this.landmarks = nav.landmarks;
      } catch (error) {
        this.logger.warn("Failed to read the navigation document", error);
      }
    }
    if (!this.toc && ncxItem) {
      try {
        const doc = await this.#loadXML(ncxItem.href);
        if (doc) {
          const ncx = readNCX(doc, (href) => resolvePath(href, ncxItem.href, this.logger));
          this.toc = ncx.toc;
          this.pageList ??= ncx.pageList;
        }
      } catch (error) {
        this.logger.warn("Failed to read the NCX", error);
      }
    }
    this.landmarks ??= this.#guide;
  }

  async #readEncryption(): Promise<void> {
    let doc: Document | null;
    try {
      doc = await this.#loadXML("META-INF/encryption.xml");
    } catch (error) {
      this.logger.warn(error);
      return;
    }
    if (!doc) return;
    const identifiers = this.#metadata?.identifiers ?? [];
    const uid = this.#metadata?.uniqueIdentifier ?? identifiers[0] ?? "";
    let idpfKey: Promise<Uint8Array> | null = null;
    for (const data of byName(doc, "EncryptedData")) {
      const uri = firstByName(data, "CipherReference")?.getAttribute("URI");
      const algorithm = firstByName(data, "EncryptionMethod")?.getAttribute("Algorithm") ?? "";
      if (!uri) continue;
      const path = resolvePath(uri, "", this.logger);
      if (algorithm === IDPF_ALGORITHM) {
        idpfKey ??= this.#sha1(new TextEncoder().encode(uid.replace(/[ \t\r\n]/g, "")));
        const key = idpfKey;
        this.#decoders.set(path, async (blob) => xorBlob(blob, await key, 1040));
      } else if (algorithm.endsWith("enc#RC")) {
        const key = adobeKey(identifiers);
        if (key) this.#decoders.set(path, (blob) => xorBlob(blob, key, 1024));
        else this.logger.warn("No UUID identifier for Adobe font obfuscation", path);
      } else this.logger.warn("Unknown encryption algorithm", algorithm, path);
    }
  }

  async #readDisplayOptions(): Promise<void> {
    let doc: Document | null = null;
    for (const path of [
      "META-INF/com.apple.ibooks.display-options.xml",
      "META-INF/com.kobobooks.display-options.xml",
    ]) {
      try {
        doc = await this.#loadXML(path);
      } catch (error) {
        this.logger.warn(error);
      }
      if (doc) break;
    }
    if (!doc) return;
    const option = (name: string) =>
      byName(doc, "option")
        .find((o) => o.getAttribute("name") === name)
        ?.textContent?.trim();
    if (option("fixed-layout") === "true") this.rendition.layout ??= "pre-paginated";
    if (option("open-to-spread") === "false") {
      const first = this.sections.find((s) => s.linear !== "no");
      if (first && !first.pageSpread) first.pageSpread = this.dir === "rtl" ? "left" : "right";
    }
  }

  // ------------------------------------------------------------ loading

  effectiveType(item: ManifestItem): string {
    return this.#htmlFallbacks.has(item.href) ? MIME.HTML : item.mediaType;
  }

  async loadBlob(name: string, type?: string): Promise<Blob | null> {
    const loaded = await this.loader.loadBlob(name, type);
    const decoder = this.#decoders.get(name);
    const blob = loaded && decoder ? await decoder(loaded) : loaded;
    // An image whose decoded pixels would take more memory than a page may use is left out.
    if (blob && (!type || type.startsWith("image/")) && (await isOversizedImage(blob))) {
      this.logger.warn("Image too large to show", name);
      return null;
    }
    return blob;
  }

  async allowLoad(item: ManifestItem): Promise<boolean> {
    const detail = {
      type: item.mediaType,
      isScript: isScriptType(item.mediaType),
      allow: true as boolean | Promise<boolean>,
    };
    this.transformTarget.dispatchEvent(new CustomEvent("load", { detail }));
    return (await detail.allow) !== false;
  }

  async transform(detail: DataEventDetail): Promise<{ data: string | Blob; type: string }> {
    this.transformTarget.dispatchEvent(new CustomEvent("data", { detail }));
    return { data: await detail.data, type: detail.type };
  }

  /** The manifest item for a resolved reference; image files outside the manifest count too. */
  itemForReference(href: string): ManifestItem | null {
    const path = withoutFragment(href);
    const item = this.#items.get(path);
    if (item) return item;
    const extension = path.split(".").pop()?.toLowerCase() ?? "";
    if (!(extension in IMAGE_EXTENSIONS) || !this.loader.entries.some((e) => e.filename === path))
      return null;
    return {
      href: path,
      id: "",
      mediaType: IMAGE_EXTENSIONS[extension] ?? "image/jpeg",
      properties: [],
      mediaOverlay: null,
    };
  }

  /** Parses a markup file as its media type says, falling back to HTML for broken XHTML. */
  parseMarkup(item: ManifestItem, text: string): Document {
    const parser = new DOMParser();
    if (item.mediaType === MIME.XHTML || item.mediaType === MIME.SVG) {
      const doc = parser.parseFromString(stripInternalSubset(text), item.mediaType as DOMParserSupportedType);
      const error = parserError(doc);
      const invalid = item.mediaType === MIME.XHTML && !doc.documentElement?.namespaceURI;
      if (!error && !invalid) return doc;
      if (item.mediaType === MIME.SVG) throw new Error(`XML parsing error: ${item.href}\n${error}`);
      this.logger.warn(error ?? "Invalid XHTML", item.href);
      this.#htmlFallbacks.add(item.href);
    }
    return parser.parseFromString(text, MIME.HTML as DOMParserSupportedType);
  }

  async loadDocument(item: ManifestItem): Promise<Document> {
    const text = await this.loader.loadText(item.href);
    if (text === null) throw new Error(`Failed to load ${item.href}`);
    return this.parseMarkup(item, text);
  }

  async replaceReferences(
    item: ManifestItem,
    text: string,
    child: ChildLoader,
  ): Promise<{ text: string; type: string }> {
    if (item.mediaType === MIME.CSS)
      return { text: await this.#replaceCSS(text, item.href, child), type: MIME.CSS };
    const doc = this.parseMarkup(item, text);
    const type = this.effectiveType(item);
    if (type === MIME.SVG) makeSvgInert(doc);
    else makeInert(doc);
    const resolve = (href: string) => resolvePath(href, item.href, this.logger);
    const replaceURL = async (value: string): Promise<string> => {
      if (!value || value.startsWith("#") || this.isExternal(value) || value.startsWith("data:"))
        return value;
      const [path = "", fragment] = value.split("#");
      const url = await child(resolve(path));
      return url ? (fragment ? `${url}#${fragment}` : url) : value;
    };
    const setAttribute = async (element: Element, name: string, ns: string | null = null) => {
      const value = ns ? element.getAttributeNS(ns, name) : element.getAttribute(name);
      if (value === null) return;
      const replaced = await replaceURL(value.trim());
      const attr = ns ? element.getAttributeNodeNS(ns, name) : element.getAttributeNode(name);
      if (attr) attr.value = replaced;
    };
    const jobs: Promise<void>[] = [];
    for (const node of [...doc.childNodes]) {
      if (node.nodeType !== Node.PROCESSING_INSTRUCTION_NODE) continue;
      const pi = node as ProcessingInstruction;
      jobs.push(
        replaceAsync(pi.data, /href\s*=\s*(["'])(.*?)\1/g, async (_m, quote = '"', href = "") => {
          return `href=${quote}${await replaceURL(href)}${quote}`;
        }).then((data) => {
          pi.data = data;
        }),
      );
    }
    const all = [...doc.getElementsByTagName("*")];
    for (const element of all) {
      const name = element.localName.toLowerCase();
      if (name === "link" && element.hasAttribute("href")) jobs.push(setAttribute(element, "href"));
      if (element.hasAttribute("src")) jobs.push(setAttribute(element, "src"));
      if (element.hasAttribute("poster")) jobs.push(setAttribute(element, "poster"));
      if (name === "object" && element.hasAttribute("data")) jobs.push(setAttribute(element, "data"));
      if (!element.hasAttribute("href") && element.hasAttributeNS(NS.XLINK, "href"))
        jobs.push(setAttribute(element, "href", NS.XLINK));
      if ((name === "image" || name === "feimage") && element.hasAttribute("href"))
        jobs.push(setAttribute(element, "href"));
      if (name === "style" && element.textContent) {
        jobs.push(
          this.#replaceCSS(element.textContent, item.href, child).then((css) => {
            element.textContent = css;
          }),
        );
      }
      const style = element.getAttribute("style");
      if (style) {
        jobs.push(
          this.#replaceCSS(style, item.href, child).then((css) => {
            element.setAttribute("style", css);
          }),
        );
      }
    }
    await Promise.all(jobs);
    const serialised =
      type === MIME.HTML
        ? "<!DOCTYPE html>\n" + doc.documentElement.outerHTML
        : new XMLSerializer().serializeToString(doc);
    // The parsed copy is taken apart at once: the collector scans the stack conservatively, and one
    // stale reference to any of its nodes would otherwise keep the whole document (a chapter of many
    // megabytes) alive.
    doc.replaceChildren();
    return { text: serialised, type };
  }

  async #replaceCSS(text: string, base: string, child: ChildLoader): Promise<string> {
    const resolveCSS = async (href: string): Promise<string> => {
      const value = href.trim();
      if (/^file:/i.test(value)) return "";
      if (!value || value.startsWith("data:") || value.startsWith("#") || this.isExternal(value))
        return value;
      const url = await child(resolvePath(value, base, this.logger));
      return url ?? value;
    };
    const urls = await replaceAsync(
      text,
      /url\(\s*(["']?)(.*?)\1\s*\)/gi,
      async (_m, quote = "", href = "") => `url(${quote}${await resolveCSS(href)}${quote})`,
    );
    return replaceAsync(
      urls,
      /@import\s*(["'])(.*?)\1/gi,
      async (_m, quote = '"', href = "") => `@import ${quote}${await resolveCSS(href)}${quote}`,
    );
  }

  // ------------------------------------------------------------ the book interface

  resolveHref(href: string): Resolved {
    const [path = "", hash] = href.split("#");
    const item = this.#items.get(path);
    if (!item) return null;
    const index = this.sections.findIndex((s) => s.id === item.href);
    if (index < 0) return null;
    if (!hash) return { index, anchor: 0 };
    let fragment = hash;
    try {
      fragment = decodeURIComponent(hash);
    } catch {
      // kept as written
    }
    return { index, anchor: (doc: Document) => this.getTOCFragment(doc, fragment) };
  }

  resolveCFI(cfi: string): Resolved {
    const parsed = CFI.parse(cfi);
    if (!parsed) return null;
    const path = CFI.isRange(parsed) ? parsed.parent : parsed;
    const packagePart = path[0]?.map((step, i, all) => (i === all.length - 1 ? { index: step.index } : step));
    if (!packagePart?.length || !this.packageDocument) return null;
    let index: number | undefined;
    try {
      const itemref = CFI.toElement(this.packageDocument, packagePart);
      index = itemref ? this.#itemrefIndex.get(itemref) : undefined;
    } catch {
      index = undefined;
    }
    if (index === undefined) return null;
    return { index, anchor: (doc: Document) => (path.length > 1 ? CFI.toRange(doc, parsed) : null) };
  }

  splitTOCHref(href: string): [string, string | undefined] {
    const [path = "", fragment] = href?.split("#") ?? [];
    return [path, fragment];
  }

  getTOCFragment(doc: Document, id: string): Element | null {
    return (
      doc.getElementById(id) ??
      [...doc.getElementsByTagName("*")].find((element) => element.getAttribute("name") === id) ??
      null
    );
  }

  isExternal(href: string): boolean {
    return /^(?!blob:)[a-z][a-z0-9+.-]*:/i.test(href);
  }

  async getCover(): Promise<Blob | null> {
    return this.#cover ? this.loadBlob(this.#cover.href, this.#cover.mediaType) : null;
  }

  /** The player of the book's media overlays, reading its SMIL and audio files from the container. */
  getMediaOverlay(): MediaOverlay {
    return new MediaOverlay({
      sections: this.sections as { mediaOverlay?: { href: string } | null }[],
      loadText: (href) => this.loader.loadText(href),
      loadBlob: (href) => this.loadBlob(href, this.#items.get(href)?.mediaType),
      inSection: (text, index) => this.resolveHref(text)?.index === index,
    });
  }

  async getCalibreBookmarks(): Promise<unknown> {
    const text = await this.loader.loadText("META-INF/calibre_bookmarks.txt");
    const prefix = "encoding=json+base64:";
    if (!text?.startsWith(prefix)) return null;
    const bytes = Uint8Array.from(atob(text.slice(prefix.length).trim()), (c) => c.charCodeAt(0));
    return JSON.parse(new TextDecoder().decode(bytes));
  }

  /** Live object URLs held for loaded documents. */
  get liveResources(): number {
    return this.#resources.size;
  }

  destroy(): void {
    this.#resources.destroy();
  }
}
