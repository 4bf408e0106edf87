// The note pop-up's view: a second `vellis-view` over the same book, in scrolled flow, whose
// section document is cut down to the note once it loads. The note stays inside that view's
// sandboxed, sanitised frame; nothing of it enters the page.
import { defineView, View, type Book } from "@/engine";
import type { Anchor } from "@/engine";
import { FOOTNOTE_CLASSES } from "../settings/styleSheet";
import { isHiddenNote, noteContent, noteKindOf, widenTarget, type NoteKind } from "./detect";

export interface RenderedNote {
  view: View;
  kind: NoteKind;
  hidden: boolean;
  /** Removes the view without touching the shared book. */
  dispose: () => void;
}

const EXTRA_STYLES = `${FOOTNOTE_CLASSES}, aside { display: block !important; }
ol, ul { margin: 0 !important; padding: 0 !important; }
p, li, blockquote, dd { text-indent: 0 !important; }`;

interface StyledRenderer extends HTMLElement {
  setStyles?(styles: string): void;
}

function resolveIn(doc: Document, anchor: Anchor | undefined): Element | Range | null {
  return typeof anchor === "function" ? anchor(doc) : null;
}

/**
 * Opens the note at `target` in a new view inside `host`. `likely` notes are widened out of their
 * inline anchor first. Rejects with the extraction error when no note can be cut out.
 */
export async function renderNote(options: {
  host: HTMLElement;
  book: Book;
  target: { index: number; anchor?: Anchor };
  likely: boolean;
  styles: string;
}): Promise<RenderedNote> {
  defineView();
  const view = document.createElement("vellis-view") as View;
  view.style.cssText = "display: block; width: 100%; height: 100%";
  options.host.replaceChildren(view);
  let kind: NoteKind = "note";
  let hidden = false;
  const dispose = () => {
    view.renderer?.destroy();
    view.remove();
  };
  try {
    await view.open(options.book);
    const renderer = view.renderer as StyledRenderer | null;
    if (!renderer) throw new Error("no renderer");
    renderer.setAttribute("flow", "scrolled");
    renderer.setAttribute("margin", "0px");
    renderer.setAttribute("gap", "5%");
    renderer.setStyles?.(`${options.styles}\n${EXTRA_STYLES}`);
    const loaded = new Promise<void>((resolve, reject) => {
      view.addEventListener(
        "load",
        (event) => {
          try {
            const doc = (event as CustomEvent<{ doc: Document }>).detail.doc;
            const found = resolveIn(doc, options.target.anchor);
            if (!found) throw new Error("note target not found");
            const element = "tagName" in found ? (options.likely ? widenTarget(found) : found) : null;
            const content = element ? noteContent(element) : found;
            if (element) {
              kind = noteKindOf(element);
              hidden = isHiddenNote(element);
            }
            const fragment =
              "tagName" in content ? [content.cloneNode(true)] : [(content as Range).cloneContents()];
            doc.body.replaceChildren(...fragment);
            resolve();
          } catch (error) {
            reject(error instanceof Error ? error : new Error(String(error)));
          }
        },
        { once: true },
      );
    });
    await view.renderer!.goTo({ index: options.target.index });
    await loaded;
    return { view, kind, hidden, dispose };
  } catch (error) {
    dispose();
    throw error;
  }
}
