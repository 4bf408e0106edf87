// The shelf's tiles: books with their marks, categories with up to four covers, and imports.
import { CheckCircleFilled, LoadingOutlined, MoreOutlined, PushpinFilled } from "@ant-design/icons";
import { Button, Dropdown, Progress, Spin, Tooltip, type MenuProps } from "antd";
import { memo, useState, type MouseEvent } from "react";
import { useTranslation } from "@/frame/i18n";
import {
  conversionFailed,
  isConverting,
  isSampleBook,
  progressPercent,
  type ImportEntry,
  type LibraryBook,
  type LibraryGroup,
} from "@/store/shelf";
import { importFailureText, type ImportFailureReason } from "@/store/import/failureReason";
import { uploadMark } from "../actions/handlers";
import { TileCategoryCover, TileCover } from "./TileCover";

export type BookMenuAction = "upload" | "rename" | "move" | "share" | "pin" | "unpin" | "cover" | "delete";

/** A book of a signed-in account that is only on this device: its menu offers the upload. */
export const isLocalOnly = (book: LibraryBook, signedIn: boolean) =>
  signedIn && !isSampleBook(book) && !book.sourceBookId && !book.uploadedAt;
export type GroupMenuAction = "open" | "rename" | "pin" | "unpin" | "delete";

const coverHeightOf = (width: number) => Math.min(128, Math.max(0, width - 32)) * 1.5;

interface MenuButtonProps<A extends string> {
  hasToken: boolean;
  items: { key: A; label: string; danger?: boolean }[];
  onAction: (action: A) => void;
}

// The menu is built on first use: a shelf shows many tiles and opens few menus.
function MenuButton<A extends string>({ hasToken, items, onAction }: MenuButtonProps<A>) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [armed, setArmed] = useState(false);
  // A plain button: it is on every tile, and tiles mount while the shelf scrolls.
  const button = (
    <button
      type="button"
      aria-label="menu"
      className="tile-menu-button"
      onClick={(event: MouseEvent) => {
        event.stopPropagation();
        if (!hasToken || armed) return;
        setArmed(true);
        setOpen(true);
      }}
    >
      <MoreOutlined />
    </button>
  );
  if (!hasToken) return <Tooltip title={t("auth_login_for_files")}>{button}</Tooltip>;
  if (!armed) return button;
  const menu: MenuProps = {
    items: items.map(({ key, label, danger }) => ({ key, label, danger })),
    onClick: ({ key, domEvent }) => {
      domEvent.stopPropagation();
      setOpen(false);
      onAction(key as A);
    },
  };
  return (
    <Dropdown menu={menu} trigger={["click"]} open={open} onOpenChange={setOpen}>
      {button}
    </Dropdown>
  );
}

export interface BookTileProps {
  book: LibraryBook;
  width: number;
  downloading: boolean;
  uploadProgress: number | null | undefined;
  signedIn: boolean;
  /** The page's clock, for the age of an unbound upload. */
  now: number;
  hasToken: boolean;
  canShare: boolean;
  selecting: boolean;
  selected: boolean;
  onOpen: () => void;
  onRetryUpload: () => void;
  onAction: (action: BookMenuAction) => void;
}

function UploadMark({
  book,
  progress,
  signedIn,
  now,
  onRetry,
}: {
  book: LibraryBook;
  progress: number | null | undefined;
  signedIn: boolean;
  now: number;
  onRetry: () => void;
}) {
  const { t } = useTranslation();
  const mark = uploadMark(book, progress, signedIn, now);
  if (!mark) return null;
  if (mark === "uploading")
    return (
      <img
        className="tile-upload"
        src="/uploading.svg"
        alt={t("library_upload_in_progress")}
        title={t("library_upload_in_progress")}
      />
    );
  if (mark === "done")
    return (
      <img className="tile-upload" src="/uploadDone.svg" alt={t("common_done")} title={t("common_done")} />
    );
  return (
    <button
      type="button"
      className="tile-upload tile-upload-retry"
      title={t("library_upload_failed")}
      onClick={(event) => {
        event.stopPropagation();
        onRetry();
      }}
    >
      <img src="/uploadErr.svg" alt={t("library_upload_failed")} />
    </button>
  );
}

/**
 * Props equal but for their functions. The shelf's tiles take callbacks that reach the page's
 * current handlers with the item they were rendered with, so a new closure of the same item
 * changes nothing, and a page render (its clock, a store) leaves unchanged tiles alone.
 */
export function sameButCallbacks<P extends object>(previous: P, next: P): boolean {
  const keys = Object.keys(next) as (keyof P)[];
  if (keys.length !== Object.keys(previous).length) return false;
  return keys.every(
    (key) =>
      Object.is(previous[key], next[key]) ||
      (typeof previous[key] === "function" && typeof next[key] === "function"),
  );
}

export function BookTile(props: BookTileProps) {
  const { t } = useTranslation();
  const { book, width } = props;
  const height = coverHeightOf(width);
  const sample = isSampleBook(book);
  const failed = conversionFailed(book);
  const percent = progressPercent(book);
  const items: { key: BookMenuAction; label: string; danger?: boolean }[] = [];
  if (isLocalOnly(book, props.signedIn)) items.push({ key: "upload", label: t("library_cover_upload") });
  items.push(
    { key: "rename", label: t("common_rename") },
    { key: "move", label: t("library_collection_move") },
  );
  if (props.canShare && !sample) items.push({ key: "share", label: t("common_share") });
  if (!sample)
    items.push(
      book.pinned
        ? { key: "unpin", label: t("library_book_unpin") }
        : { key: "pin", label: t("library_book_pin") },
    );
  if (!sample) items.push({ key: "cover", label: t("library_cover_edit") });
  items.push({ key: "delete", label: t("common_delete"), danger: true });
  return (
    <div
      className={`book-tile${props.selected ? " selected" : ""}`}
      role="button"
      tabIndex={0}
      data-book-key={book.sourceBookId ? book.hash : book.bookId || book.hash}
      onClick={props.onOpen}
      onKeyDown={(event) => event.key === "Enter" && props.onOpen()}
    >
      <div className="book-tile-cover" style={{ height }}>
        <TileCover book={book} height={height} />
        {props.downloading && (
          <div className="tile-overlay">
            <Spin indicator={<LoadingOutlined spin />} />
          </div>
        )}
        {book.pinned && !sample && <PushpinFilled className="tile-pin" aria-label={t("library_book_pin")} />}
        {isConverting(book) && <span className="tile-converting">{t("reader_pdf_converting")}</span>}
        {failed && (
          <img className="tile-transform-error" src="/transformErr.svg" alt={t("common_transform_failed")} />
        )}
        {percent !== null && <span className="tile-progress">{percent}%</span>}
        <UploadMark
          book={book}
          progress={props.uploadProgress}
          signedIn={props.signedIn}
          now={props.now}
          onRetry={props.onRetryUpload}
        />
        {props.selecting && <CheckCircleFilled className={`tile-check${props.selected ? " on" : ""}`} />}
      </div>
      <div className="tile-title" title={book.title}>
        {book.title}
      </div>
      <div className="tile-footer">
        <span className="tile-author">
          {failed ? t("common_transform_failed") : book.author || t("common_unknown")}
        </span>
        {!props.selecting && <MenuButton hasToken={props.hasToken} items={items} onAction={props.onAction} />}
      </div>
    </div>
  );
}

/** A book tile that renders again only when what it shows changed (callbacks aside). */
export const ShelfBookTile = memo(BookTile, sameButCallbacks);

export interface GroupTileProps {
  group: LibraryGroup;
  width: number;
  hasToken: boolean;
  selecting: boolean;
  selected: boolean;
  dark: boolean;
  onOpen: () => void;
  onAction: (action: GroupMenuAction) => void;
}

export function GroupTile(props: GroupTileProps) {
  const { t } = useTranslation();
  const { group, width } = props;
  const height = coverHeightOf(width);
  const items: { key: GroupMenuAction; label: string; danger?: boolean }[] = [
    { key: "open", label: t("common_view") },
    { key: "rename", label: t("common_rename") },
    group.pinned
      ? { key: "unpin", label: t("library_book_unpin") }
      : { key: "pin", label: t("library_book_pin") },
    { key: "delete", label: t("common_delete"), danger: true },
  ];
  return (
    <div
      className={`group-tile${props.selected ? " selected" : ""}`}
      role="button"
      tabIndex={0}
      data-group-id={group.groupId}
      onClick={props.onOpen}
      onKeyDown={(event) => event.key === "Enter" && props.onOpen()}
    >
      <div className="book-tile-cover" style={{ height }}>
        <TileCategoryCover books={group.books} height={height} dark={props.dark} />
        {group.pinned && <PushpinFilled className="tile-pin" aria-label={t("library_book_pin")} />}
        {props.selecting && <CheckCircleFilled className={`tile-check${props.selected ? " on" : ""}`} />}
      </div>
      <div className="tile-title" title={group.title}>
        {group.title}
      </div>
      <div className="tile-footer">
        <span className="tile-author">{group.books.length}</span>
        {!props.selecting && <MenuButton hasToken={props.hasToken} items={items} onAction={props.onAction} />}
      </div>
    </div>
  );
}

/** A category tile that renders again only when what it shows changed (callbacks aside). */
export const ShelfGroupTile = memo(GroupTile, sameButCallbacks);

export function ImportTile({
  entry,
  width,
  onDelete,
}: {
  entry: ImportEntry;
  width: number;
  onDelete: () => void;
}) {
  const { t } = useTranslation();
  const height = coverHeightOf(width);
  return (
    <div className="import-tile" data-import={entry.uid}>
      <div className="book-tile-cover import-cover" style={{ height, width: height / 1.5 }}>
        {entry.importStatus === "not_started" && <span>{t("library_import_waiting")}</span>}
        {entry.importStatus === "in_progress" && (
          <Progress type="circle" size={48} percent={Math.round(entry.importProgress)} />
        )}
        {entry.importStatus === "failed" && (
          <span className="import-failed">
            {t("library_import_failed")}
            {entry.failureReason && (
              <span className="import-failed-reason">
                {importFailureText(t, entry.failureReason as ImportFailureReason)}
              </span>
            )}
            {entry.retry && (
              <Button size="small" type="link" onClick={entry.retry}>
                {t("common_retry")}
              </Button>
            )}
          </span>
        )}
        <Button
          size="small"
          type="text"
          className="import-delete"
          aria-label={t("common_delete")}
          onClick={onDelete}
        >
          ×
        </Button>
      </div>
      <div className="tile-title" title={entry.title ?? entry.name}>
        {entry.title ?? entry.name}
      </div>
    </div>
  );
}
