// Where the book's text stands across the reading area: the left and right insets of the visible
// text from the area's edges, so that the footer and the section label line up with the text
// rather than with the content box. Paginated, the text is the renderer's page box less the
// padding the paginator gives the section's root; scrolled, it is the section's body.
import type { View } from "@/engine";

export interface ContentEdges {
  left: number;
  right: number;
}

type Renderer = HTMLElement & { getContents?: () => { doc: Document }[] };

const px = (value: string) => Number.parseFloat(value) || 0;

/** The text's insets within `area` (client coordinates); null while the view has no renderer. */
export function measureContentEdges(view: View, area: DOMRect): ContentEdges | null {
  const renderer = view.renderer as unknown as Renderer | null;
  if (!renderer?.getBoundingClientRect) return null;
  const doc = renderer.getContents?.()[0]?.doc ?? null;
  let left: number;
  let right: number;
  const frame = doc?.defaultView?.frameElement;
  if (renderer.getAttribute("flow") === "scrolled" && doc?.body && frame) {
    const body = doc.body.getBoundingClientRect();
    const offset = frame.getBoundingClientRect().left;
    left = offset + body.left;
    right = offset + body.right;
  } else {
    const page =
      renderer.shadowRoot?.querySelector('[part~="container"]')?.getBoundingClientRect() ??
      renderer.getBoundingClientRect();
    const root = doc?.defaultView?.getComputedStyle(doc.documentElement);
    left = page.left + px(root?.paddingLeft ?? "");
    right = page.right - px(root?.paddingRight ?? "");
  }
  if (!(right > left)) return null;
  return {
    left: Math.max(0, Math.round(left - area.left)),
    right: Math.max(0, Math.round(area.right - right)),
  };
}
