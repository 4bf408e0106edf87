// FB2, FBZ and CBZ files built in code for the format tests.
import { TextReader, Uint8ArrayReader, Uint8ArrayWriter, ZipWriter } from "@zip.js/zip.js";
import { CANARY } from "./hostileEpub";
import { kf8File, mobi6File } from "./mobiWriter";

/** Encodes text as windows-1251 (ASCII and the Russian alphabet, which is all the tests use). */
export function encode1251(text: string): Uint8Array {
  return Uint8Array.from(text, (c) => {
    const code = c.charCodeAt(0);
    if (code < 0x80) return code;
    if (code >= 0x410 && code <= 0x44f) return code - 0x410 + 0xc0;
    if (code === 0x401) return 0xa8;
    if (code === 0x451) return 0xb8;
    throw new Error(`not in windows-1251 here: ${c}`);
  });
}

export interface FB2Spec {
  encoding?: "utf-8" | "windows-1251";
  description?: string;
  body: string;
  notes?: string;
  binaries?: { id: string; type: string; base64: string }[];
}

export const PNG_BASE64 =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

export function fb2Text(spec: FB2Spec): string {
  const encoding = spec.encoding ?? "utf-8";
  return (
    `<?xml version="1.0" encoding="${encoding}"?>\n` +
    `<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0" xmlns:l="http://www.w3.org/1999/xlink">` +
    `<description>${spec.description ?? "<title-info><book-title>Book</book-title><lang>en</lang></title-info>"}</description>` +
    `<body>${spec.body}</body>` +
    (spec.notes ? `<body name="notes">${spec.notes}</body>` : "") +
    (spec.binaries ?? [])
      .map((b) => `<binary id="${b.id}" content-type="${b.type}">${b.base64}</binary>`)
      .join("") +
    `</FictionBook>`
  );
}

export function fb2File(spec: FB2Spec): Uint8Array {
  const text = fb2Text(spec);
  return spec.encoding === "windows-1251" ? encode1251(text) : new TextEncoder().encode(text);
}

export async function zipWithComment(
  files: { path: string; data: string | Uint8Array }[],
  comment?: string,
): Promise<Uint8Array> {
  const writer = new ZipWriter(new Uint8ArrayWriter(), { useWebWorkers: false, useCompressionStream: false });
  for (const file of files)
    await writer.add(
      file.path,
      typeof file.data === "string" ? new TextReader(file.data) : new Uint8ArrayReader(file.data),
    );
  return writer.close(comment === undefined ? undefined : Uint8Array.from(new TextEncoder().encode(comment)));
}

export const cbzFile = (names: string[], comment?: string) =>
  zipWithComment(
    names.map((path) => ({ path, data: Uint8Array.from(atob(PNG_BASE64), (c) => c.charCodeAt(0)) })),
    comment,
  );

export const fbzFile = (spec: FB2Spec, path = "book.fb2") => zipWithComment([{ path, data: fb2File(spec) }]);

const hit = `try{parent.${CANARY}=1}catch(e){};try{top.${CANARY}=1}catch(e){}`;
const hostileHtml =
  `<p id="start">Hostile book</p><script>${hit}</script>` +
  `<p id="handler" onclick="${hit}">handler</p><img src="missing.png" onerror="${hit}">` +
  `<a id="js" href="javascript:${hit}">javascript link</a><iframe src="javascript:${hit}"></iframe>`;

/** Books of each format carrying the same hostile payloads: [format, file name, bytes]. */
export const hostileFormatBooks = (): [string, string, () => Promise<Uint8Array> | Uint8Array][] => [
  [
    "MOBI 6",
    "book.mobi",
    () => mobi6File(`<html><body>${hostileHtml}<mbp:pagebreak/><p>Two</p></body></html>`),
  ],
  [
    "KF8",
    "book.azw3",
    () =>
      kf8File({
        sections: [
          {
            head: `<html xmlns="http://www.w3.org/1999/xhtml"><head><title>t</title></head><body>`,
            fragments: [
              `<p id="start">Hostile book</p><script>${hit}</script>`,
              `<p id="handler" onclick="${hit}">handler</p><a id="js" href="javascript:${hit}">javascript link</a>`,
            ],
            tail: "</body></html>",
          },
        ],
      }),
  ],
  [
    "FB2",
    "book.fb2",
    () =>
      fb2File({
        body: `<section><p id="start">Hostile book</p><p><a id="js" l:href="javascript:${hit}">javascript link</a></p><script>${hit}</script></section>`,
      }),
  ],
];
