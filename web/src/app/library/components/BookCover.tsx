// A book's cover on its tile, and a category's cover made of its first four books. A tile loads
// its stored cover only once it comes within 320 px of its scroll area; titles are written as
// text over the default pictures.
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { useBookCoverImgSrc } from "@/store/covers";
import type { BookRecord } from "@/store/types";

export const NEAR_MARGIN = "320px 0px";
const COVER_BACKGROUND = "/cover-bg.png";

type Watcher = (near: boolean) => void;

// One observer per scroll root, shared by every tile inside it.
const observers = new Map<
  Element | null,
  { observer: IntersectionObserver; watchers: Map<Element, Watcher> }
>();

function scrollRootOf(element: Element): Element | null {
  for (let node = element.parentElement; node; node = node.parentElement) {
    const { overflowY } = getComputedStyle(node);
    if (overflowY === "auto" || overflowY === "scroll") return node;
  }
  return null;
}

function watchNear(element: Element, watcher: Watcher): () => void {
  if (typeof IntersectionObserver === "undefined") {
    watcher(true);
    return () => {};
  }
  const root = scrollRootOf(element);
  let shared = observers.get(root);
  if (!shared) {
    const watchers = new Map<Element, Watcher>();
    const observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) watchers.get(entry.target)?.(entry.isIntersecting);
      },
      { root, rootMargin: NEAR_MARGIN },
    );
    shared = { observer, watchers };
    observers.set(root, shared);
  }
  const { observer, watchers } = shared;
  watchers.set(element, watcher);
  observer.observe(element);
  return () => {
    observer.unobserve(element);
    watchers.delete(element);
    if (watchers.size === 0) {
      observer.disconnect();
      observers.delete(root);
    }
  };
}

/** True once the element came near its scroll area (and from then on). */
function useCameNear(preview: boolean) {
  const ref = useRef<HTMLDivElement>(null);
  const [near, setNear] = useState(preview);
  useEffect(() => {
    if (near || !ref.current) return;
    return watchNear(ref.current, (value) => {
      if (value) setNear(true);
    });
  }, [near]);
  return { ref, near };
}

const FRAME_STYLE: CSSProperties = {
  position: "relative",
  width: "100%",
  aspectRatio: "2 / 3",
  overflow: "hidden",
  borderRadius: 4,
  backgroundImage: `url("${COVER_BACKGROUND}")`,
  backgroundSize: "cover",
};
const IMAGE_STYLE: CSSProperties = {
  position: "absolute",
  inset: 0,
  width: "100%",
  height: "100%",
  objectFit: "cover",
};
const titleStyle = (lines: number): CSSProperties => ({
  position: "absolute",
  left: "12%",
  right: "10%",
  top: "14%",
  color: "#fff",
  fontSize: 14,
  fontWeight: 600,
  lineHeight: 1.35,
  overflowWrap: "anywhere",
  display: "-webkit-box",
  WebkitBoxOrient: "vertical",
  WebkitLineClamp: lines,
  overflow: "hidden",
  textShadow: "0 1px 2px rgba(0, 0, 0, 0.35)",
});

export interface BookCoverProps {
  book: BookRecord;
  /** A preview loads at once and writes the title on two lines. */
  preview?: boolean;
  className?: string;
}

export function BookCover({ book, preview = false, className }: BookCoverProps) {
  const { ref, near } = useCameNear(preview);
  const { src, onImgError, placeholderCover, demoBook } = useBookCoverImgSrc(book, { loadLocalCover: near });
  const shown = src || placeholderCover;
  const showTitle = demoBook || shown === placeholderCover;
  return (
    <div ref={ref} className={className ? `book-cover ${className}` : "book-cover"} style={FRAME_STYLE}>
      <img src={shown} alt="" draggable={false} onError={onImgError} style={IMAGE_STYLE} />
      {showTitle && (
        <div className="book-cover-title" style={titleStyle(preview ? 2 : 4)}>
          {book.title}
        </div>
      )}
    </div>
  );
}

export interface CategoryCoverProps {
  books: readonly BookRecord[];
  dark?: boolean;
}

const GRID_STYLE: CSSProperties = {
  ...FRAME_STYLE,
  backgroundImage: "none",
  display: "grid",
  gridTemplateColumns: "1fr 1fr",
  gridTemplateRows: "1fr 1fr",
  gap: 4,
  padding: 6,
  boxSizing: "border-box",
};

/** A category's cover: its first four books in a 2 × 2 grid, or the group icon when empty. */
export function CategoryCover({ books, dark = false }: CategoryCoverProps) {
  if (books.length === 0)
    return (
      <div className="category-cover" style={{ ...FRAME_STYLE, backgroundImage: "none" }}>
        <img
          src={dark ? "/group-icon-light.png" : "/group-icon-dark.png"}
          alt=""
          draggable={false}
          style={{ ...IMAGE_STYLE, objectFit: "contain", padding: "25%", boxSizing: "border-box" }}
        />
      </div>
    );
  return (
    <div className="category-cover" style={GRID_STYLE}>
      {books.slice(0, 4).map((book) => (
        <BookCover key={`${book.bookId ?? ""}:${book.hash}`} book={book} preview />
      ))}
    </div>
  );
}
