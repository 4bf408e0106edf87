// The cover of a tile until the shared cover component takes over: the safe remote cover, else
// the stored cover URL, else a default picture with the title written on it as text.
import { useState } from "react";
import { isSampleBook, type LibraryBook } from "@/store/shelf";

/** http, https and "data:image/" URLs, and for display also "blob:" URLs. */
export function isSafeDisplayUrl(value: unknown): value is string {
  if (typeof value !== "string") return false;
  const text = value.trim();
  if (text.startsWith("data:image/") || text.startsWith("blob:")) return true;
  try {
    const url = new URL(text);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

export function defaultCoverOf(book: LibraryBook): string {
  const pick = (n: number) => `/bookCover${(n % 7) + 1}.webp`;
  if (book.recommendedWords) return pick(book.recommendedWords.length);
  const source = [book.sourceS3Id, book.hash, book.sourceFileMd5].find(
    (value) => typeof value === "string" && value,
  );
  if (typeof source === "string") {
    const digits = source.replace(/\D/g, "");
    return pick(digits ? Number(digits.slice(-2)) : 0);
  }
  if (book.title) return pick(book.title.length);
  return "/bookCover1.webp";
}

export function TileCover({ book, height }: { book: LibraryBook; height: number }) {
  const sample = isSampleBook(book);
  const candidates = sample ? [] : [book.remoteCoverImageUrl, book.coverImageUrl].filter(isSafeDisplayUrl);
  const [failed, setFailed] = useState(0);
  const src = candidates[failed];
  const width = height / 1.5;
  return (
    <div className="tile-cover" style={{ width, height }}>
      {src ? (
        <img
          src={src}
          alt=""
          draggable={false}
          loading="lazy"
          onError={() => setFailed((count) => count + 1)}
        />
      ) : (
        <div className="tile-cover-default" style={{ backgroundImage: `url("${defaultCoverOf(book)}")` }}>
          <span className="tile-cover-title">{book.title}</span>
        </div>
      )}
    </div>
  );
}
