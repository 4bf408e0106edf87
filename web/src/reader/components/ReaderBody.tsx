// One book on the reader page: loads it (once per key), shows the loading spinner, the password
// dialog, the error view or the reading area, keeps its position saved, and closes it.
import { Spin } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import { registerShutdownHook } from "@/bridge";
import type { View } from "@/engine";
import { useWebLog } from "@/frame/weblog";
import { dispatchRouteLoading, navigate } from "@/frame/navigation/navigate";
import { logger } from "@/log";
import { eventBus } from "@/services";
import { PDF_PASSWORD_CANCELLED, pdfPasswords } from "../bookOpener";
import { restoreSourceReadingState } from "../derived";
import { READER_EVENTS } from "../events";
import { readerFacade } from "../facade";
import { errorMessageOf, errorViewKeyOf } from "../openErrors";
import { initViewStateOnce } from "../openBook";
import { createProgressSync } from "../position/progressSync";
import {
  createDebouncedSaver,
  positionShutdownHook,
  savePosition,
  type PositionSaveDeps,
} from "../position/saver";
import { readerSlots } from "../slots";
import { useDrawerStore } from "../stores/drawerStore";
import { useReaderStore } from "../stores/readerStore";
import { useSidebarStore } from "../stores/sidebarStore";
import { ErrorView } from "./ErrorView";
import { PasswordDialog, type PasswordRequest } from "./PasswordDialog";
import { ReaderGridCell } from "./ReaderGridCell";

// Books being closed. A book opened again while its close still runs must not take the book object
// the close is about to destroy (its pages would point at files already given back): it waits for
// the close and loads afresh.
const closingBooks = new Map<string, Promise<void>>();

function isLoaded(bookKey: string, forceReload: boolean): boolean {
  if (closingBooks.has(bookKey)) return false;
  const existing = useReaderStore.getState().getViewState(bookKey);
  const loaded = readerFacade().bookData.get(bookKey);
  return Boolean(
    existing && !existing.error && existing.key && loaded?.book && loaded.bookDoc && !forceReload,
  );
}

let passwordRequests = 0;

type BodyState = { status: "loading" } | { status: "open" } | { status: "error"; messageKey: string };

const positionDeps = (): PositionSaveDeps => ({
  isPrimary: (key) => useReaderStore.getState().getViewState(key)?.isPrimary ?? false,
  book: (key) => readerFacade().bookData.get(key),
  settings: () => readerFacade().settings.get(),
  syncProgress: (key) => eventBus.dispatch(READER_EVENTS.syncProgress, { bookKey: key }),
  saveConfig: (key, config, settings) => readerFacade().bookData.saveConfig(key, config, settings),
});

/** The page's closing of a book: stop read-aloud, close the view, save, forget. The book object
 * and its file go with it, so a later opening starts fresh and nothing of this one stays in memory. */
function closeBook(bookKey: string): Promise<void> {
  const closing = closeBookNow(bookKey).finally(() => {
    if (closingBooks.get(bookKey) === closing) closingBooks.delete(bookKey);
  });
  closingBooks.set(bookKey, closing);
  return closing;
}

async function closeBookNow(bookKey: string): Promise<void> {
  void eventBus.dispatch(READER_EVENTS.ttsStop, { bookKey });
  const store = useReaderStore.getState();
  const view = store.getView(bookKey);
  if (view) {
    view.book = null;
    view.close();
    view.remove();
  }
  try {
    await savePosition(bookKey, positionDeps());
  } finally {
    useReaderStore.getState().clearViewState(bookKey);
    readerSlots().forgetBookLanguage?.(bookKey);
    const facade = readerFacade();
    facade.bookData.get(bookKey)?.bookDoc?.destroy?.();
    facade.bookData.remove(bookKey);
    const settings = readerFacade().settings.get();
    if (settings)
      await readerFacade()
        .settings.save(settings)
        .catch(() => undefined);
    useSidebarStore.getState().setSideBarBookKey(null);
  }
}

export function ReaderBody({
  bookKey,
  forceReload,
  search,
}: {
  bookKey: string;
  forceReload: boolean;
  search: string;
}) {
  // A book whose view state and book object are still here shows at once.
  const [state, setState] = useState<BodyState>(() =>
    isLoaded(bookKey, forceReload) ? { status: "open" } : { status: "loading" },
  );
  const [password, setPassword] = useState<PasswordRequest | null>(null);
  const { logActionDynamic } = useWebLog();
  const recordUsage = useCallback(
    (event: { id: string } & Record<string, unknown>) => logActionDynamic(event),
    [logActionDynamic],
  );
  const data = state.status === "open" ? readerFacade().bookData.get(bookKey) : null;
  const reported = useRef(false);
  const closing = useRef<Promise<void> | null>(null);
  const close = useCallback(() => (closing.current ??= closeBook(bookKey)), [bookKey]);

  // The page's position machinery: the progress queue, the debounced save and its listeners.
  useEffect(() => {
    closing.current = null;
    const facade = readerFacade();
    const sync = createProgressSync({
      runLibraryCommand: (account, command) => facade.runLibraryCommand(account, command),
      currentAccount: () => facade.currentAccount(),
      book: (key) => facade.bookData.get(key),
      setConfig: (key, patch) => facade.bookData.setConfig(key, patch),
      showError: (content) =>
        void eventBus.dispatch(READER_EVENTS.globalMessage, { msgType: "error", content }),
    });
    const saver = createDebouncedSaver((key) => savePosition(key, positionDeps()));
    const onSync = (event: CustomEvent<{ bookKey?: string }>) =>
      event.detail?.bookKey === bookKey ? sync.sync(bookKey) : undefined;
    const onProgress = (event: CustomEvent<{ bookKey?: string }>) => {
      if (event.detail?.bookKey === bookKey) saver.schedule(bookKey);
    };
    eventBus.on(READER_EVENTS.syncProgress, onSync);
    eventBus.on(READER_EVENTS.progressChange, onProgress);
    const removeHook = registerShutdownHook(
      positionShutdownHook({
        cancelPending: () => saver.cancel(),
        savePosition: () => savePosition(bookKey, positionDeps()),
        progressIdle: () => sync.idle(),
        saveSettings: async () => {
          const settings = facade.settings.get();
          if (settings) await facade.settings.save(settings);
        },
      }),
    );
    return () => {
      removeHook();
      eventBus.off(READER_EVENTS.progressChange, onProgress);
      saver.cancel();
      // The page going closes the book, which saves the position through "sync-book-progress":
      // this queue keeps hearing it until the close is done.
      void close().finally(() => {
        eventBus.off(READER_EVENTS.syncProgress, onSync);
        void sync.idle().finally(() => sync.dispose());
      });
    };
  }, [bookKey, close]);

  // Loading the book.
  useEffect(() => {
    let disposed = false;
    readerSlots().loadVoiceLists?.();
    useDrawerStore.getState().closeDrawer();
    useSidebarStore.getState().setSideBarVisible(null);
    useReaderStore.getState().setBookKey(bookKey);
    useSidebarStore.getState().setSideBarBookKey(bookKey);
    const facade = readerFacade();
    if (isLoaded(bookKey, forceReload)) return;
    const onPdfPassword = (reason: 1 | 2) =>
      new Promise<string | null>((resolve) =>
        setPassword({
          id: ++passwordRequests,
          reason,
          resolve: (value) => {
            setPassword(null);
            resolve(value);
          },
        }),
      );
    // A close of this book still running goes first (its failure is its own).
    void (closingBooks.get(bookKey) ?? Promise.resolve())
      .catch(() => undefined)
      .then(() => {
        if (disposed) return;
        useReaderStore.getState().clearViewState(bookKey);
        return initViewStateOnce({ key: bookKey, isPrimary: true, forceReload: true, onPdfPassword });
      })
      .then(
        () => !disposed && setState({ status: "open" }),
        (error: unknown) => {
          if (disposed) return;
          const message = errorMessageOf(error);
          if (message === PDF_PASSWORD_CANCELLED) {
            dispatchRouteLoading("/library");
            navigate("/library");
            return;
          }
          const record = facade.library.get().find((b) => b.hash === bookKey || b.bookId === bookKey);
          if (record?.sourceBookId) void restoreSourceReadingState(record);
          logger.error("reader.book.load_failed", { error: message });
          setState({ status: "error", messageKey: errorViewKeyOf(message) });
        },
      );
    return () => {
      disposed = true;
    };
  }, [bookKey, forceReload]);

  // Reading time and shortcuts while the book is open; the book's usage record once.
  useEffect(() => {
    if (state.status !== "open") return;
    const slots = readerSlots();
    const stopTracker = slots.startReadingTimeTracker?.(bookKey);
    const stopShortcuts = slots.startShortcuts?.(bookKey);
    const stopParsing = slots.startPdfParsing?.(bookKey);
    const book = readerFacade().bookData.get(bookKey)?.book;
    if (book && !reported.current) {
      reported.current = true;
      recordUsage({
        id: "show_reader_bookInfo",
        action: "show",
        book: book.title,
        author: book.author,
        file: book.format,
        lang: slots.bookLanguage?.(bookKey) ?? "unknow",
        progress: readerFacade().bookData.get(bookKey)?.config?.fraction,
      });
    }
    return () => {
      stopTracker?.();
      stopShortcuts?.();
      stopParsing?.();
    };
  }, [state.status, bookKey, recordUsage]);

  // The window going away closes the book (the page going does so with the position machinery).
  useEffect(() => {
    const onUnload = () => void close();
    window.addEventListener("beforeunload", onUnload);
    return () => window.removeEventListener("beforeunload", onUnload);
  }, [close]);

  // The page going: the view closes with its viewer; the password is forgotten.
  useEffect(() => () => pdfPasswords.delete(bookKey), [bookKey]);

  const back = useCallback(() => {
    void close().finally(() => {
      dispatchRouteLoading("/library");
      navigate("/library");
    });
  }, [close]);

  const leaveError = useCallback(() => {
    useReaderStore.getState().clearViewState(bookKey);
    readerSlots().forgetBookLanguage?.(bookKey);
    useSidebarStore.getState().setSideBarVisible(null);
    useDrawerStore.getState().closeDrawer();
    dispatchRouteLoading("/library");
    navigate("/library");
  }, [bookKey]);

  const onFailed = useCallback((messageKey: string) => setState({ status: "error", messageKey }), []);
  const onOpened = useCallback((_view: View) => undefined, []);

  return (
    <div className="reader-body">
      {password ? <PasswordDialog key={password.id} request={password} /> : null}
      {state.status === "loading" ? <Spin className="reader-spinner" size="large" /> : null}
      {state.status === "error" ? <ErrorView messageKey={state.messageKey} onBack={leaveError} /> : null}
      {state.status === "open" && data?.book && data.bookDoc ? (
        <ReaderGridCell
          bookKey={bookKey}
          book={data.book}
          bookDoc={data.bookDoc}
          search={search}
          onBack={back}
          onFailed={onFailed}
          onOpened={onOpened}
          recordUsage={recordUsage}
        />
      ) : null}
    </div>
  );
}
