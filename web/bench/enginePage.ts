// Page side of the engine benchmarks: each measure times the engine and, in the same run, the
// plain work it cannot do better than. Bundled and run in our binary's page (see engine.bench.ts).
import { BlobReader, TextWriter, Uint8ArrayWriter, ZipReader, type FileEntry } from "@zip.js/zip.js";
import { defineView, type View } from "../src/engine";
import type { Paginator } from "../src/engine/paginator";
import { liveObjectUrls, median, trackObjectUrls } from "./benchPageTools";

defineView();

trackObjectUrls();
const live = liveObjectUrls;

const decode = (base64: string) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
// Longer than the moment a turn to a new section keeps further jumps out.
const settle = () => new Promise((r) => setTimeout(r, 150));
const quiet = { debug() {}, info() {}, warn() {}, error() {} };

function place(element: HTMLElement): void {
  element.style.cssText =
    "display: block; position: fixed; left: 0; top: 0; width: 1000px; height: 700px; z-index: 2147483647; background: white";
  document.body.append(element);
}

async function openView(file: File): Promise<View> {
  const view = document.createElement("vellis-view") as View;
  view.logger = quiet;
  place(view);
  await view.open(file);
  const relocated = new Promise((r) => view.addEventListener("relocate", r, { once: true }));
  await view.init({});
  await relocated;
  return view;
}

const closeView = (view: View) => {
  view.close();
  view.remove();
};

// Work that measures itself returns its own duration (to leave its preparation out).
async function time(runs: number, work: () => Promise<unknown>): Promise<number[]> {
  await work();
  const times: number[] = [];
  for (let i = 0; i < runs; i++) {
    await settle();
    const started = performance.now();
    const own = await work();
    times.push(typeof own === "number" ? own : performance.now() - started);
  }
  return times;
}

const zipOptions = { useWebWorkers: false, useCompressionStream: false };

async function parseFirst(file: File): Promise<void> {
  const reader = new ZipReader(new BlobReader(file), zipOptions);
  const entries = new Map((await reader.getEntries()).map((e) => [e.filename, e as FileEntry]));
  const text = (name: string) => entries.get(name)!.getData(new TextWriter());
  const parse = (t: string, type: DOMParserSupportedType) => new DOMParser().parseFromString(t, type);
  const container = parse(await text("META-INF/container.xml"), "application/xml");
  const opfPath = container.getElementsByTagName("rootfile")[0]!.getAttribute("full-path")!;
  const opf = parse(await text(opfPath), "application/xml");
  const dir = opfPath.slice(0, opfPath.lastIndexOf("/") + 1);
  const items = [...opf.getElementsByTagName("item")];
  const nav = items.find((i) => i.getAttribute("properties") === "nav")!;
  parse(await text(dir + nav.getAttribute("href")), "application/xhtml+xml");
  const firstId = opf.getElementsByTagName("itemref")[0]!.getAttribute("idref");
  const first = items.find((i) => i.getAttribute("id") === firstId)!;
  parse(await text(dir + first.getAttribute("href")), "application/xhtml+xml");
  await reader.close();
}

async function inflateAll(file: File): Promise<void> {
  const reader = new ZipReader(new BlobReader(file), zipOptions);
  for (const entry of await reader.getEntries())
    if (!entry.directory) await entry.getData(new Uint8ArrayWriter());
  await reader.close();
}

async function plainFrame(xhtml: string): Promise<void> {
  const url = URL.createObjectURL(new Blob([xhtml], { type: "application/xhtml+xml" }));
  const frame = document.createElement("iframe");
  frame.style.cssText = "position: fixed; left: 0; top: 0; width: 900px; height: 560px; border: 0";
  await new Promise<void>((resolve) => {
    frame.addEventListener("load", () => resolve(), { once: true });
    frame.src = url;
    document.body.append(frame);
  });
  const doc = frame.contentDocument!;
  Object.assign(doc.documentElement.style, {
    columnWidth: "418px",
    columnGap: "64px",
    height: "560px",
    columnFill: "auto",
  });
  void doc.body.getBoundingClientRect();
  void doc.documentElement.scrollWidth;
  frame.remove();
  URL.revokeObjectURL(url);
}

const files = new Map<string, File>();

async function profileOpen(file: File): Promise<Record<string, number>> {
  const { makeBook } = await import("../src/engine");
  const marks: Record<string, number> = {};
  let t = performance.now();
  const book = await makeBook(file);
  marks.makeBook = performance.now() - t;
  t = performance.now();
  const view = document.createElement("vellis-view") as View;
  view.logger = quiet;
  place(view);
  await view.open(book);
  marks.viewOpen = performance.now() - t;
  t = performance.now();
  const section = book.sections[0]!;
  await section.load();
  marks.sectionLoad = performance.now() - t;
  section.unload?.();
  t = performance.now();
  let relocations = 0;
  view.addEventListener("relocate", () => relocations++);
  const relocated = new Promise((r) => view.addEventListener("relocate", r, { once: true }));
  await view.init({});
  await relocated;
  marks.init = performance.now() - t;
  marks.relocations = relocations;

  t = performance.now();
  await view.next();
  marks.turn = performance.now() - t;
  closeView(view);
  return marks;
}

const api = {
  async store(key: string, base64: string) {
    files.set(key, new File([decode(base64)], `${key}.epub`));
    return files.get(key)!.size;
  },
  async profile(key: string) {
    await profileOpen(files.get(key)!);
    return profileOpen(files.get(key)!);
  },
  async openEngine(key: string, runs: number) {
    const file = files.get(key)!;
    return median(await time(runs, async () => closeView(await openView(file))));
  },
  async openFirstParts(key: string, runs: number) {
    return median(await time(runs, () => parseFirst(files.get(key)!)));
  },
  async openInflateAll(key: string, runs: number) {
    return median(await time(runs, () => inflateAll(files.get(key)!)));
  },
  /**
   * Showing a section of an open book (from a one-line section) against a plain frame, the two
   * runs taken in turn so that a busy moment of the machine weighs on both alike.
   */
  async section(base64: string, xhtml: string, runs: number) {
    const view = await openView(new File([decode(base64)], "section.epub"));
    const shown = () => new Promise((r) => view.addEventListener("relocate", r, { once: true }));
    const show = async () => {
      await settle();
      await view.goTo(0);
      await settle();
      const started = performance.now();
      const relocated = shown();
      await view.goTo(1);
      await relocated;
      return performance.now() - started;
    };
    const plain = async () => {
      await settle();
      const started = performance.now();
      await plainFrame(xhtml);
      return performance.now() - started;
    };
    await show();
    await plain();
    const engine: number[] = [];
    const baseline: number[] = [];
    for (let i = 0; i < runs; i++) {
      engine.push(await show());
      baseline.push(await plain());
    }
    closeView(view);
    return { engine: median(engine), plainFrame: median(baseline) };
  },
  async turns(base64: string, runs: number, turns: number) {
    const view = await openView(new File([decode(base64)], "turns.epub"));
    const renderer = view.renderer! as Paginator;
    const container = renderer.shadowRoot!.getElementById("container")!;
    const engine = await time(runs, async () => {
      await view.goTo(0);
      for (let i = 0; i < turns; i++) await view.next();
    });
    const baseline = await time(runs, async () => {
      container.scrollLeft = 0;
      for (let i = 0; i < turns; i++) {
        container.scrollLeft += renderer.size;
        void renderer.getContents()[0]!.doc.body.getBoundingClientRect();
        void container.getBoundingClientRect();
      }
    });
    closeView(view);
    return { engine: median(engine) / turns, baseline: median(baseline) / turns };
  },
  async openClose(base64: string) {
    const view = await openView(new File([decode(base64)], "cycle.epub"));
    await view.next();
    closeView(view);
    await settle();
    return live.size;
  },
};

Object.assign(window, { engineBench: api });
