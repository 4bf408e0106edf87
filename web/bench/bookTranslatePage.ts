// The book translation benchmarks' page: a 2,000-paragraph chapter in a frame whose visible
// paragraphs are collected as the reader collects them (records, marked text and CFIs) against a
// bare `querySelectorAll` of its blocks filtered by `Range.intersectsNode`; and one answer of 50
// paragraphs stored into a 10,000-paragraph translation record against one raw `put` of that
// record, in the same page.
import { collectParagraphs } from "../src/ai/bookTranslate/collect";
import { fromRange, joinIndir } from "../src/engine/cfi";
import { IndexedDbFileSystem, deleteProfileDatabase } from "../src/store";
import type { BookTranslationEntry } from "../src/store/fileSystem";

const BLOCKS =
  "p,div,li,blockquote,h1,h2,h3,h4,h5,h6,dd,dt,figcaption,pre,section,article,aside,header,footer,address,td,th,caption";
const SECTION_BASE = "epubcfi(/6/8!)";
const PAGE_PARAGRAPHS = 6;

let frameDoc: Document | null = null;

function chapterHtml(paragraphs: number): string {
  const body: string[] = [];
  for (let i = 0; i < paragraphs; i++) {
    if (i % 100 === 0) body.push(`<h2 id="h${i}">Part ${i / 100 + 1}</h2>`);
    if (i % 50 === 25) body.push(`<ul><li>Item ${i} of a list</li><li>Another item ${i}</li></ul>`);
    body.push(
      `<p id="p${i}">Paragraph ${i}: the river turned towards the hills, <i>where</i> the old house stood, and the <code>x = ${i}</code> sign stayed.<sup>${i}</sup> ${"More words follow here. ".repeat(3)}</p>`,
    );
  }
  return `<!doctype html><html><head><style>body{margin:0;font:16px/1.5 serif;width:760px}</style></head><body>${body.join("")}</body></html>`;
}

/** The range of the page's paragraphs at `at` (0 start, 0.5 middle, 1 end). */
function pageRange(doc: Document, at: number): Range {
  const paragraphs = doc.querySelectorAll("p");
  const first = Math.min(paragraphs.length - PAGE_PARAGRAPHS, Math.floor(at * paragraphs.length));
  const range = doc.createRange();
  range.setStart(paragraphs[first]!.firstChild!, 5);
  range.setEnd(paragraphs[first + PAGE_PARAGRAPHS - 1]!.firstChild!, 10);
  return range;
}

const quantile = (values: number[], q: number) =>
  [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(q * values.length))] ?? NaN;

function openRaw(name: string): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(name);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function entries(from: number, count: number, mark: string): BookTranslationEntry[] {
  return Array.from({ length: count }, (_, i) => ({
    segmentKey: `epubcfi(/6/8!/4/${2 * (from + i) + 2},/1:0,/1:120)`,
    segmentId: `section-3-block-${from + i}`,
    text: `<br data-translation="yes" data-translation-lang="zh"><span data-translation="yes" data-translation-lang="zh" lang="zh" xml:lang="zh" dir="ltr">第${from + i}段${mark}：河流转向群山，老房子就在那里。</span>`,
    originalText: `Paragraph ...s follow here.`,
  }));
}

let store: { name: string; fs: IndexedDbFileSystem; record: unknown; next: number } | null = null;

const api = {
  /** Builds the chapter in a frame; resolves with its paragraph and block counts. */
  async setUpChapter(paragraphs: number) {
    document.querySelector("iframe[data-bench]")?.remove();
    const frame = document.createElement("iframe");
    frame.dataset.bench = "1";
    frame.style.cssText = "position:fixed;left:0;top:0;width:800px;height:600px;border:0";
    const loaded = new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
    frame.srcdoc = chapterHtml(paragraphs);
    document.body.append(frame);
    await loaded;
    frameDoc = frame.contentDocument!;
    return {
      paragraphs: frameDoc.querySelectorAll("p").length,
      blocks: frameDoc.querySelectorAll(BLOCKS).length,
    };
  },

  /**
   * `runs` alternating timings of collecting the page at `at` (with the preload stretch when asked)
   * and of the bare block filter: p50 and p95 of each, and how many paragraphs each found.
   */
  async collect(at: number, runs: number, preload: boolean) {
    const doc = frameDoc!;
    const visible = pageRange(doc, at);
    const ours: number[] = [];
    const bare: number[] = [];
    let found = 0;
    let touched = 0;
    for (let run = 0; run < runs; run++) {
      const order = run % 2 === 0 ? ["ours", "bare"] : ["bare", "ours"];
      for (const road of order) {
        const t0 = performance.now();
        if (road === "ours") {
          found = collectParagraphs({
            doc,
            sectionIndex: 3,
            visible,
            cfiOf: (range) => joinIndir(SECTION_BASE, fromRange(range)),
            preload,
            target: "zh",
          }).length;
          ours.push(performance.now() - t0);
        } else {
          touched = Array.from(doc.querySelectorAll(BLOCKS)).filter((block) =>
            visible.intersectsNode(block),
          ).length;
          bare.push(performance.now() - t0);
        }
      }
    }
    return {
      ours: { p50: quantile(ours, 0.5), p95: quantile(ours, 0.95) },
      bare: { p50: quantile(bare, 0.5), p95: quantile(bare, 0.95) },
      found,
      touched,
    };
  },

  /** A fresh database holding one record of `paragraphs` translated paragraphs. */
  async setUpRecord(paragraphs: number) {
    if (store) await deleteProfileDatabase(store.name);
    const name = `bench-translation-${Date.now()}`;
    const fs = new IndexedDbFileSystem(name);
    await fs.upsertBookTranslation("h", { bookId: "b", format: "EPUB", title: "T", createTime: 0 });
    await fs.upsertBookTranslationEntries("h", entries(0, paragraphs, ""), "zh");
    const record = await fs.readBookTranslation("h");
    // The raw road writes a copy of it under its own key, so that the store's record keeps growing.
    store = { name, fs, record: { ...record, hash: "h-raw" }, next: paragraphs };
    return {
      paragraphs: Object.keys(record?.translations ?? {}).length,
      json: JSON.stringify(record).length,
    };
  },

  /** Milliseconds of storing one answer of `count` new paragraphs through the store. */
  async storeAnswer(count: number) {
    const { fs } = store!;
    const answer = entries(store!.next, count, "");
    store!.next += count;
    const t0 = performance.now();
    await fs.upsertBookTranslationEntries("h", answer, "zh");
    return performance.now() - t0;
  },

  /** Milliseconds of one raw `put` of the whole record (read beforehand, under its own key) in its own transaction. */
  async rawPut() {
    const db = await openRaw(store!.name);
    const record = store!.record;
    const t0 = performance.now();
    await new Promise<void>((resolve, reject) => {
      const tx = db.transaction("bookTranslation", "readwrite");
      tx.objectStore("bookTranslation").put(record);
      tx.oncomplete = () => resolve();
      tx.onabort = () => reject(tx.error);
    });
    const ms = performance.now() - t0;
    db.close();
    return ms;
  },

  async recordSize() {
    const record = await store!.fs.readBookTranslation("h");
    return Object.keys(record?.translations ?? {}).length;
  },
};

Object.assign(window, { bookTranslateBench: api });
