// The recently read strip: up to eight own books, scrolled by its own width with the arrows.
import { LeftOutlined, RightOutlined } from "@ant-design/icons";
import { Button } from "antd";
import { useRef } from "react";
import { useTranslation } from "@/frame/i18n";
import { progressPercent, type LibraryBook } from "@/store/shelf";
import { TileCover } from "./TileCover";

export function RecentStrip({
  books,
  onOpen,
}: {
  books: readonly LibraryBook[];
  onOpen: (book: LibraryBook) => void;
}) {
  const { t } = useTranslation();
  const strip = useRef<HTMLDivElement>(null);
  if (books.length === 0) return null;
  const scroll = (direction: 1 | -1) => {
    const element = strip.current;
    if (element) element.scrollBy({ left: direction * element.clientWidth, behavior: "smooth" });
  };
  return (
    <section className="recent-strip" aria-label={t("library_recently_read")}>
      <div className="recent-strip-head">
        <h3>{t("library_recently_read")}</h3>
        <span>
          <Button
            type="text"
            size="small"
            icon={<LeftOutlined />}
            aria-label="previous"
            onClick={() => scroll(-1)}
          />
          <Button
            type="text"
            size="small"
            icon={<RightOutlined />}
            aria-label="next"
            onClick={() => scroll(1)}
          />
        </span>
      </div>
      <div className="recent-strip-items" ref={strip}>
        {books.map((book) => (
          <button
            type="button"
            key={book.bookId || book.hash}
            className="recent-item"
            onClick={() => onOpen(book)}
          >
            <TileCover book={book} height={96} />
            <span className="recent-title">{book.title}</span>
            <span className="recent-progress">{progressPercent(book) ?? 0}%</span>
          </button>
        ))}
      </div>
    </section>
  );
}
