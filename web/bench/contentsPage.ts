// The contents benchmark's page side, run inside our binary's page: a contents tree of 5,000
// entries nested fifty deep (each level 99 entries and the way down), all listed because the
// current entry is the deepest one, mounted in a fixed list; the rows in the document at the top,
// the middle and the end, and a scripted scroll through it against the same scroll over an empty
// list of equal height.
import { createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import css from "../src/reader/toc/contents.css?inline";
import { ContentsTree } from "../src/reader/toc/ContentsTree";
import type { ContentsItem } from "../src/reader/toc/tree";
import { nextFrame, percentile } from "./benchPageTools";

const LEVELS = 50;
const PER_LEVEL = 100;

function nestedContents(): { toc: ContentsItem[]; deepest: string } {
  let below: ContentsItem[] = [];
  let deepest = "";
  for (let level = LEVELS - 1; level >= 0; level -= 1) {
    const items: ContentsItem[] = [];
    for (let i = 0; i < PER_LEVEL - 1; i += 1)
      items.push({ label: `Entry ${level}.${i}`, href: `s${level}-${i}.xhtml` });
    const way: ContentsItem = { label: `Level ${level}`, href: `level${level}.xhtml`, subitems: below };
    if (level === LEVELS - 1) deepest = items[items.length - 1]!.href!;
    items.splice(PER_LEVEL >> 1, 0, way);
    below = items;
  }
  return { toc: below, deepest };
}

let root: Root | null = null;
let host: HTMLDivElement | null = null;

function box(): HTMLDivElement {
  const element = document.createElement("div");
  Object.assign(element.style, {
    position: "fixed",
    left: "0",
    top: "0",
    width: "320px",
    height: "700px",
    zIndex: "1000",
    background: "#fff",
  });
  document.body.append(element);
  return element;
}

async function scrollAt(element: HTMLElement, pxPerFrame: number, frames: number) {
  element.scrollTop = 0;
  await nextFrame();
  await nextFrame();
  const deltas: number[] = [];
  let last = await nextFrame();
  for (let frame = 0; frame < frames; frame += 1) {
    element.scrollTop += pxPerFrame;
    const now = await nextFrame();
    deltas.push(now - last);
    last = now;
  }
  return { p50: percentile(deltas, 0.5), p95: percentile(deltas, 0.95), reached: element.scrollTop };
}

const list = () => host!.querySelector<HTMLElement>('[role="tree"]')!;
const rows = () => list().querySelectorAll('[role="treeitem"]').length;

const contentsBench = {
  async mount(): Promise<{ entries: number; listed: number }> {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(css);
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
    const { toc, deepest } = nestedContents();
    host = box();
    root = createRoot(host);
    root.render(
      createElement(ContentsTree, {
        toc,
        currentHref: deepest,
        speaking: false,
        onNavigate: () => {},
        label: "Contents",
      }),
    );
    while (!host.querySelector('[aria-current="page"]')) await nextFrame();
    return { entries: LEVELS * PER_LEVEL, listed: Math.round(list().scrollHeight / 37) };
  },

  /** Rows in the document at the top, the middle and the end, each with the rows in view there. */
  async rowsAt(): Promise<Record<"top" | "middle" | "end", { rows: number; visible: number }>> {
    const element = list();
    const row = element.querySelector<HTMLElement>('[role="treeitem"]')!.offsetHeight;
    const at = async (fraction: number) => {
      element.scrollTop = (element.scrollHeight - element.clientHeight) * fraction;
      await nextFrame();
      await nextFrame();
      const top = element.scrollTop;
      const visible = Math.floor((top + element.clientHeight - 1) / row) - Math.floor(top / row) + 1;
      return { rows: rows(), visible };
    };
    return { top: await at(0), middle: await at(0.5), end: await at(1) };
  },

  /** One scripted pass through the tree. */
  async scrollTree(pxPerFrame: number, frames: number) {
    return { ...(await scrollAt(list(), pxPerFrame, frames)), scrollHeight: list().scrollHeight };
  },

  /** The same pass over an empty list of the tree's size and scroll height. */
  async scrollEmpty(pxPerFrame: number, frames: number) {
    const empty = box();
    empty.style.overflowY = "auto";
    const filler = document.createElement("div");
    filler.style.height = `${list().scrollHeight}px`;
    empty.append(filler);
    try {
      return await scrollAt(empty, pxPerFrame, frames);
    } finally {
      empty.remove();
    }
  },

  unmount(): void {
    root?.unmount();
    host?.remove();
  },
};

(window as unknown as { contentsBench: typeof contentsBench }).contentsBench = contentsBench;
