// The bookshelf: header and add menu, the recently read strip, the filter bar and the windowed grid
// of categories and books, with item menus, selection and batch actions. The rules live in
// `@/store/shelf`; this page renders them and hands every action to the page actions.
import { App, Button, Empty, Spin } from "antd";
import { Suspense, lazy, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useStore } from "zustand";
import { useEnv } from "@/frame/env";
import { useWebLog } from "@/frame/weblog";
import { useFileImport } from "@/frame/ExternalFilesProvider";
import { useTranslation } from "@/frame/i18n";
import { navigate } from "@/frame/navigation/navigate";
import { useSearchParams } from "@/frame/navigation/hooks";
import { useTheme } from "@/frame/theme";
import { logger } from "@/log";
import { useAuth } from "@/services/auth";
import { eventBus } from "@/services";
import {
  getAppService,
  groupStore,
  libraryStore,
  localFacade,
  settingsStore,
  setBookRemoteCoverOf,
} from "./pageStore";
import { importStore } from "@/store/import/importStore";
import { useBooksSync } from "@/store/projection";
import {
  OpenBookError,
  batchAbilities,
  bookKey,
  composeShelf,
  conversionFailed,
  importTiles,
  isConverting,
  isGroup,
  isVisible,
  recentlyRead,
  sortNeedsHanReadings,
  sortShelf,
  useDownloadStore,
  useHanReadings,
  SHARE_LIMIT_KEY,
  type ImportEntry,
  type LibraryBook,
  type LibraryGroup,
  type ShelfItem,
} from "@/store/shelf";
import { useFilterStore } from "./actions/filterState";
import { ShareHost } from "@/app/share";
import { confirmSharedDelete } from "@/app/share/deleteCheck";
import { shareEntry } from "./actions/shareEntry";
import { startLibrary, storeSearchDetail } from "./actions/startup";
import { createPageActions, useUploadProgress, type PageUi } from "./actions/wiring";
import { BatchBar, type BatchAction } from "./components/BatchBar";
import type { CoverEditPorts } from "./components/CoverEditDialog";
import { GroupNameDialog, GroupSelectDialog, RenameDialog } from "./components/dialogs";
import { FilterBar } from "./components/FilterBar";
import { FILE_INPUT_ID, LibraryHeader } from "./components/LibraryHeader";
import { RecentStrip } from "./components/RecentStrip";
import { ShelfGrid } from "./components/ShelfGrid";
import { TextDialog } from "./components/TextDialog";
import {
  ImportTile,
  ShelfBookTile,
  ShelfGroupTile,
  type BookMenuAction,
  type GroupMenuAction,
} from "./components/Tiles";
import { bookCoverCache, isSafeCoverUrl } from "@/store/covers";
import "./library.css";
import { FIND_BOOKS_USAGE } from "./libraryFindBooks/usage";

const EMPTY_KEYS: ReadonlySet<string> = new Set();

type Tile = { kind: "import"; entry: ImportEntry } | { kind: "item"; item: ShelfItem };

const tileKey = (tile: Tile) =>
  tile.kind === "import"
    ? `import:${tile.entry.uid}`
    : isGroup(tile.item)
      ? `group:${tile.item.groupId}`
      : `book:${bookKey(tile.item)}`;

const itemKey = (item: ShelfItem) => (isGroup(item) ? `group:${item.groupId}` : `book:${bookKey(item)}`);

type Dialog =
  | { kind: "rename"; book: LibraryBook }
  | { kind: "groupName"; group: LibraryGroup | null; then?: (groupId: string) => void }
  | { kind: "groupSelect"; books: LibraryBook[] }
  | { kind: "text" }
  | { kind: "cover"; book: LibraryBook }
  | null;

function useWakeLock(enabled: boolean) {
  useEffect(() => {
    if (!enabled || !("wakeLock" in navigator)) return;
    let lock: WakeLockSentinel | null = null;
    let released = false;
    navigator.wakeLock
      .request("screen")
      .then((sentinel) => {
        if (released) {
          void sentinel.release();
          return;
        }
        lock = sentinel;
        logger.info("Wake lock acquired");
        sentinel.addEventListener("release", () => logger.info("Wake lock released"));
      })
      .catch((error: unknown) => logger.warn("Wake lock request failed", { error: String(error) }));
    return () => {
      released = true;
      void lock?.release().catch(() => undefined);
    };
  }, [enabled]);
}

function useShelfStart(identity: string) {
  const [loadedFor, setLoadedFor] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    const run = async () => {
      for (let attempt = 0; attempt < 3 && current; attempt += 1) {
        const service = await getAppService();
        const outcome = await startLibrary(service, () => current);
        if (outcome !== "identityChanged") break;
      }
      if (!current) return;
      setLoadedFor(identity);
      eventBus.dispatch("libraryPull").catch(() => undefined);
    };
    run().catch((error: unknown) => {
      logger.error("[书架] 初始化失败", { error: String(error) });
      if (current) setLoadedFor(identity);
    });
    return () => {
      current = false;
    };
  }, [identity]);
  return loadedFor === identity;
}

/** A clock for rules that depend on age, ticking every 10 s. */
function useClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 10_000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

// The cover editor (with its upload control) loads with its first opening.
const CoverEditDialog = lazy(() =>
  import("./components/CoverEditDialog").then((module) => ({ default: module.CoverEditDialog })),
);

export default function LibraryPage() {
  const { t } = useTranslation();
  const { message, modal } = App.useApp();
  const { domestic } = useEnv();
  const { isDarkMode } = useTheme();
  const { logAction } = useWebLog();
  const auth = useAuth();
  const params = useSearchParams();
  const signedIn = !auth.isGuest && Boolean(auth.user?.userId);
  const identity = String(auth.user?.userId ?? "guest");
  const hasToken = Boolean(auth.token);
  const canShareAtAll = Number(auth.user?.userType) === 100 && shareEntry() !== null;

  const loaded = useShelfStart(identity);
  const sync = useBooksSync();
  const library = useStore(libraryStore, (state) => state.library) as unknown as LibraryBook[];
  const groups = useStore(groupStore, (state) => state.list) as unknown as LibraryGroup[];
  const selectedGroupId = useStore(groupStore, (state) => state.selectedId);
  const settings = useStore(settingsStore, (state) => state.settings);
  const filter = useFilterStore();
  const importing = useStore(importStore, (state) => state.importingBooks) as unknown as ImportEntry[];
  const downloading = useStore(useDownloadStore, (state) => state.downloading);
  const uploads = useStore(useUploadProgress, (state) => state.progress);

  // Selection belongs to the category it started in; it ends when the category changes.
  const [selection, setSelection] = useState<{ groupId: string; keys: Set<string> } | null>(null);
  const selecting = selection !== null && selection.groupId === selectedGroupId;
  const selected = selecting ? selection.keys : EMPTY_KEYS;
  const setSelected = (update: (keys: ReadonlySet<string>) => Set<string>) =>
    setSelection((previous) => ({ groupId: selectedGroupId, keys: update(previous?.keys ?? EMPTY_KEYS) }));
  const now = useClock();
  const [dialog, setDialog] = useState<Dialog>(null);
  const scrollRef = useRef<HTMLDivElement>(null);

  useWakeLock(settings.screenWakeLock !== false && loaded);
  // Files opened with the application wait until this shelf is loaded, and go into its category.
  const { setShelfReady } = useFileImport();
  useEffect(() => {
    setShelfReady(loaded, selectedGroupId || undefined);
    return () => setShelfReady(false);
  }, [loaded, selectedGroupId, setShelfReady]);
  // Covers nobody shows any more are let go with the page, with their object URLs; after the
  // tiles' own clean-up, which runs after this one.
  useEffect(() => () => void setTimeout(() => bookCoverCache.clearUnused(), 0), []);
  useEffect(() => filter.reload(), [identity]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (storeSearchDetail(params)) navigate("/library/libraryDetail", { replace: true });
  }, [params]);

  // Each category's books are its visible books.
  useEffect(() => {
    const list = groupStore.getState().list;
    const next = list.map((group) => ({
      ...group,
      books: library.filter(
        (book) => isVisible(book) && String(book.groupId ?? "") === group.groupId,
      ) as never,
    }));
    groupStore.getState().setList(next);
    // Only the library drives this; the group list is read as it is now.
  }, [library]);

  const ui = useMemo<PageUi>(
    () => ({
      notify: {
        success: (key, options) => {
          if (options?.onView) {
            const view = options.onView;
            void message.success({
              // Replaces a lasting converting message of the same book.
              ...(options.id ? { key: `upload:${options.id}` } : {}),
              content: (
                <span>
                  {t(key)} <a onClick={view}>{t("common_view")}</a>
                </span>
              ),
            });
          } else void message.success(t(key, { count: options?.count }));
        },
        error: (key) => void message.error(t(key)),
        lasting: (key, id) => void message.info({ content: t(key), key: `upload:${id}`, duration: 0 }),
      },
      confirm: async ({ title, content, count }) =>
        Boolean(
          await modal.confirm({
            title: t(title, { count }),
            content: t(content, { count }),
            okText: t("common_delete"),
            okButtonProps: { danger: true },
            cancelText: t("common_cancel"),
          }),
        ),
      confirmShared: confirmSharedDelete(modal, t),
    }),
    [message, modal, t],
  );
  const actions = useMemo(() => createPageActions(ui), [ui]);

  const composed = useMemo(
    () => composeShelf(library, groups, { selectedGroupId, signedIn }, filter),
    [library, groups, selectedGroupId, signedIn, filter],
  );
  // Han titles sort by their readings: the shelf waits for them rather than showing another order first.
  const readingsNeeded = useMemo(
    () => sortNeedsHanReadings(composed, filter.selectedSort),
    [composed, filter.selectedSort],
  );
  const readingsReady = useHanReadings(readingsNeeded);
  const waitingForReadings = readingsNeeded && !readingsReady;
  const items = useMemo(
    () => (waitingForReadings ? [] : sortShelf(composed, filter.selectedSort, filter.sortOrder)),
    [composed, filter.selectedSort, filter.sortOrder, waitingForReadings],
  );
  const { tiles: importTileEntries, items: shownItems } = useMemo(
    () => importTiles(importing, library, items, selectedGroupId),
    [importing, library, items, selectedGroupId],
  );
  const tiles = useMemo<Tile[]>(
    () => [
      ...importTileEntries.map((entry) => ({ kind: "import" as const, entry })),
      ...shownItems.map((item) => ({ kind: "item" as const, item })),
    ],
    [importTileEntries, shownItems],
  );
  const recent = useMemo(
    () => (selectedGroupId ? [] : recentlyRead(library, signedIn)),
    [library, selectedGroupId, signedIn],
  );
  const selectedItems = shownItems.filter((item) => selected.has(itemKey(item)));
  const abilities = batchAbilities(selectedItems, {
    shareLimitLifted: Boolean(localStorage.getItem(SHARE_LIMIT_KEY)),
    canShareAtAll,
  });
  const selectedGroup = groups.find((group) => group.groupId === selectedGroupId) ?? null;
  const showSpinner =
    waitingForReadings ||
    (shownItems.length === 0 &&
      importTileEntries.length === 0 &&
      (!loaded || (signedIn && !sync.syncedDone && sync.syncError === null)));

  // A library without a single book shows its add action in the middle of the shelf.
  const emptyLibrary =
    !showSpinner &&
    tiles.length === 0 &&
    !selectedGroupId &&
    !filter.searchValue.trim() &&
    filter.selectedType === "All Files";

  const toggle = (item: ShelfItem) =>
    setSelected((previous) => {
      const next = new Set(previous);
      const key = itemKey(item);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });

  const openItem = (item: ShelfItem) => {
    if (selecting) {
      toggle(item);
      return;
    }
    if (isGroup(item)) {
      groupStore.getState().setSelectedId(item.groupId);
      return;
    }
    if (conversionFailed(item)) return;
    if (isConverting(item)) {
      void message.info(t("reader_pdf_converting"));
      return;
    }
    actions.open(item).catch((error: unknown) => {
      if (error instanceof OpenBookError) logger.warn(error.code, { step: error.step, error: error.message });
      void message.error(t("library_download_fail"));
    });
  };

  // The import pipeline (readers of every format, the text converter) loads with the first import.
  const importPicked = async (files: File[], type: "select" | "text") =>
    (await import("@/store/import/importFiles")).importFiles(files, {
      importType: type,
      groupId: selectedGroupId || null,
      forceUpload: type === "text" && signedIn,
    });

  const saveText = async (file: File) => {
    const result = await importPicked([file], "text");
    const book = result.books[0] as LibraryBook | undefined;
    if (book)
      await actions.open({ ...book, uploadedAt: null, downloadedAt: book.downloadedAt ?? Date.now() });
  };

  const onBookAction = (book: LibraryBook, action: BookMenuAction) => {
    if (action === "upload") void actions.upload(book);
    else if (action === "rename") setDialog({ kind: "rename", book });
    else if (action === "move") setDialog({ kind: "groupSelect", books: [book] });
    else if (action === "share") shareEntry()?.([book]);
    else if (action === "pin" || action === "unpin") void actions.pin([book], action === "pin");
    else if (action === "cover") setDialog({ kind: "cover", book });
    else void actions.deleteBook(book);
  };

  const onGroupAction = (group: LibraryGroup, action: GroupMenuAction) => {
    if (action === "open") groupStore.getState().setSelectedId(group.groupId);
    else if (action === "rename") setDialog({ kind: "groupName", group });
    else if (action === "pin" || action === "unpin") void actions.pin([group], action === "pin");
    else void actions.deleteItems([group]);
  };

  const onBatch = (action: BatchAction) => {
    const books = selectedItems.filter((item): item is LibraryBook => !isGroup(item));
    if (action === "all") setSelected(() => new Set(shownItems.map(itemKey)));
    else if (action === "done") setSelection(null);
    else if (action === "move") setDialog({ kind: "groupSelect", books });
    else if (action === "cover" && books[0]) setDialog({ kind: "cover", book: books[0] });
    else if (action === "share") shareEntry()?.(books);
    else if (action === "pin" || action === "unpin") void actions.pin(selectedItems, action === "pin");
    else if (action === "delete") {
      void actions.deleteItems(selectedItems).then(() => setSelected(() => new Set()));
    }
  };

  const coverPorts = useMemo<CoverEditPorts>(
    () => ({
      query: async (book) => {
        const { httpClient, apiBase } = await import("@/services");
        const answer = await httpClient.post<{ data?: unknown }>(
          `${apiBase}/bookshelves/books/cover/recommendations/query`,
          { bookId: book.bookId, fileHash: book.hash, fileName: book.title, author: book.author },
          { silent: true },
        );
        return (answer.data ?? {}) as never;
      },
      uploadCrop: async (book, file) => {
        if (!book.bookId) throw new Error("Book not found");
        const answer = await localFacade.uploadCustomCover(book.bookId, file);
        const data = (answer.data ?? {}) as Record<string, unknown>;
        const nested = (data.data ?? {}) as Record<string, unknown>;
        const fields = ["url", "coverUrl", "coverImageUrl", "thumbnailUrl", "fileUrl"];
        const found = [...fields.map((name) => data[name]), ...fields.map((name) => nested[name])].find(
          (value): value is string => typeof value === "string" && value !== "",
        );
        return found ?? URL.createObjectURL(file);
      },
      select: async (book, candidate) => {
        if (!book.bookId) return;
        await localFacade.selectBookCover(
          book.bookId,
          candidate.source === "DEFAULT" ? "DEFAULT" : "RECOMMEND",
          candidate.source === "DEFAULT" ? undefined : candidate.candidateId,
        );
      },
      apply: async (book, url) => {
        const text = url.trim();
        const remote = isSafeCoverUrl(text) ? text : null;
        const next: LibraryBook = {
          ...book,
          remoteCoverImageUrl: remote ?? book.remoteCoverImageUrl ?? null,
          coverImageUrl: text,
        };
        await setBookRemoteCoverOf(next);
        await actions.deps.updateBook(next);
        actions.deps.patchOpenReader({
          hash: book.hash,
          bookId: book.bookId,
          sourceBookId: book.sourceBookId,
          coverImageUrl: text,
          remoteCoverImageUrl: next.remoteCoverImageUrl ?? null,
        });
        void message.success(t("library_cover_updated"));
      },
    }),
    [actions, message, t],
  );

  // Tiles reach the handlers of the page's last render: a tile drawn before a change of selection,
  // dialogs or actions acts with what is current, so an unchanged tile need not render again.
  const retryUpload = (book: LibraryBook) => void actions.upload(book);
  const handlers = useRef({ openItem, onBookAction, onGroupAction, retryUpload });
  useLayoutEffect(() => {
    handlers.current = { openItem, onBookAction, onGroupAction, retryUpload };
  });

  const renderTile = (tile: Tile, size: { width: number }): ReactNode => {
    if (tile.kind === "import") {
      return (
        <ImportTile
          entry={tile.entry}
          width={size.width}
          onDelete={() => {
            const state = importStore.getState();
            if (state.importingBooks.length <= 1) {
              state.abortController?.abort();
              state.reset();
            } else state.removeEntry(tile.entry.uid);
          }}
        />
      );
    }
    const item = tile.item;
    const key = itemKey(item);
    if (isGroup(item)) {
      return (
        <ShelfGroupTile
          group={item}
          width={size.width}
          hasToken={hasToken}
          selecting={selecting}
          selected={selected.has(key)}
          dark={isDarkMode}
          onOpen={() => handlers.current.openItem(item)}
          onAction={(action) => handlers.current.onGroupAction(item, action)}
        />
      );
    }
    return (
      <ShelfBookTile
        book={item}
        width={size.width}
        downloading={Boolean(
          downloading[item.sourceBookId ? `hash:${item.hash}` : `book:${item.bookId || item.hash}`],
        )}
        uploadProgress={uploads[bookKey(item)]}
        signedIn={signedIn}
        // The clock counts only for an upload not yet bound to the service's book.
        now={signedIn && item.uploadedAt && !item.bookId ? now : 0}
        hasToken={hasToken}
        canShare={canShareAtAll}
        selecting={selecting}
        selected={selected.has(key)}
        onOpen={() => handlers.current.openItem(item)}
        onRetryUpload={() => handlers.current.retryUpload(item)}
        onAction={(action) => handlers.current.onBookAction(item, action)}
      />
    );
  };

  const resetKey = [
    selectedGroupId,
    filter.searchValue,
    filter.selectedType,
    filter.selectedSort,
    filter.sortOrder,
  ].join("\u0000");

  return (
    <div className="library-page" ref={scrollRef} data-loaded={loaded ? "true" : "false"}>
      <LibraryHeader
        domestic={domestic}
        signedIn={signedIn}
        groupSelected={Boolean(selectedGroupId)}
        onFiles={(files) => void importPicked(files, "select")}
        onText={() => setDialog({ kind: "text" })}
        onGroup={() => setDialog({ kind: "groupName", group: null })}
        onFindBooks={() => {
          logAction(FIND_BOOKS_USAGE.open);
          navigate("/library/libraryFindBooks");
        }}
        onSelect={() => setSelection(selecting ? null : { groupId: selectedGroupId, keys: new Set() })}
      />
      {!selectedGroupId && <RecentStrip books={recent} onOpen={openItem} />}
      <div className="library-sticky">
        <FilterBar
          groupTitle={selectedGroup?.title ?? (selectedGroupId ? "" : null)}
          onAllBooks={() => groupStore.getState().setSelectedId("")}
        />
        {selecting && <BatchBar abilities={abilities} onAction={onBatch} />}
      </div>
      {showSpinner ? (
        <div className="library-spinner">
          <Spin />
        </div>
      ) : emptyLibrary ? (
        <Empty className="library-empty" description={false}>
          <Button type="primary" size="large" onClick={() => document.getElementById(FILE_INPUT_ID)?.click()}>
            {t("library_import_title")}
          </Button>
        </Empty>
      ) : (
        <ShelfGrid
          items={tiles}
          itemKey={tileKey}
          renderItem={renderTile}
          scrollRef={scrollRef}
          resetKey={resetKey}
          stickyOffset={56}
        />
      )}
      {dialog?.kind === "rename" && (
        <RenameDialog
          open
          initial={dialog.book.title}
          onClose={() => setDialog(null)}
          onSubmit={(title) => actions.rename(dialog.book, title)}
        />
      )}
      {dialog?.kind === "groupName" && (
        <GroupNameDialog
          open
          initial={dialog.group?.title ?? ""}
          otherNames={groupStore
            .getState()
            .getGroupNames({ withoutIds: dialog.group ? [dialog.group.groupId] : [] })}
          onClose={() => setDialog(null)}
          onSubmit={async (name) => {
            const ok = dialog.group
              ? await groupStore.getState().updateGroup({ groupId: dialog.group.groupId, name })
              : Boolean(await groupStore.getState().addGroup(name));
            void (ok
              ? message.success(t("common_submit_success"))
              : message.error(t("common_operation_failed")));
            if (ok) eventBus.dispatch("libraryPull").catch(() => undefined);
            return ok;
          }}
        />
      )}
      {dialog?.kind === "groupSelect" && (
        <GroupSelectDialog
          open
          groups={groups}
          initial={dialog.books[0]?.groupId ?? null}
          onCreate={() => setDialog({ kind: "groupName", group: null })}
          onClose={() => setDialog(null)}
          onSubmit={(groupId) => actions.moveToGroup(dialog.books, groupId)}
        />
      )}
      {dialog?.kind === "text" && <TextDialog open onClose={() => setDialog(null)} onSave={saveText} />}
      {dialog?.kind === "cover" && (
        <Suspense fallback={null}>
          <CoverEditDialog
            key={dialog.book.hash}
            book={dialog.book}
            ports={coverPorts}
            onClose={() => setDialog(null)}
          />
        </Suspense>
      )}
      <ShareHost />
    </div>
  );
}
