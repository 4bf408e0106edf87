// The reader's marks in our binary (WebKitGTK): 1,000 highlights on the page shown, drawn by the
// annotator after a "relocate" (each mark's range found from its CFI, filtered to the location
// and drawn through the view) against `Overlayer.add` of the same, already resolved ranges in the
// same page and run; medians of five warm runs.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildEpub } from "../tests/support/epub";
import { clickItem, paragraphs, wordPoints } from "../tests/support/marksPage";
import { poll } from "../tests/support/processes";
import { AppHome, ShellApp } from "../tests/support/shell";
import { median } from "./benchShell";

const MARKS = 1_000;
const RUNS = 5;

// 1,000 distinct ranges over the page's first 200 words (five lengths from each start), copied
// from the one highlight the pop-up made, straight into the guest's marks store.
const SEED = `
  const count = arguments[0];
  const view = document.querySelector("vellis-view");
  const content = view.renderer.getContents().find((c) => c.overlayer);
  const doc = content.doc;
  const texts = [];
  const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) if (node.textContent.trim()) texts.push(node);
  const words = [];
  for (const node of texts) {
    const re = /\\S+/g;
    let m;
    while ((m = re.exec(node.textContent))) words.push([node, m.index, m.index + m[0].length]);
    if (words.length > 220) break;
  }
  const cfis = [];
  for (let i = 0; cfis.length < count; i++) {
    const start = words[Math.floor(i / 5)], end = words[Math.floor(i / 5) + (i % 5)];
    const range = doc.createRange();
    range.setStart(start[0], start[1]);
    range.setEnd(end[0], end[2]);
    cfis.push(view.getCFI(content.index, range));
  }
  const open = indexedDB.open("AppFileSystem");
  open.onsuccess = () => {
    const db = open.result;
    const tx = db.transaction("marks", "readwrite");
    const store = tx.objectStore("marks");
    const all = store.getAll();
    all.onsuccess = () => {
      const model = all.result.find((r) => !r.deleted);
      for (const [i, cfi] of cfis.entries())
        store.put({ ...model, id: "mark:bench" + i, value: { ...model.value, id: "bench" + i, cfi } });
      store.delete(model.id);
    };
    tx.oncomplete = () => { db.close(); done(cfis.length); };
  };`;

// One timed run of each road; answers [annotator ms, bare ms, drawn count].
const MEASURE = `
  const view = document.querySelector("vellis-view");
  const content = view.renderer.getContents().find((c) => c.overlayer);
  const overlayer = content.overlayer;
  const Overlayer = overlayer.constructor;
  const clear = () => { for (const key of overlayer.keys) overlayer.remove(key); };
  clear();
  const t0 = performance.now();
  view.dispatchEvent(new CustomEvent("relocate", { detail: view.lastLocation }));
  const wait = () => {
    if (overlayer.keys.length < arguments[0]) return setTimeout(wait, 0);
    const ours = performance.now() - t0;
    const keys = overlayer.keys;
    const ranges = keys.map((key) => view.resolveCFI(key).anchor(content.doc));
    clear();
    const t1 = performance.now();
    keys.forEach((key, i) => overlayer.add(key, ranges[i], Overlayer.underline, { color: "#C9AA76" }));
    const bare = performance.now() - t1;
    done([ours, bare, keys.length]);
  };
  wait();`;

describe("marks in our binary", () => {
  let home: AppHome;
  let app: ShellApp | undefined;

  beforeAll(() => {
    home = new AppHome();
  });
  afterAll(async () => {
    await app?.stop().catch(() => undefined);
    home?.remove();
  });

  it("draws 1,000 marks after a relocate against Overlayer.add of their ranges", async () => {
    const book = join(home.root, "Bench Marks.epub");
    writeFileSync(
      book,
      await buildEpub({ title: "Bench Marks", chapters: [{ id: "c1", title: "One", body: paragraphs(1) }] }),
    );
    app = await ShellApp.launch(home, [book]);
    const running = app;
    const path = await poll(
      async () => {
        const at = await running.session.execute<string>("return location.pathname + location.search");
        return /^\/reader\?ids=/.test(at) ? at : undefined;
      },
      { what: "the reader", timeoutMs: 60_000 },
    );
    const points = await poll(() => wordPoints(running, 0, 0).then((p) => p ?? undefined), {
      what: "the words",
      timeoutMs: 60_000,
    });
    await running.session.drag(points.start, points.end);
    await clickItem(running, "highlight");
    await poll(
      async () =>
        (await running.session.executeAsync<number>(`
          const open = indexedDB.open("AppFileSystem");
          open.onsuccess = () => { const r = open.result.transaction("marks").objectStore("marks").count();
            r.onsuccess = () => done(r.result); };`)) > 0
          ? true
          : undefined,
      { what: "the first highlight stored" },
    );
    await running.session.setTimeouts({ script: 120_000 });
    expect(await running.session.executeAsync<number>(SEED, MARKS)).toBe(MARKS);
    await running.stop();

    app = await ShellApp.launch(home);
    const reopened = app;
    await reopened.session.setTimeouts({ script: 120_000 });
    await reopened.session.execute(
      `history.pushState(null, "", arguments[0]); window.dispatchEvent(new Event("quorvel:navigation"));`,
      path,
    );
    await poll(
      async () =>
        (await reopened.session.execute<number>(`
          const view = document.querySelector("vellis-view");
          return (view?.renderer?.getContents() ?? []).reduce((n, c) => n + (c.overlayer?.keys.length ?? 0), 0);`)) >=
        MARKS
          ? true
          : undefined,
      { what: "the 1,000 marks drawn", timeoutMs: 60_000 },
    );
    await reopened.session.executeAsync(MEASURE, MARKS);
    const runs: [number, number, number][] = [];
    for (let i = 0; i < RUNS; i++) runs.push(await reopened.session.executeAsync(MEASURE, MARKS));
    const ours = median(runs.map((r) => r[0]));
    const bare = median(runs.map((r) => r[1]));
    console.log(
      `1,000 marks drawn after relocate: ${ours.toFixed(1)} ms; Overlayer.add of the resolved ranges: ${bare.toFixed(1)} ms; ratio ${(ours / bare).toFixed(2)}`,
    );
    expect(runs.every((r) => r[2] === MARKS)).toBe(true);
  });
});
