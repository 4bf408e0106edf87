// Pre-paginated EPUB fixtures: pages with or without viewport metas, and the rendition's spread.
import type { EpubSpec } from "./epub";

export function fxlSpec({ pages = 5, viewport = true, spread = "auto" } = {}): EpubSpec {
  return {
    title: "Fixed",
    metadata: `<meta property="rendition:layout">pre-paginated</meta><meta property="rendition:spread">${spread}</meta>`,
    chapters: Array.from({ length: pages }, (_, i) => ({
      id: `p${i + 1}`,
      title: `Page ${i + 1}`,
      head: viewport ? `<meta name="viewport" content="width=600, height=800"/>` : "",
      body: `<p>Fixed page ${i + 1}</p>`,
    })),
  };
}
