// The reader's marks in our binary (WebKitGTK): 1,000 highlights on the page shown, drawn by the
// annotator after a "relocate" (each mark's range found from its CFI, filtered to the location
// and drawn through the view) against `Overlayer.add` of the same, already resolved ranges in the
// same page and run; medians of five warm runs. Then 50 page turns in a section with those marks
// against 50 in the same text without marks (p50, p95 and their ratios), the overlay groups after
// the turns against the marks in view, and the quit through the window against the hooks' 1.5 s.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { buildEpub } from "../tests/support/epub";
import { clickItem, paragraphs, wordPoints } from "../tests/support/marksPage";
import { poll } from "../tests/support/processes";
import { AppHome, ShellApp } from "../tests/support/shell";
import { median } from "./benchShell";

const MARKS = 1_000;
const RUNS = 5;
const TURN_COUNT = 50;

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

// `count` page turns (next, previous, in turn, so that the last one comes back) in section
// `arguments[0]` from its start, each timed from the call to the second animation frame after it;
// answers the times, or an error when a turn left the section or moved nowhere.
const TURNS = `
  const [index, count] = arguments;
  const view = document.querySelector("vellis-view");
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  (async () => {
    await view.goTo(index);
    await frames();
    const times = [];
    for (let i = 0; i < count; i++) {
      const before = view.lastLocation?.cfi;
      const t0 = performance.now();
      await (i % 2 ? view.prev() : view.next());
      await frames();
      times.push(performance.now() - t0);
      const at = view.lastLocation;
      if (at?.cfi === before) return done({ error: "turn " + i + " moved nowhere" });
      if (at?.section?.current !== undefined && at.section.current !== index) return done({ error: "turn " + i + " left the section" });
    }
    done({ times });
  })().catch((e) => done({ error: String(e) }));`;

// The overlay groups of the shown section against its marks in view (their ranges meet the page's).
const GROUPS = `
  const view = document.querySelector("vellis-view");
  const content = view.renderer.getContents().find((c) => c.overlayer);
  const page = view.lastLocation.range;
  const inView = content.overlayer.keys.filter((key) => {
    const range = view.resolveCFI(key).anchor(content.doc);
    return range.compareBoundaryPoints(Range.START_TO_END, page) > 0 &&
      range.compareBoundaryPoints(Range.END_TO_START, page) < 0;
  }).length;
  return { groups: content.overlayer.element.children.length, inView, index: content.index };`;

describe("marks in our binary", () => {
  let home: AppHome;
  let app: ShellApp | undefined;

  beforeEach(() => {
    home = new AppHome();
  });
  afterEach(async () => {
    await app?.stop().catch(() => undefined);
    app = undefined;
    home?.remove();
  });

  // The book given at launch, one highlight made through the pop-up, copied into 1,000 marks on its
  // first page, and the book open again after a restart with all of them drawn.
  async function openWithMarks(chapters: { id: string; title: string; body: string }[]): Promise<ShellApp> {
    const book = join(home.root, "Bench Marks.epub");
    writeFileSync(book, await buildEpub({ title: "Bench Marks", chapters }));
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
    return reopened;
  }

  it("draws 1,000 marks after a relocate against Overlayer.add of their ranges", async () => {
    const reopened = await openWithMarks([{ id: "c1", title: "One", body: paragraphs(1) }]);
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

  it("turns pages over 1,000 marks against the same section without marks, then quits", async () => {
    // Two sections of the same text, long enough for several pages; the marks are on the first's
    // first page.
    const body = [1, 2, 3, 4].map(() => paragraphs(1)).join("\n");
    const s = (
      await openWithMarks([
        { id: "c1", title: "One", body },
        { id: "c2", title: "Two", body },
      ])
    ).session;
    const first = await s.execute<{ index: number }>(GROUPS);
    type Turns = { times?: number[]; error?: string };
    const turns = async (index: number) => {
      const answer = await s.executeAsync<Turns>(TURNS, index, TURN_COUNT);
      if (!answer.times) throw new Error(answer.error);
      return answer.times;
    };
    // One unmeasured pass over each, then the measured ones in turn.
    await turns(first.index);
    await turns(first.index + 1);
    const marked: number[] = [];
    const bare: number[] = [];
    for (let i = 0; i < 2; i++) {
      marked.push(...(await turns(first.index)));
      bare.push(...(await turns(first.index + 1)));
    }
    marked.push(...(await turns(first.index)));
    const after = await s.execute<{ groups: number; inView: number; index: number }>(GROUPS);

    const started = Date.now();
    await s.execute('document.querySelector(".desktop-close").click();');
    await app!.waitForExit();
    const exitMs = Date.now() - started;
    const p50 = (list: number[]) => median(list);
    const p95 = (list: number[]) => [...list].sort((a, b) => a - b)[Math.floor(list.length * 0.95)]!;
    console.log(
      `[bench] page turn over 1,000 marks: p50 ${p50(marked).toFixed(1)} ms, p95 ${p95(marked).toFixed(1)} ms; ` +
        `same section without marks: p50 ${p50(bare).toFixed(1)} ms, p95 ${p95(bare).toFixed(1)} ms; ` +
        `ratio p50 ${(p50(marked) / p50(bare)).toFixed(2)}, p95 ${(p95(marked) / p95(bare)).toFixed(2)}; ` +
        `after ${TURN_COUNT} turns: ${after.groups} overlay groups, ${after.inView} marks in view; ` +
        `quit through the window to process exit ${exitMs} ms (the hooks are held at most 1,500 ms)`,
    );
    expect(after.index).toBe(first.index);
    expect(after.groups).toBe(after.inView);
    expect(after.inView).toBe(MARKS);
    expect(exitMs).toBeLessThan(1_500);
    // Before the overlay kept its drawings across turns, every turn back drew all 1,000 again (9×).
    expect(p50(marked) / p50(bare)).toBeLessThan(3);
  });
});
