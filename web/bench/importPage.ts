// The import benchmarks' page side, run in our binary. P8: 100 seeded books (70 EPUB, 20 PDF,
// 10 TXT) imported in five batches into a fresh profile database, against MD5 of the same bytes
// and one IndexedDB put per file. P10: a GBK novel converted to EPUB, against TextDecoder("gbk")
// and one regular-expression split.
import { runTransaction } from "@/store/database";
import { IndexedDbFileSystem } from "@/store/fileSystem";
import { findDeletedBook, restoreLibraryBook, upsertLibraryBooks } from "@/store/library";
import {
  importFiles,
  md5OfBlob,
  TxtToEpubConverter,
  type ImportEnvironment,
  type ImportService,
} from "@/store/import";
import type { BookRecord } from "@/store/types";
import { buildEpub } from "../tests/support/epub";
import { numberedPdf } from "../tests/support/pdfWriter";
import { seeded } from "../tests/support/seeded";

const WORDS = [
  "river",
  "stone",
  "lantern",
  "harbour",
  "quiet",
  "ember",
  "meadow",
  "signal",
  "winter",
  "orchard",
];

function prose(random: () => number, words: number): string {
  let text = "";
  for (let i = 0; i < words; i += 1)
    text += `${WORDS[Math.floor(random() * WORDS.length)]}${i % 17 === 16 ? ".\n" : " "}`;
  return text;
}

let books: File[] = [];

async function prepareBooks(): Promise<number> {
  const random = seeded(8);
  const made: File[] = [];
  for (let i = 0; i < 70; i += 1) {
    const chapters = Array.from({ length: 6 }, (_, c) => ({
      id: `c${c}`,
      title: `Chapter ${c + 1}`,
      body: prose(random, 600)
        .split("\n")
        .map((line) => `<p>${line}</p>`)
        .join(""),
    }));
    made.push(
      new File(
        [new Uint8Array(await buildEpub({ title: `Book ${i}`, identifier: `id-${i}`, chapters }))],
        `book-${i}.epub`,
      ),
    );
  }
  for (let i = 0; i < 20; i += 1)
    made.push(new File([numberedPdf(10 + i, { title: `Paper ${i}` })], `paper-${i}.pdf`));
  for (let i = 0; i < 10; i += 1) {
    const chapters = Array.from({ length: 20 }, (_, c) => `Chapter ${c + 1}\n${prose(random, 900)}`).join(
      "\n",
    );
    made.push(new File([new TextEncoder().encode(chapters)], `story-${i}.txt`));
  }
  books = made;
  return made.reduce((sum, file) => sum + file.size, 0);
}

function benchService(database: string): ImportService {
  const fs = new IndexedDbFileSystem(database);
  return {
    database,
    fs,
    generateCoverImageUrl: (book) => fs.getBlobURL(`${book.hash}/cover.png`, "Books"),
    alignConvertedDerivedBookCovers: async (list) => [...list],
    findDeletedBook: (hash) => findDeletedBook(database, hash),
    restoreLibraryBook: (book) => restoreLibraryBook(database, book),
  };
}

function benchEnvironment(service: ImportService): ImportEnvironment {
  let library: BookRecord[] = [];
  return {
    getAppService: async () => service,
    getLibrary: () => library,
    setLibrary: (list) => {
      library = list;
    },
    loadLibrary: async () => library,
    saveLibraryBooks: async (target, list) => {
      await upsertLibraryBooks(target.database, list);
    },
    addBooksMetadata: async () => {},
    uploadBook: async () => {},
    autoUpload: async () => false,
    downloadBook: async () => {
      throw new Error("no downloads in the benchmark");
    },
    samplePath: "/static/file/default/ebook/",
    notify: () => {},
    t: (key) => key,
    brandFilter: (text) => text,
    interfaceLanguage: () => "en",
    emit: () => {},
  };
}

let run = 0;

/** Milliseconds of one P8 run of `kind` into a database of its own. */
async function importRun(kind: "import" | "baseline"): Promise<number> {
  const database = `bench-import-${kind}-${++run}`;
  const start = performance.now();
  if (kind === "import") {
    const env = benchEnvironment(benchService(database));
    for (let batch = 0; batch < 5; batch += 1) {
      const result = await importFiles(
        books.slice(batch * 20, batch * 20 + 20),
        { importType: "select" },
        env,
      );
      if (result.success !== 20) throw new Error(`batch ${batch}: ${JSON.stringify(result.results)}`);
    }
  } else {
    for (const file of books) {
      const hash = await md5OfBlob(file);
      await runTransaction(database, "files", "readwrite", (tx) =>
        tx.objectStore("files").put({ path: `Quorvel/Books/${hash}/${file.name}`, content: file }),
      );
    }
  }
  const elapsed = performance.now() - start;
  indexedDB.deleteDatabase(database);
  return elapsed;
}

/**
 * Milliseconds of importing only the books whose names end in `suffix`, for the breakdown, in
 * batches of `batchSize` (a batch of one starts a PDF renderer worker for its one PDF).
 */
async function kindRun(suffix: string, batchSize = 20): Promise<number> {
  const database = `bench-kind-${suffix}-${++run}`;
  const env = benchEnvironment(benchService(database));
  const chosen = books.filter((file) => file.name.endsWith(suffix));
  const start = performance.now();
  for (let at = 0; at < chosen.length; at += batchSize)
    await importFiles(chosen.slice(at, at + batchSize), { importType: "select" }, env);
  const elapsed = performance.now() - start;
  indexedDB.deleteDatabase(database);
  return elapsed;
}

let novel: Uint8Array<ArrayBuffer> = new Uint8Array();
const novelParts: string[] = [];

async function addNovelPart(base64: string): Promise<number> {
  novelParts.push(base64);
  return novelParts.length;
}

async function finishNovel(): Promise<number> {
  const binary = atob(novelParts.join(""));
  novelParts.length = 0;
  novel = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return novel.length;
}

const HEADING = /^\s*第[零〇一二三四五六七八九十百千万0-9]+章[^\n]*$/m;

/** Milliseconds of one P10 run of `kind`. */
async function convertRun(kind: "convert" | "baseline"): Promise<number> {
  const start = performance.now();
  if (kind === "convert") {
    const result = await new TxtToEpubConverter().convert({
      file: new File([novel], "novel.txt"),
      language: "zh",
    });
    if (result.chapterCount < 2) throw new Error("the novel has no chapters");
  } else {
    const parts = new TextDecoder("gbk").decode(novel).split(HEADING);
    if (parts.length < 2) throw new Error("the novel has no chapters");
  }
  return performance.now() - start;
}

Object.assign(window, {
  importBench: { prepareBooks, importRun, kindRun, addNovelPart, finishNovel, convertRun },
});
