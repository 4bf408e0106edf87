// Page side of the book search panel benchmark: the side bar's search pane over a generated novel,
// from a term typed to the last hit listed (and the rows in view drawn), against `view.search` alone to "done" over the same
// documents; with the first hit drawn and the longest gap between frames while the pane works and
// while the search runs alone.
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { defineView, type View } from "../src/engine";
import { installReaderFacade, type ReaderFacade } from "../src/reader/facade";
import { SearchPane } from "../src/reader/search/SearchPane";
import { TYPING_DELAY_MS } from "../src/reader/search/bookSearch";
import { EMPTY_VIEW_STATE, useReaderStore } from "../src/reader/stores/readerStore";
import css from "../src/reader/search/search.css?inline";
import { median, nextFrame } from "./benchPageTools";
import { bookOf, novel } from "./novelBook";

defineView();

const KEY = "bench-book";

function type(input: HTMLInputElement, value: string): void {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

/** Watches animation frames until the returned stop is called, which gives the longest gap between them. */
function watchFrames(): () => number {
  let longest = 0;
  let last = performance.now();
  let watching = true;
  const tick = (now: number) => {
    longest = Math.max(longest, now - last);
    last = now;
    if (watching) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return () => {
    watching = false;
    return Math.max(longest, performance.now() - last);
  };
}

const hitsDrawn = () => document.querySelectorAll(".reader-search-hit").length;
// The hits the pane lists, drawn or not: it draws only the rows in view.
const hitsListed = () =>
  Number(document.querySelector<HTMLElement>(".reader-search-results")?.dataset.hits ?? 0);

const api = {
  async search(query: string, runs: number) {
    const docs = novel(60, 20_000, 4);
    const view = document.createElement("vellis-view") as View;
    document.body.append(view);
    await view.open(bookOf(docs));
    installReaderFacade({
      bookData: { get: () => ({ config: { searchConfig: {} } }) },
      settings: { get: () => null },
    } as unknown as ReaderFacade);
    useReaderStore.setState({
      viewStates: { [KEY]: { ...EMPTY_VIEW_STATE, key: KEY, view, loading: false } },
    });
    // The pane's style sheet, which a bundled page does not load by itself.
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(css);
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
    const host = document.createElement("div");
    host.style.cssText = "position:fixed;left:0;top:0;width:320px;height:800px;overflow:hidden";
    document.body.append(host);
    let renderError: unknown = null;
    const root = createRoot(host, { onUncaughtError: (error) => (renderError = error) });
    root.render(createElement(SearchPane, { bookKey: KEY }));
    const input = await (async () => {
      for (let tries = 0; ; tries++) {
        if (tries > 600) throw new Error(`no field: ${String(renderError)} ${(renderError as Error)?.stack}`);
        const found = host.querySelector("input");
        if (found) return found;
        await nextFrame();
      }
    })();

    const alone: number[] = [];
    const panel: number[] = [];
    const firsts: number[] = [];
    const gaps: number[] = [];
    const aloneGaps: number[] = [];
    let hits = 0;
    let rowsInDocument = 0;
    for (let run = 0; run <= runs; run++) {
      await nextFrame();
      const stopWatching = watchFrames();
      let start = performance.now();
      hits = 0;
      for await (const item of view.search({ query }))
        if (typeof item === "object" && item && "subitems" in item)
          hits += (item.subitems as unknown[]).length;
      const searched = performance.now() - start;
      await nextFrame();
      const aloneGap = stopWatching();

      type(input, "");
      while (hitsListed() || hitsDrawn()) await nextFrame();
      start = performance.now();
      type(input, query);
      let first = 0;
      let longest = 0;
      let last = performance.now();
      while (hitsListed() < hits || !hitsDrawn()) {
        const now = await nextFrame();
        if (now - start > 20_000)
          throw new Error(`listed ${hitsListed()} of ${hits} hits; field ${input.value}`);
        rowsInDocument = Math.max(rowsInDocument, hitsDrawn());
        longest = Math.max(longest, now - last);
        last = now;
        if (!first && hitsDrawn()) first = performance.now() - start;
      }
      const drawn = performance.now() - start;
      if (run === 0) continue;
      alone.push(searched);
      panel.push(drawn);
      firsts.push(first);
      gaps.push(longest);
      aloneGaps.push(aloneGap);
    }
    root.unmount();
    host.remove();
    view.close();
    view.remove();
    return {
      hits,
      delay: TYPING_DELAY_MS,
      alone: median(alone),
      panel: median(panel),
      firstHit: median(firsts),
      longestFrameGap: median(gaps),
      aloneFrameGap: median(aloneGaps),
      rowsInDocument,
    };
  },
};

Object.assign(window, { searchPanelBench: api });
