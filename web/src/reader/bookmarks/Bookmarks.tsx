// The header's bookmark button (with the page's ribbon) and the side bar's bookmarks tab.
import { BookFilled, BookOutlined, MoreOutlined } from "@ant-design/icons";
import { App, Button, Dropdown, Tooltip } from "antd";
import { useEffect } from "react";
import { useTranslation } from "@/frame/i18n";
import { useAuth } from "@/services/auth";
import { localFacade } from "@/store/facade";
import type { JsonObject } from "@/store/types";
import { HEADER_TOOLTIP } from "../header/positions";
import { marksOf, serviceBookIdOf, storeMarks, useMarksVersion } from "../notes/bookMarks";
import type { Mark } from "../notes/marks";
import { labelLanguage, timeLabel } from "../notes/timeLabel";
import type { HeaderSlotProps, ReaderSlotProps } from "../slots";
import { useReaderStore } from "../stores/readerStore";
import type { View } from "@/engine";
import { readerFacade } from "../facade";
import { bookmarkGroups, bookmarkRecord, matchesPage, searchLineOf, toggleBookmark } from "./rules";
import { bookTypeOf, buildBookmark, chapterMapOf, shownPageOf } from "./shownPage";
import { applicationTextBookDeps, candidateSections, holdTextBook, prepareTextBook } from "./textBook";

export const BOOKMARK_LOCATE_FAILED = "reader_bookmark_locate_failed";

async function queue(
  bookKey: string,
  isGuest: boolean,
  marks: readonly Mark[],
  operation: "CREATE" | "DELETE",
) {
  // A guest's bookmarks stay on this device.
  if (isGuest || marks.length === 0) return;
  const bookId = serviceBookIdOf(bookKey);
  await localFacade.saveBookmarks(
    marks.map((mark) => bookmarkRecord(mark, bookId, operation) as unknown as JsonObject),
  );
}

/** The first place the search finds, in the given sections in turn or in the whole book. */
async function findByText(view: View, query: string, sections: readonly number[] | null) {
  const first = async (index?: number) => {
    for await (const item of view.search({ query, index, hideAnnotations: true })) {
      if (item === "done" || typeof item !== "object" || item === null) continue;
      const found = item as { cfi?: string; subitems?: { cfi?: string }[] };
      const cfi = found.cfi ?? found.subitems?.[0]?.cfi;
      if (cfi) return cfi;
    }
    return null;
  };
  try {
    if (!sections) return await first();
    for (const index of sections) {
      const cfi = await first(index);
      if (cfi) return cfi;
    }
    return null;
  } finally {
    view.clearSearch();
  }
}

/** Goes to a bookmark by its anchor, else by its text; false when neither finds a place. */
export async function goToBookmark(view: View, mark: Mark, bookType: string, bookKey: string) {
  const target =
    mark.cfi ||
    (mark.chapterCFIPath ? `epubcfi(${mark.chapterCFIPath})` : null) ||
    (typeof mark.page === "number" ? mark.page : null);
  if (target !== null) return Boolean(await view.goTo(target));
  const text = typeof mark.text === "string" ? mark.text : "";
  if (!text) return false;
  const map = chapterMapOf(bookKey);
  const sections =
    bookType === "txt" && typeof mark.charIndex === "number" && map?.length
      ? candidateSections(mark.charIndex, map)
      : null;
  const cfi = await findByText(view, searchLineOf(text), sections);
  return cfi !== null && Boolean(await view.goTo(cfi));
}

async function removeBookmark(bookKey: string, isGuest: boolean, mark: Mark) {
  const now = Date.now();
  const gone = { ...mark, deletedAt: now, updatedAt: now };
  await storeMarks(
    bookKey,
    marksOf(bookKey).map((other) => (other === mark ? gone : other)),
  );
  await queue(bookKey, isGuest, [gone], "DELETE");
}

export function BookmarkButton({ bookKey }: HeaderSlotProps) {
  const { t } = useTranslation();
  const { isGuest } = useAuth();
  const progress = useReaderStore((s) => s.viewStates[bookKey]?.progress ?? null);
  const version = useMarksVersion((s) => s.versions[bookKey] ?? 0);
  const page = shownPageOf(bookKey, progress);
  useEffect(() => holdTextBook(bookKey), [bookKey]);
  // The book's data is there once it shows a page.
  const shown = progress !== null;
  useEffect(() => {
    const book = readerFacade().bookData.get(bookKey)?.book;
    if (shown && book && bookTypeOf(bookKey) === "txt")
      void prepareTextBook(bookKey, book, applicationTextBookDeps(bookKey));
  }, [bookKey, shown]);
  const marked = page !== null && marksOf(bookKey).some((mark) => matchesPage(mark, page));
  useEffect(() => {
    useReaderStore.getState().setBookmarkRibbonVisibility(bookKey, marked);
  }, [bookKey, marked, version]);

  const toggle = async () => {
    const current = useReaderStore.getState().viewStates[bookKey];
    const shown = shownPageOf(bookKey, current?.progress ?? null);
    if (!shown || !current?.progress) return;
    const progressNow = current.progress;
    // A text book's bookmark carries where its text stands: the text may still be loading.
    const book = readerFacade().bookData.get(bookKey)?.book;
    if (book && bookTypeOf(bookKey) === "txt")
      await prepareTextBook(bookKey, book, applicationTextBookDeps(bookKey));
    const result = toggleBookmark(marksOf(bookKey), shown, () =>
      buildBookmark(bookKey, progressNow, current.view, Date.now()),
    );
    await storeMarks(bookKey, result.marks);
    await queue(bookKey, isGuest, result.created, "CREATE");
    await queue(bookKey, isGuest, result.deleted, "DELETE");
  };
  return (
    <Tooltip title={t("reader_bookmark")} {...HEADER_TOOLTIP}>
      <Button
        type="text"
        icon={marked ? <BookFilled /> : <BookOutlined />}
        aria-label={t("reader_bookmark")}
        aria-pressed={marked}
        data-testid="bookmark-button"
        onClick={() => void toggle()}
      />
    </Tooltip>
  );
}

export function BookmarksPane({ bookKey }: ReaderSlotProps) {
  const { t, i18n } = useTranslation();
  const { message } = App.useApp();
  const { isGuest } = useAuth();
  useMarksVersion((s) => s.versions[bookKey] ?? 0);
  const view = useReaderStore((s) => s.viewStates[bookKey]?.view ?? null);
  const bookType = bookTypeOf(bookKey);
  const language = labelLanguage(i18n.language, navigator.language);
  const contentsOf = (cfi: string) => {
    const resolved = view?.resolveCFI(cfi);
    if (!resolved || !view) return null;
    const item = view.getProgressOf(resolved.index).tocItem;
    return { id: Number(item?.id ?? resolved.index), href: item?.href ?? "", label: item?.label ?? "" };
  };
  const groups = bookmarkGroups(marksOf(bookKey), bookType, contentsOf, chapterMapOf(bookKey));

  const jump = async (mark: Mark) => {
    if (!view) return;
    if (!(await goToBookmark(view, mark, bookType, bookKey).catch(() => false)))
      void message.warning(t(BOOKMARK_LOCATE_FAILED));
  };
  return (
    <div className="bookmarks-pane" data-testid="bookmarks-pane">
      {groups.map((group) => (
        <section key={group.key}>
          <div className="notes-group-title">{group.label}</div>
          {group.items.map((mark) => (
            <div
              key={mark.id}
              className="note-card note-card-list note-card-clickable"
              data-testid="bookmark-item"
              data-mark-id={mark.id}
              onClick={() => void jump(mark)}
            >
              <div className="note-card-top">
                <span className="note-card-time">{timeLabel(mark.updatedAt, language)}</span>
                <span onClick={(event) => event.stopPropagation()} className="note-card-more">
                  <Dropdown
                    trigger={["click"]}
                    menu={{
                      items: [{ key: "delete", label: t("common_delete"), danger: true }],
                      onClick: () => void removeBookmark(bookKey, isGuest, mark),
                    }}
                  >
                    <Button
                      type="text"
                      size="small"
                      icon={<MoreOutlined />}
                      aria-label={t("common_delete")}
                    />
                  </Dropdown>
                </span>
              </div>
              <div className="note-card-text note-card-clamp">
                {bookType === "pdf" && typeof mark.page === "number"
                  ? t("reader_page_number", { page: mark.page + 1 })
                  : mark.text}
              </div>
            </div>
          ))}
        </section>
      ))}
    </div>
  );
}
