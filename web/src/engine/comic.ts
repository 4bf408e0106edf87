// Comic-book archives: every image file in the archive is a page, in plain name order. Image
// names match by extension whatever their case ("PAGE01.JPG" is a page).
import { check } from "./formatError";
import type { Loader } from "./zip";
import { makeInert } from "./sanitize";
import type { Book, Section, TOCItem } from "./types";

export const NO_IMAGES = "No supported image files in archive";

const IMAGE_TYPES: Record<string, string> = {
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  png: "image/png",
  gif: "image/gif",
  bmp: "image/bmp",
  webp: "image/webp",
  svg: "image/svg+xml",
  jxl: "image/jxl",
  avif: "image/avif",
};

const imageType = (name: string): string | undefined =>
  IMAGE_TYPES[/\.([^./]+)$/.exec(name)?.[1]?.toLowerCase() ?? ""];

/** Metadata from a ComicBookInfo archive comment; the file name as title otherwise. */
export function comicMetadata(comment: string | null, fileName: string): Record<string, unknown> {
  const fallback = { title: fileName };
  if (!comment) return fallback;
  try {
    const info = (JSON.parse(comment) as Record<string, unknown>)["ComicBookInfo/1.0"] as
      Record<string, unknown> | undefined;
    if (!info || typeof info !== "object") return fallback;
    const text = (value: unknown) => (typeof value === "string" && value ? value : undefined);
    const credits = Array.isArray(info.credits) ? (info.credits as Record<string, unknown>[]) : [];
    const year = typeof info.publicationYear === "number" ? info.publicationYear : undefined;
    const month = typeof info.publicationMonth === "number" ? info.publicationMonth : undefined;
    return {
      title: text(info.title) ?? fileName,
      publisher: text(info.publisher),
      language: text(info.language) ?? text(info.lang),
      author: credits
        .filter((c) => c && typeof c.person === "string")
        .map((c) => (typeof c.role === "string" ? `${c.person as string} (${c.role})` : (c.person as string)))
        .join(", "),
      published:
        year !== undefined
          ? month !== undefined && month >= 1 && month <= 12
            ? `${year}-${String(month).padStart(2, "0")}`
            : String(year)
          : undefined,
    };
  } catch {
    return fallback;
  }
}

const PAGE_STYLE = "html, body { margin: 0; padding: 0; }";

export async function makeComicBook(loader: Loader, file: Blob & { name?: string }): Promise<Book> {
  const pages = loader.entries
    .map((entry) => entry.filename)
    .filter((name) => imageType(name) !== undefined)
    .sort();
  check(pages.length > 0, NO_IMAGES);
  const urls = new Map<number, string[]>();
  const load = async (index: number): Promise<string> => {
    const name = pages[index]!;
    const image = await loader.loadBlob(name, imageType(name));
    const imageUrl = image ? URL.createObjectURL(image) : "";
    const doc = new DOMParser().parseFromString(
      "<!DOCTYPE html><html><head></head><body></body></html>",
      "text/html",
    );
    const style = doc.createElement("style");
    style.textContent = PAGE_STYLE;
    doc.head.append(style);
    const img = doc.createElement("img");
    img.setAttribute("src", imageUrl);
    img.setAttribute("alt", name);
    doc.body.append(img);
    makeInert(doc);
    const url = URL.createObjectURL(
      new Blob(["<!DOCTYPE html>\n" + doc.documentElement.outerHTML], { type: "text/html" }),
    );
    urls.set(index, [url, imageUrl]);
    return url;
  };
  const unload = (index: number) => {
    for (const url of urls.get(index) ?? []) if (url) URL.revokeObjectURL(url);
    urls.delete(index);
  };
  const sections: Section[] = pages.map((name, index) => ({
    id: name,
    size: loader.getSize(name),
    load: () => load(index),
    unload: () => unload(index),
  }));
  const pageIndex = (href: string): number | null => {
    const index = Number(href);
    return href !== "" && Number.isInteger(index) && index >= 0 && index < pages.length ? index : null;
  };
  const toc: TOCItem[] = pages.map((name, index) => ({ label: name, href: String(index), subitems: null }));
  const comment = loader.getComment ? await loader.getComment().catch(() => null) : null;
  return {
    sections,
    toc,
    metadata: comicMetadata(comment, file.name ?? ""),
    rendition: { layout: "pre-paginated" },
    resolveHref: (href) => {
      const index = pageIndex(href);
      return index === null ? null : { index };
    },
    // A page is one image: its entry is the page as a whole.
    splitTOCHref: (href) => {
      const index = pageIndex(href);
      return [index === null ? "" : pages[index]!, undefined];
    },
    getTOCFragment: (doc) => doc.documentElement,
    isExternal: () => false,
    getCover: () => loader.loadBlob(pages[0]!, imageType(pages[0]!)),
    destroy: () => {
      for (const index of [...urls.keys()]) unload(index);
    },
  };
}
