// A cover at a tile's size: the shared cover component inside a box of the tile's cover height
// and two thirds of it as width.
import type { LibraryBook } from "@/store/shelf";
import { BookCover, CategoryCover } from "./BookCover";

export function TileCover({
  book,
  height,
  preview = false,
}: {
  book: LibraryBook;
  height: number;
  preview?: boolean;
}) {
  return (
    <div className="tile-cover" style={{ width: height / 1.5, height }}>
      <BookCover book={book} preview={preview} />
    </div>
  );
}

export function TileCategoryCover({
  books,
  height,
  dark,
}: {
  books: readonly LibraryBook[];
  height: number;
  dark: boolean;
}) {
  return (
    <div className="tile-cover" style={{ width: height / 1.5, height }}>
      <CategoryCover books={books} dark={dark} />
    </div>
  );
}
