// The notes page (route "/library/notes"): the books with highlights or notes, and the chosen
// book's marks by section, to edit, delete or open in the reader.
import { App, Divider, Empty, Spin } from "antd";
import { useCallback, useEffect, useMemo, useState } from "react";
import { useTranslation } from "@/frame/i18n";
import { setLocalCacheItems } from "@/frame/localCache";
import { navigate } from "@/frame/navigation/navigate";
import { useWebLog } from "@/frame/weblog/WebLogProvider";
import { useAuth } from "@/services/auth";
import { downloadShelfBook, updateBook } from "@/app/library/actions/wiring";
import { BookCover } from "@/app/library/components/BookCover";
import { getAppService } from "@/store";
import { currentDatabaseName, subscribeChanges } from "@/store/database";
import { localFacade } from "@/store/facade";
import { useStore } from "zustand";
import { libraryStore } from "@/store/libraryStores";
import { syncEngine } from "@/store/sync";
import type { JsonObject } from "@/store/types";
import { markOperations } from "@/reader/notes/Annotator";
import type { NoteInfo, NoteOutcome } from "@/reader/notes/editing";
import { sort } from "@/reader/notes/grouping";
import { NoteCard } from "@/reader/notes/NoteCard";
import { NoteEditor } from "@/reader/notes/NoteEditor";
import { TEMPORARY_PROGRESS_KEY } from "@/reader/position/restore";
import {
  applyGuestNoteChange,
  bookKeyOf,
  guestNotebooks,
  jumpToNote,
  noteEntriesOf,
  readerAddressOf,
  type NotebookEntry,
  type NoteEntry,
} from "./notesPage";

type Book = JsonObject & { hash?: string; bookId?: string };

const bookOfKey = (library: readonly Book[], key: string) =>
  library.find((book) => bookKeyOf(book) === key) ?? library.find((book) => book.bookId === key);

const TITLE_STYLE = {
  display: "-webkit-box",
  WebkitBoxOrient: "vertical",
  WebkitLineClamp: 2,
  overflow: "hidden",
} as const;

/** The book whose cover an entry shows: a derived book's source, else the book itself. */
const coverBookOf = (library: readonly Book[], book: Book | undefined) =>
  (book?.sourceBookId
    ? library.find((other) => !other.sourceBookId && other.bookId === book.sourceBookId)
    : undefined) ?? book;

async function guestChange(key: string, change: Parameters<typeof applyGuestNoteChange>[1]) {
  const service = await getAppService();
  const library = libraryStore.getState().library as unknown as Book[];
  const book = bookOfKey(library, key);
  if (!book) return;
  const settings = await service.loadSettings();
  const config = await service.loadBookConfig(book as never, settings as unknown as JsonObject);
  const { config: next, counts } = applyGuestNoteChange(config, change, Date.now());
  await service.saveBookConfig(book as never, next);
  const updated = library.map((entry) => (entry === book ? { ...entry, ...counts } : entry));
  libraryStore.getState().setLibrary(updated as never);
  await service.saveLibraryBooks(updated as never);
}

export default function NotesPage() {
  const { t } = useTranslation();
  const { isGuest } = useAuth();
  const { logActionDynamic } = useWebLog();
  const library = useStore(libraryStore, (s) => s.library) as unknown as Book[];
  const [books, setBooks] = useState<NotebookEntry[] | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [notes, setNotes] = useState<NoteEntry[] | null>(null);
  const [editing, setEditing] = useState<NoteInfo | null>(null);
  const [version, setVersion] = useState(0);
  const [jumping, setJumping] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const { message } = App.useApp();

  useEffect(() => subscribeChanges((name) => name === currentDatabaseName() && setVersion((v) => v + 1)), []);

  const readBooks = useCallback(async (): Promise<NotebookEntry[]> => {
    if (isGuest) return guestNotebooks(library);
    const answer = await localFacade.listNotebooks();
    return (answer.data as JsonObject[]).map((entry) => {
      const book = bookOfKey(library, String(entry.bookId as string));
      return {
        bookId: String(entry.bookId as string),
        title: String((book?.title ?? entry.title ?? "") as string),
        author: String((book?.author ?? entry.author ?? "") as string),
        underlineCount: Number(entry.underlineCount ?? 0),
        noteCount: Number(entry.noteCount ?? 0),
        status: entry.status === 0 ? 0 : 1,
        book,
      };
    });
  }, [isGuest, library]);

  useEffect(() => {
    let live = true;
    void readBooks().then((list) => {
      if (!live) return;
      setBooks(list);
      setSelected((current) =>
        current && list.some((b) => b.bookId === current) ? current : (list[0]?.bookId ?? null),
      );
    });
    return () => {
      live = false;
    };
  }, [readBooks, version]);

  useEffect(() => {
    if (!selected) return;
    let live = true;
    const timer = setTimeout(() => {
      const load = async () => {
        if (!isGuest) return noteEntriesOf((await localFacade.listNotes(selected)).data as JsonObject[]);
        const book = bookOfKey(library, selected);
        if (!book) return [];
        const service = await getAppService();
        const settings = await service.loadSettings();
        const config = await service.loadBookConfig(book as never, settings as unknown as JsonObject);
        return noteEntriesOf(Array.isArray(config.booknotes) ? (config.booknotes as JsonObject[]) : []);
      };
      void load().then((list) => live && setNotes(list));
    }, 100);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [selected, isGuest, library, version]);

  // Opening the page pulls an account's library (and the notebooks with it) from the service.
  useEffect(() => {
    if (!isGuest) syncEngine.refresh();
  }, [isGuest]);

  // While an account's book is chosen, its notes follow the service, also for a book kept only
  // there (no reader has it open). Keyed by text, so that a redrawn library does not ask again.
  const followed = useMemo(() => {
    if (isGuest || !selected) return null;
    const book = bookOfKey(library, selected);
    const format = String(book?.format ?? "").toUpperCase();
    // The type its marks are pushed with: "txt" also for a book converted from text.
    const type =
      format === "PDF"
        ? "pdf"
        : format === "TXT" || String(book?.sourceFileType ?? "").toLowerCase() === "txt"
          ? "txt"
          : "epub";
    return JSON.stringify([selected, type]);
  }, [isGuest, selected, library]);
  useEffect(() => {
    if (!followed) return;
    const [bookId, format] = JSON.parse(followed) as [string, string];
    return syncEngine.openBook(bookId, format);
  }, [followed]);

  const current = books?.find((entry) => entry.bookId === selected) ?? null;
  const reload = () => setVersion((v) => v + 1);

  const open = (entry: NoteEntry) => {
    if (!current || current.status === 0 || jumping) return;
    logActionDynamic({ id: "click_libraryNotes_noteList", book: current.title });
    const listed = current.book ?? bookOfKey(library, current.bookId);
    if (!listed) return;
    setJumping(true);
    void jumpToNote(listed, entry.position, {
      library: () => libraryStore.getState().library as unknown as Book[],
      download: async (book) => (await downloadShelfBook(book as never)) as unknown as Book,
      save: (book) => updateBook(book as never),
      notify: (kind, key, title) => void message[kind](t(key, { title })),
      spinner: setDownloading,
      openAt: (key, cfi) => {
        setLocalCacheItems({ [TEMPORARY_PROGRESS_KEY]: JSON.stringify({ [key]: cfi }) });
        navigate(readerAddressOf(key));
      },
    }).finally(() => setJumping(false));
  };

  const onEdited = async (outcome: NoteOutcome, info: NoteInfo) => {
    setEditing(null);
    logActionDynamic({
      id: outcome === "del" ? "logic_libraryNotes_deleteNote" : "logic_libraryNotes_saveNote",
    });
    if (isGuest && selected && info.id)
      await guestChange(
        selected,
        outcome === "del"
          ? { kind: "delete", id: info.id }
          : { kind: "edit", id: info.id, note: info.note ?? "" },
      );
    reload();
  };

  if (!books || books.length === 0)
    return (
      <div className="notes-page" data-testid="notes-page">
        <h2>{t("reader_highlight_notes")}</h2>
        {books === null ? <Spin /> : <Empty description={t("reader_no_highlights_yet")} />}
      </div>
    );

  return (
    <div className="notes-page" data-testid="notes-page" style={{ display: "flex", gap: 16, height: "100%" }}>
      <ul style={{ width: 280, listStyle: "none", padding: 0, overflow: "auto" }}>
        {books.map((entry) => (
          <li
            key={entry.bookId}
            data-testid="notes-book"
            aria-current={entry.bookId === selected}
            style={{
              cursor: "pointer",
              padding: 8,
              display: "flex",
              gap: 8,
              fontWeight: entry.bookId === selected ? 600 : 400,
            }}
            onClick={() => setSelected(entry.bookId)}
          >
            {(() => {
              const cover = coverBookOf(library, entry.book as Book | undefined);
              return cover ? (
                <span style={{ flex: "0 0 40px" }}>
                  <BookCover book={cover as never} preview />
                </span>
              ) : null;
            })()}
            <div style={{ minWidth: 0 }}>
              <div className="notes-book-title" style={TITLE_STYLE}>
                {entry.title}
                {entry.status === 0 ? ` (${t("common_deleted")})` : ""}
              </div>
              <div style={{ color: "#8c8c8c", fontSize: 13 }}>{entry.author || t("common_unknown")}</div>
              <div style={{ color: "#8c8c8c", fontSize: 13 }}>
                {entry.underlineCount > 0 ? `${entry.underlineCount} ${t("reader_highlight")}` : null}
                {entry.underlineCount > 0 && entry.noteCount > 0 ? <Divider type="vertical" /> : null}
                {entry.noteCount > 0 ? `${entry.noteCount} ${t("reader_annotate")}` : null}
              </div>
            </div>
          </li>
        ))}
      </ul>
      <div style={{ flex: 1, overflow: "auto" }} data-testid="notes-list">
        {downloading ? <Spin data-testid="notes-downloading" /> : null}
        {notes === null ? (
          <Spin />
        ) : (
          sort(notes).map(([index, group]) => (
            <section key={index}>
              <div className="notes-group-title">{group.chapter}</div>
              {group.items.map((entry) => (
                <NoteCard
                  key={entry.id}
                  id={entry.id}
                  note={entry.note}
                  text={entry.originalText}
                  type={entry.type}
                  cfi={entry.position}
                  createdAt={entry.createdAt}
                  updatedAt={entry.updatedAt}
                  mode="list"
                  contentEllipsis={false}
                  clickable={current?.status !== 0}
                  isGuest={isGuest}
                  operations={markOperations}
                  onOpen={() => open(entry)}
                  onEdit={({ text, id, cfi, note }) =>
                    setEditing({ text: text ?? "", id, cfi, note, bookId: selected ?? "" })
                  }
                  onDeleted={(id) =>
                    void onEdited("del", { id, text: "", cfi: entry.position, bookId: selected ?? "" })
                  }
                />
              ))}
            </section>
          ))
        )}
      </div>
      {editing ? (
        <NoteEditor
          info={editing}
          deps={{ isGuest, operations: markOperations }}
          onSuccess={(outcome, info) => void onEdited(outcome, info)}
          onError={() => undefined}
          onCancel={() => setEditing(null)}
        />
      ) : null}
    </div>
  );
}
