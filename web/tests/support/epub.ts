// Builds EPUB files in code for the engine's tests: a package, a spine of chapters, a navigation
// document and/or an NCX, and any extra files. Tests change the file list before zipping to make
// broken books (missing manifest items, malformed XHTML, obfuscated fonts, hostile content).
import { TextReader, Uint8ArrayReader, Uint8ArrayWriter, ZipWriter } from "@zip.js/zip.js";

export interface ZipFile {
  path: string;
  data: string | Uint8Array;
  /** Stored without compression (the "mimetype" file always is). */
  store?: boolean;
}

export interface Chapter {
  id: string;
  title: string;
  body: string;
  head?: string;
  href?: string;
  linear?: "yes" | "no";
  properties?: string;
  mediaType?: string;
  /** The whole file, for malformed markup. */
  raw?: string;
  bodyAttributes?: string;
  htmlAttributes?: string;
}

export interface ManifestExtra {
  id: string;
  href: string;
  mediaType: string;
  properties?: string;
  data: string | Uint8Array;
  fallback?: string;
  mediaOverlay?: string;
}

export interface EpubSpec {
  version?: "2.0" | "3.0";
  title?: string;
  identifier?: string;
  language?: string;
  direction?: "ltr" | "rtl";
  chapters: Chapter[];
  extras?: ManifestExtra[];
  /** Files in the container outside the manifest. */
  files?: ZipFile[];
  nav?: boolean;
  ncx?: boolean;
  /** Extra markup inside <metadata>. */
  metadata?: string;
  /** Extra itemrefs (for instance one whose idref is not in the manifest), appended to the spine. */
  spineExtra?: string;
  encryption?: string;
  pageList?: { label: string; href: string }[];
  landmarks?: { type: string; label: string; href: string }[];
  packagePath?: string;
  prefix?: string;
}

const OPS = "OEBPS";

const escapeXML = (text: string): string =>
  text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

export const chapterHref = (chapter: Chapter): string => chapter.href ?? `${chapter.id}.xhtml`;

export function xhtml(
  chapter: Pick<Chapter, "title" | "body" | "head" | "bodyAttributes" | "htmlAttributes">,
): string {
  return `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE html>
<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"${chapter.htmlAttributes ? " " + chapter.htmlAttributes : ""}>
<head><title>${escapeXML(chapter.title)}</title>${chapter.head ?? ""}</head>
<body${chapter.bodyAttributes ? " " + chapter.bodyAttributes : ""}>${chapter.body}</body>
</html>`;
}

function navDocument(spec: EpubSpec): string {
  const toc = spec.chapters
    .filter((c) => c.linear !== "no")
    .map((c) => `<li><a href="${chapterHref(c)}">${escapeXML(c.title)}</a></li>`)
    .join("");
  const pages = spec.pageList
    ? `<nav epub:type="page-list"><ol>${spec.pageList.map((p) => `<li><a href="${p.href}">${escapeXML(p.label)}</a></li>`).join("")}</ol></nav>`
    : "";
  const landmarks = spec.landmarks
    ? `<nav epub:type="landmarks"><ol>${spec.landmarks.map((l) => `<li><a epub:type="${l.type}" href="${l.href}">${escapeXML(l.label)}</a></li>`).join("")}</ol></nav>`
    : "";
  return xhtml({
    title: "Contents",
    body: `<nav epub:type="toc" id="toc"><h1>Contents</h1><ol>${toc}</ol></nav>${pages}${landmarks}`,
  });
}

function ncxDocument(spec: EpubSpec): string {
  const points = spec.chapters
    .map(
      (c, i) =>
        `<navPoint id="np${i}" playOrder="${i + 1}"><navLabel><text>${escapeXML(c.title)}</text></navLabel><content src="${chapterHref(c)}"/></navPoint>`,
    )
    .join("");
  const pages = spec.pageList
    ? `<pageList>${spec.pageList.map((p, i) => `<pageTarget id="pt${i}" type="normal" value="${i + 1}"><navLabel><text>${escapeXML(p.label)}</text></navLabel><content src="${p.href}"/></pageTarget>`).join("")}</pageList>`
    : "";
  return `<?xml version="1.0" encoding="UTF-8"?>
<ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1">
<head><meta name="dtb:uid" content="${escapeXML(spec.identifier ?? "urn:uuid:0")}"/></head>
<docTitle><text>${escapeXML(spec.title ?? "Book")}</text></docTitle>
<navMap>${points}</navMap>${pages}</ncx>`;
}

function packageDocument(spec: EpubSpec): string {
  const version = spec.version ?? "3.0";
  const nav = spec.nav ?? version === "3.0";
  const ncx = spec.ncx ?? version === "2.0";
  const items = [
    ...spec.chapters.map(
      (c) =>
        `<item id="${c.id}" href="${chapterHref(c)}" media-type="${c.mediaType ?? "application/xhtml+xml"}"${c.properties ? ` properties="${c.properties}"` : ""}/>`,
    ),
    ...(spec.extras ?? []).map(
      (e) =>
        `<item id="${e.id}" href="${e.href}" media-type="${e.mediaType}"${e.properties ? ` properties="${e.properties}"` : ""}${e.fallback ? ` fallback="${e.fallback}"` : ""}${e.mediaOverlay ? ` media-overlay="${e.mediaOverlay}"` : ""}/>`,
    ),
    nav ? `<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>` : "",
    ncx ? `<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>` : "",
  ].join("\n");
  const spine = spec.chapters
    .map((c) => `<itemref idref="${c.id}"${c.linear ? ` linear="${c.linear}"` : ""}/>`)
    .join("\n");
  return `<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="${version}" unique-identifier="uid"${spec.prefix ? ` prefix="${spec.prefix}"` : ""}>
<metadata xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:opf="http://www.idpf.org/2007/opf">
<dc:identifier id="uid">${escapeXML(spec.identifier ?? "urn:uuid:12345678-1234-1234-1234-123456789abc")}</dc:identifier>
<dc:title>${escapeXML(spec.title ?? "Book")}</dc:title>
<dc:language>${spec.language ?? "en"}</dc:language>
${version === "3.0" ? `<meta property="dcterms:modified">2024-01-01T00:00:00Z</meta>` : ""}
${spec.metadata ?? ""}
</metadata>
<manifest>
${items}
</manifest>
<spine${ncx ? ` toc="ncx"` : ""}${spec.direction ? ` page-progression-direction="${spec.direction}"` : ""}>
${spine}
${spec.spineExtra ?? ""}
</spine>
</package>`;
}

/** The files of an EPUB, "mimetype" first. */
export function epubFiles(spec: EpubSpec): ZipFile[] {
  const packagePath = spec.packagePath ?? `${OPS}/content.opf`;
  const dir = packagePath.includes("/") ? packagePath.slice(0, packagePath.lastIndexOf("/") + 1) : "";
  const version = spec.version ?? "3.0";
  const files: ZipFile[] = [
    { path: "mimetype", data: "application/epub+zip", store: true },
    {
      path: "META-INF/container.xml",
      data: `<?xml version="1.0"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
<rootfiles><rootfile full-path="${packagePath}" media-type="application/oebps-package+xml"/></rootfiles>
</container>`,
    },
    { path: packagePath, data: packageDocument(spec) },
    ...spec.chapters.map((c) => ({ path: dir + chapterHref(c), data: c.raw ?? xhtml(c) })),
    ...(spec.extras ?? []).map((e) => ({ path: dir + e.href, data: e.data })),
  ];
  if (spec.nav ?? version === "3.0") files.push({ path: `${dir}nav.xhtml`, data: navDocument(spec) });
  if (spec.ncx ?? version === "2.0") files.push({ path: `${dir}toc.ncx`, data: ncxDocument(spec) });
  if (spec.encryption) files.push({ path: "META-INF/encryption.xml", data: spec.encryption });
  files.push(...(spec.files ?? []));
  return files;
}

export async function zipFiles(files: ZipFile[]): Promise<Uint8Array> {
  const writer = new ZipWriter(new Uint8ArrayWriter(), { useWebWorkers: false, useCompressionStream: false });
  for (const file of files) {
    const reader =
      typeof file.data === "string" ? new TextReader(file.data) : new Uint8ArrayReader(file.data);
    await writer.add(file.path, reader, file.store ? { level: 0 } : {});
  }
  return writer.close();
}

export async function buildEpub(spec: EpubSpec): Promise<Uint8Array> {
  return zipFiles(epubFiles(spec));
}

export const asFile = (bytes: Uint8Array, name = "book.epub", type = "application/epub+zip"): File =>
  new File([bytes as Uint8Array<ArrayBuffer>], name, { type });

// ------------------------------------------------------------------ font obfuscation

async function sha1(text: string): Promise<Uint8Array> {
  return new Uint8Array(await crypto.subtle.digest("SHA-1", new TextEncoder().encode(text)));
}

const xor = (data: Uint8Array, key: Uint8Array, length: number): Uint8Array => {
  const out = new Uint8Array(data);
  for (let i = 0; i < Math.min(length, out.length); i++) out[i]! ^= key[i % key.length]!;
  return out;
};

/** The IDPF scheme: the first 1,040 bytes XORed with the SHA-1 of the white-space-free identifier. */
export async function obfuscateIdpf(data: Uint8Array, identifier: string): Promise<Uint8Array> {
  return xor(data, await sha1(identifier.replace(/[ \t\r\n]/g, "")), 1040);
}

/** Adobe's scheme: the first 1,024 bytes XORed with the 16 bytes of the identifier's UUID. */
export function obfuscateAdobe(data: Uint8Array, uuid: string): Uint8Array {
  const hex = uuid.replace(/-/g, "");
  const key = new Uint8Array(16);
  for (let i = 0; i < 16; i++) key[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
  return xor(data, key, 1024);
}

export const IDPF_FONT_ALGORITHM = "http://www.idpf.org/2008/embedding";
export const ADOBE_FONT_ALGORITHM = "http://ns.adobe.com/pdf/enc#RC";

export function encryptionXml(entries: { uri: string; algorithm: string }[]): string {
  return `<?xml version="1.0"?>
<encryption xmlns="urn:oasis:names:tc:opendocument:xmlns:container" xmlns:enc="http://www.w3.org/2001/04/xmlenc#">
${entries
  .map(
    (e) =>
      `<enc:EncryptedData><enc:EncryptionMethod Algorithm="${e.algorithm}"/><enc:CipherData><enc:CipherReference URI="${e.uri}"/></enc:CipherData></enc:EncryptedData>`,
  )
  .join("\n")}
</encryption>`;
}

/** Bytes that look like a font and are long enough for both schemes to matter. */
export function fakeFont(length = 2048): Uint8Array {
  const data = new Uint8Array(length);
  for (let i = 0; i < length; i++) data[i] = (i * 7 + 3) & 0xff;
  return data;
}

/** A tiny valid PNG of the given size (one colour). */
export function pngStub(): Uint8Array {
  const base64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  return Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
}

export const paragraphs = (count: number, words = 60, prefix = "Para"): string =>
  Array.from(
    { length: count },
    (_, i) =>
      `<p id="${prefix.toLowerCase()}${i}">${prefix} ${i}: ${Array.from({ length: words }, (_, w) => `word${(i * words + w) % 997}`).join(" ")}</p>`,
  ).join("\n");

/**
 * A Chinese novel of one chapter, 120 paragraphs of quoted dialogue between two speakers: eligible
 * for expressive and multi-role reading.
 */
export function chineseDialogueNovel(): Promise<Uint8Array> {
  const line = (i: number) =>
    `<p id="p${i}">“你好，第${i}个朋友。”她笑着说。“今天我们一起读书吧。”他点点头。</p>`;
  return buildEpub({
    title: "小说",
    language: "zh",
    chapters: [
      { id: "c1", title: "第一章", body: Array.from({ length: 120 }, (_, i) => line(i + 1)).join("") },
    ],
  });
}
