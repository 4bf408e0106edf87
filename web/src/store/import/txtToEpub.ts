// Plain-text books become small EPUB 2 files: the text is decoded, cut into chapters at heading
// lines, and every chapter keeps its character offset in the text so that positions can travel
// between the text and the EPUB. Everything written into the archive is XML-escaped, and the
// archive holds no clock: the same text always gives the same bytes (and so the same hash).
import { zipSync, type Zippable } from "fflate";
import { detect } from "jschardet";
import { guessLanguage } from "./language";
import { partialMd5 } from "./hash";

export const NO_CHAPTERS = "No chapters detected.";
export const DETECTED_LANGUAGE = "Detected language: ";

export interface Chapter {
  /** XML-escaped. */
  title: string;
  /** XHTML body. */
  content: string;
  text: string;
  isVolume: boolean;
  charOffset: number;
}

export interface ChapterMapEntry {
  chapterIndex: number;
  charOffset: number;
  length: number;
}

export interface BookMetadata {
  bookTitle: string;
  author: string;
  language: string;
  identifier: string;
}

export interface ConversionResult {
  file: File;
  bookTitle: string;
  chapterCount: number;
  language: string;
  chapterCharMap: ChapterMapEntry[];
}

export interface ExtractOptions {
  linesBetweenSegments: number;
  fallbackParagraphsPerChapter: number;
}

const SEGMENT_GAPS = [8, 7, 6];
const FALLBACK_LINES = 100;
const MIN_CHAPTER_CONTENT = 60;
const MAX_CHAPTER_LENGTH = 100_000;
const HEAD_SAMPLE = 1_024;
const UNTITLED_TITLE_LIMIT = 16;

const ESCAPES: Record<string, string> = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&apos;",
};
export const escapeXml = (text: string): string => text.replace(/[&<>"']/g, (c) => ESCAPES[c]!);

// --- decoding ---

const BOMS: [number[], string][] = [
  [[0xef, 0xbb, 0xbf], "utf-8"],
  [[0xff, 0xfe], "utf-16le"],
  [[0xfe, 0xff], "utf-16be"],
];
const ENCODING_ALIASES: Record<string, string> = {
  gb2312: "gbk",
  gb18030: "gbk",
  "iso-8859-5": "gbk",
  utf8: "utf-8",
};

function strictUtf8(bytes: Uint8Array): string | null {
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

function sniffedEncoding(bytes: Uint8Array): string {
  for (const [mark, name] of BOMS) if (mark.every((b, i) => bytes[i] === b)) return name;
  const answer = detect(bytes.subarray(0, HEAD_SAMPLE)).encoding?.toLowerCase();
  if (!answer) return "utf-8";
  return ENCODING_ALIASES[answer] ?? answer;
}

/** The text encoding of the bytes: strict UTF-8, a byte order mark, else the detector's guess. */
export function detectEncoding(bytes: Uint8Array): string {
  return strictUtf8(bytes) !== null ? "utf-8" : sniffedEncoding(bytes);
}

/** Decodes with the detected encoding (UTF-8 when the platform does not know the guess). */
export function uint8arrayToString(bytes: Uint8Array, encoding = detectEncoding(bytes)): string {
  try {
    return new TextDecoder(encoding).decode(bytes);
  } catch {
    return new TextDecoder("utf-8").decode(bytes);
  }
}

function decodeText(bytes: Uint8Array): string {
  return strictUtf8(bytes) ?? uint8arrayToString(bytes, sniffedEncoding(bytes));
}

// --- names and metadata ---

/** A book title from a file name: inside its first 《…》, else the base name before its first ".". */
export function extractBookTitle(name: string): string {
  const last = name.split(/[/\\]/).pop() ?? "";
  const dot = last.lastIndexOf(".");
  const base = dot > 0 ? last.slice(0, dot) : last;
  const quoted = /《([^》]*)》/.exec(base);
  if (quoted) return quoted[1]!;
  return base.split(".")[0]!;
}

const EDGE_MARKS = /^[\p{P}\p{S}\s]+|[\p{P}\p{S}\s]+$/gu;
const AUTHOR_LINE = /^[ \t\u3000]*[【[]?作者[】\]]?[ \t\u3000]*(?:[:：]|[ \t\u3000])[ \t\u3000]*([^\r\n]+)$/m;
const AUTHOR_MARK = /^[ \t\u3000]*[【[]?([^\r\n【[]+?)[ \t\u3000]+著[】\]]?[ \t\u3000]*$/m;

function extractAuthor(text: string, given = ""): string {
  const head = text.slice(0, HEAD_SAMPLE);
  const match = AUTHOR_LINE.exec(head) ?? AUTHOR_MARK.exec(head);
  const found = match ? match[1]!.replace(EDGE_MARKS, "") : "";
  return found || given.replace(EDGE_MARKS, "");
}

// --- chapters ---

const ZH_NUMERAL = "[零〇一二三四五六七八九十0-9][零〇一二三四五六七八九十百千万0-9]*";
const ZH_SEPARATORS = "[:：、 \\t\\u3000()（）0-9]*";
const ZH_TAIL = "[^\\r\\n-]{0,24}";
const ZH_PROLOGUES = "楔子|前言|简介|引言|序言|序章|总论|概论|后记";
const HEADINGS_ZH = [
  new RegExp(
    `^[ \\t\\u3000]*((?:第${ZH_NUMERAL}[章卷节回讲篇封本册部话]|${ZH_PROLOGUES})(?:${ZH_SEPARATORS}${ZH_TAIL})?)(?=\\s|$)`,
    "gmu",
  ),
  /^[ \t\u3000]*((?:[一二三四五六七八九十][一二三四五六七八九十]?[:：、 \t\u3000][^\r\n]{0,24}|[0-9]+[^\r\n]{0,16}))\r?$/gmu,
];
const HEADINGS_OTHER = [
  /^[ \t]*((?:(?:chapter|part|section|book|volume|act)[ \t]*(?:[0-9]+|[ivxlcdm]+|\.[0-9]{1,4})|prologue|epilogue|introduction|foreword|preface|afterword)(?:[ \t]*[:.\-–—][^\r\n]{0,50})?)(?=\s|$)/gimu,
];
const ZH_VOLUME = new RegExp(`第${ZH_NUMERAL}[卷本册部]`, "u");
const OTHER_VOLUME = /\b(?:part|volume|book)\b/i;
const COMMENTS = /<!--[\s\S]*?-->/g;
const RULE_LINES = /[-_]{8,}/g;
const FIRST_WORD = /[\s\p{P}]+/u;

const isChinese = (language: string) => language.toLowerCase().startsWith("zh");

/** The paragraphs of a text block: escaped, rules turned into breaks, one `<p>` per line. */
function paragraphBlock(text: string): string {
  return escapeXml(text)
    .replace(RULE_LINES, "\n")
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== "")
    .map((line) => `<p>${line}</p>`)
    .join("\n");
}

function untitledTitle(text: string): string {
  const firstLine = text.split(/\r?\n/, 1)[0]!.trim();
  if (firstLine.length <= UNTITLED_TITLE_LIMIT) return firstLine;
  const word = text.split(FIRST_WORD).find((w) => w !== "") ?? "";
  return word.length > 0 && word.length <= UNTITLED_TITLE_LIMIT ? word : text.slice(0, UNTITLED_TITLE_LIMIT);
}

const leadingBlanks = (text: string) => text.length - text.trimStart().length;

/** Splits `segment` at the first heading pattern that cuts it into more than one sound piece. */
function splitAtHeadings(segment: string, patterns: RegExp[]): string[] | null {
  for (const pattern of patterns) {
    const pieces = segment.split(pattern);
    const filled = pieces.filter((piece) => piece.trim() !== "");
    if (filled.length > 1 && filled.every((piece) => piece.length <= MAX_CHAPTER_LENGTH)) return pieces;
  }
  return null;
}

function headingChapters(pieces: string[], offset: number, chinese: boolean): Chapter[] {
  const chapters: Chapter[] = [];
  let at = offset;
  const lead = pieces[0]!;
  if (lead.trim() !== "") {
    const text = lead.trim();
    chapters.push({
      title: escapeXml(untitledTitle(text)),
      content: `<h3></h3>\n${paragraphBlock(text)}`,
      text,
      isVolume: false,
      charOffset: at + leadingBlanks(lead),
    });
  }
  at += lead.length;
  for (let i = 1; i < pieces.length; i += 2) {
    const heading = pieces[i]!;
    const body = pieces[i + 1] ?? "";
    const headingAt = at;
    at += heading.length;
    const title = heading.trim();
    const text = body.trim();
    const isVolume = chinese ? ZH_VOLUME.test(title) : OTHER_VOLUME.test(title);
    const tag = isVolume ? "h1" : "h2";
    chapters.push({
      title: escapeXml(title),
      content: `<${tag}>${escapeXml(title)}</${tag}>\n${paragraphBlock(text)}`,
      text,
      isVolume,
      charOffset: text === "" ? headingAt + leadingBlanks(heading) : at + leadingBlanks(body),
    });
    at += body.length;
  }
  return chapters;
}

/** Up to 1,000 characters at a time (whole code points). */
export function chunkByUnits(text: string, size = 1_000): string[] {
  const points = Array.from(text);
  const chunks: string[] = [];
  for (let i = 0; i < points.length; i += size) chunks.push(points.slice(i, i + size).join(""));
  return chunks;
}

function fallbackChapters(
  segment: string,
  offset: number,
  perChapter: number,
  counter: { n: number },
): Chapter[] {
  const raw = segment.split(/\r?\n/);
  const lines = raw.length === 1 ? chunkByUnits(segment) : raw;
  const chapters: Chapter[] = [];
  let at = offset;
  // A segment of one line has no lines to count: each of its pieces is a chapter.
  const step = raw.length === 1 ? 1 : perChapter;
  for (let i = 0; i < lines.length; i += step) {
    const group = lines.slice(i, i + step);
    const joined = raw.length === 1 ? group.join("") : group.join("\n");
    const text = joined.trim();
    const startAt = at + leadingBlanks(joined);
    at += joined.length + (raw.length === 1 ? 0 : 1);
    if (text === "") continue;
    counter.n += 1;
    chapters.push({
      title: String(counter.n),
      content: `<h2>${counter.n}</h2>\n${paragraphBlock(text)}`,
      text,
      isVolume: false,
      charOffset: startAt,
    });
  }
  return chapters;
}

/** The text's chapters: segments at long runs of blank lines or rule lines, then headings in each. */
export function extractChapters(
  text: string,
  metadata: Pick<BookMetadata, "language">,
  options: ExtractOptions,
): Chapter[] {
  const patterns = isChinese(metadata.language) ? HEADINGS_ZH : HEADINGS_OTHER;
  const cut = new RegExp(`(?:\\r?\\n){${options.linesBetweenSegments},}|-{8,}\\r?\\n`);
  const chapters: Chapter[] = [];
  const counter = { n: 0 };
  let cursor = 0;
  for (const raw of text.split(cut)) {
    const found = text.indexOf(raw, cursor);
    const rawAt = found < 0 ? cursor : found;
    cursor = rawAt + raw.length;
    const cleaned = raw.replace(COMMENTS, "");
    const segment = cleaned.trim();
    if (segment === "") continue;
    const offset = rawAt + leadingBlanks(cleaned);
    const pieces = splitAtHeadings(segment, patterns);
    chapters.push(
      ...(pieces
        ? headingChapters(pieces, offset, isChinese(metadata.language))
        : fallbackChapters(segment, offset, options.fallbackParagraphsPerChapter, counter)),
    );
  }
  return chapters;
}

function chaptersOf(text: string, language: string): Chapter[] {
  let chapters: Chapter[] = [];
  for (const gap of SEGMENT_GAPS) {
    chapters = extractChapters(
      text,
      { language },
      {
        linesBetweenSegments: gap,
        fallbackParagraphsPerChapter: FALLBACK_LINES,
      },
    );
    if (chapters.length > 1) break;
  }
  if (chapters.length === 0) throw new Error(NO_CHAPTERS);
  const kept = chapters.filter((c) => c.isVolume || c.text.length >= MIN_CHAPTER_CONTENT);
  return kept.length > 0 ? kept : chapters;
}

const mapOf = (chapters: Chapter[]): ChapterMapEntry[] =>
  chapters.map((c, chapterIndex) => ({ chapterIndex, charOffset: c.charOffset, length: c.text.length }));

/** The chapter map a conversion of `text` would give, without building the EPUB. */
export function chapterMapOfText(text: string, language: string): ChapterMapEntry[] {
  return mapOf(chaptersOf(text.trim(), language || guessLanguage(text.slice(0, HEAD_SAMPLE))));
}

// --- the archive ---

const chapterName = (i: number) => `chapter${i + 1}`;

function containerXml(): string {
  return `<?xml version="1.0" encoding="UTF-8"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
  <rootfiles>
    <rootfile full-path="content.opf" media-type="application/oebps-package+xml"/>
  </rootfiles>
</container>`;
}

function tocNcx(chapters: Chapter[], title: string, author: string): string {
  const points: string[] = [];
  let volumeOpen = false;
  chapters.forEach((chapter, i) => {
    const name = chapterName(i);
    if (chapter.isVolume && volumeOpen) points.push("</navPoint>");
    points.push(
      `<navPoint id="navPoint-${name}" playOrder="${i + 1}"><navLabel><text>${chapter.title}</text></navLabel><content src="./OEBPS/${name}.xhtml"/>`,
    );
    if (chapter.isVolume) volumeOpen = true;
    else points.push("</navPoint>");
  });
  if (volumeOpen) points.push("</navPoint>");
  return `<?xml version="1.0" encoding="UTF-8"?>
<ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1">
  <head>
    <meta name="dtb:uid" content="book-id"/>
    <meta name="dtb:depth" content="1"/>
    <meta name="dtb:totalPageCount" content="0"/>
    <meta name="dtb:maxPageNumber" content="0"/>
  </head>
  <docTitle><text>${title}</text></docTitle>
  <docAuthor><text>${author}</text></docAuthor>
  <navMap>
${points.join("\n")}
  </navMap>
</ncx>`;
}

const STYLE_CSS = `body {
  line-height: 1.6;
  font-size: 1em;
  font-family: Arial, sans-serif;
  text-align: justify;
}
p {
  text-indent: 2em;
  margin: 0;
}
`;

function chapterXhtml(chapter: Chapter): string {
  const language = escapeXml(guessLanguage(chapter.text));
  return `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.1//EN" "http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd">
<html xmlns="http://www.w3.org/1999/xhtml" lang="${language}" xml:lang="${language}">
<head>
<title>${chapter.title}</title>
<link rel="stylesheet" type="text/css" href="../style.css"/>
</head>
<body>
${chapter.content}
</body>
</html>`;
}

function contentOpf(chapters: Chapter[], metadata: BookMetadata): string {
  const items = chapters
    .map(
      (_, i) =>
        `    <item id="chap${i + 1}" href="OEBPS/${chapterName(i)}.xhtml" media-type="application/xhtml+xml"/>`,
    )
    .join("\n");
  const refs = chapters.map((_, i) => `    <itemref idref="chap${i + 1}"/>`).join("\n");
  return `<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="2.0" unique-identifier="book-id">
  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:opf="http://www.idpf.org/2007/opf">
    <dc:title>${escapeXml(metadata.bookTitle)}</dc:title>
    <dc:language>${escapeXml(metadata.language)}</dc:language>
    <dc:creator>${escapeXml(metadata.author)}</dc:creator>
    <dc:identifier id="book-id">${escapeXml(metadata.identifier)}</dc:identifier>
  </metadata>
  <manifest>
${items}
    <item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>
    <item id="stylesheet" href="style.css" media-type="text/css"/>
  </manifest>
  <spine toc="ncx">
${refs}
  </spine>
</package>`;
}

/**
 * The entries' time: ZIP keeps local date fields that cannot hold 1970, so every entry gets the
 * earliest date they hold, 1980-01-01 12:00, built from local fields so that the bytes written are
 * the same in every time zone (noon keeps clear of any zone's midnight shift).
 */
const archiveTime = () => new Date(1980, 0, 1, 12, 0, 0);

/** The EPUB of the chapters as a Blob; the same input gives the same bytes. */
export function createEpub(chapters: Chapter[], metadata: BookMetadata): Blob {
  const encoder = new TextEncoder();
  const mtime = archiveTime();
  // The fastest deflate level: a long novel's chapters compress three times faster than at the
  // default level for a few per cent more bytes.
  const entry = (text: string, level: 0 | 1 = 1) =>
    [encoder.encode(text), { level, mtime }] as [Uint8Array, { level: 0 | 1; mtime: Date }];
  const files: Zippable = {
    mimetype: entry("application/epub+zip", 0),
    "META-INF/container.xml": entry(containerXml()),
    "toc.ncx": entry(tocNcx(chapters, escapeXml(metadata.bookTitle), escapeXml(metadata.author))),
    "style.css": entry(STYLE_CSS),
  };
  chapters.forEach((chapter, i) => {
    files[`OEBPS/${chapterName(i)}.xhtml`] = entry(chapterXhtml(chapter));
  });
  files["content.opf"] = entry(contentOpf(chapters, metadata));
  const bytes = zipSync(files);
  return new Blob([bytes.buffer as ArrayBuffer], { type: "application/epub+zip" });
}

export interface ConvertInput {
  file: File;
  author?: string;
  language?: string;
}

export class TxtToEpubConverter {
  async convert({ file, author, language }: ConvertInput): Promise<ConversionResult> {
    const text = decodeText(new Uint8Array(await file.arrayBuffer())).trim();
    const bookTitle = extractBookTitle(file.name);
    const bookAuthor = extractAuthor(text, author);
    let bookLanguage = language;
    if (!bookLanguage) {
      bookLanguage = guessLanguage(text.slice(0, HEAD_SAMPLE));
      console.info(`${DETECTED_LANGUAGE}${bookLanguage}`);
    }
    const chapters = chaptersOf(text, bookLanguage);
    const metadata: BookMetadata = {
      bookTitle,
      author: bookAuthor,
      language: bookLanguage,
      identifier: await partialMd5(file),
    };
    const epub = createEpub(chapters, metadata);
    return {
      file: new File([epub], `${bookTitle}.epub`, { type: "application/epub+zip" }),
      bookTitle,
      chapterCount: chapters.length,
      language: bookLanguage,
      chapterCharMap: mapOf(chapters),
    };
  }

  extractChapters = extractChapters;
  chunkByUnits = chunkByUnits;
  createEpub = createEpub;
  detectEncoding = detectEncoding;
  extractBookTitle = extractBookTitle;
  uint8arrayToString = uint8arrayToString;
}

// --- positions ---

const CHAPTER_MARK = /\[chap(?:ter)?(\d+)\]/;
const SPINE_STEP = /\/6\/(\d+)/;

/** The text offset where the chapter of an EPUB position starts; undefined when unknown. */
export function chapterOffsetOfPosition(
  position: string,
  map: readonly ChapterMapEntry[],
): number | undefined {
  const marked = CHAPTER_MARK.exec(position);
  const step = marked ? null : SPINE_STEP.exec(position);
  const index = marked ? Number(marked[1]) - 1 : step ? Number(step[1]) / 2 - 1 : -1;
  if (!(index >= 0)) return undefined;
  return map.find((entry) => entry.chapterIndex === index)?.charOffset;
}

/** EPUB positions near a text offset: its chapter, then next, previous, after next, before previous. */
export function candidatePositionsOfOffset(offset: number, map: readonly ChapterMapEntry[]): string[] {
  const sorted = [...map].sort((a, b) => a.charOffset - b.charOffset);
  if (sorted.length === 0) return [];
  let at = 0;
  sorted.forEach((entry, i) => {
    if (entry.charOffset <= offset) at = i;
  });
  return [at, at + 1, at - 1, at + 2, at - 2]
    .filter((i) => i >= 0 && i < sorted.length)
    .map((i) => `epubcfi(/6/${(sorted[i]!.chapterIndex + 1) * 2}!/4)`);
}
