// The text version's flows bound to the running application: the service's conversion calls, the
// library and book data of the reader, the transfer queue for a guest's upload, the import
// pipeline for the converted EPUB and the page bus for what the user sees.
import { Modal } from "antd";
import { createElement, type ReactNode } from "react";
import { i18n } from "@/frame/i18n";
import { openReader } from "@/frame/navigation/navigate";
import { logger } from "@/log";
import { apiBase, eventBus, fetchBookBrief, httpClient, type Envelope } from "@/services";
import {
  bookFilePath,
  currentDatabaseName,
  enqueueTransfer,
  getAppService,
  localFacade,
  waitForTransfer,
  type JsonObject,
} from "@/store";
import { importBook } from "@/store/import/importBook";
import { importEnvironment } from "@/store/import/environment";
import type { BookRecord } from "@/store/types";
import { addPendingNotice, markNoticeShown, takePendingNotice } from "@/app/library/actions/pdfNotices";
import type { LibraryBook } from "@/store/shelf";
import { READER_EVENTS } from "../events";
import { readerFacade, type ReaderLibraryEntry } from "../facade";
import { useReaderStore } from "../stores/readerStore";
import type { ConversionBook, ConversionDeps } from "./flows";
import type { ConversionStatus } from "./rules";
import { installConversionDeps, type SwitchUi } from "./TextSwitch";

const FAILURE_NOTICE = "pdf2epub-failure";

const sameRecord = (a: ConversionBook, b: ConversionBook) =>
  a.hash === b.hash && !!a.sourceBookId === !!b.sourceBookId;

const message = (msgType: string, content: string, extra: Record<string, unknown> = {}) =>
  void eventBus.dispatch(READER_EVENTS.globalMessage, { msgType, content, ...extra }).catch(() => undefined);

/** The failure's title with the retry button; a click closes the notice and starts again. */
function withRetry(text: string, retry: () => void, close: () => void): ReactNode {
  return createElement(
    "span",
    null,
    `${text} `,
    createElement(
      "a",
      {
        role: "button",
        "data-testid": "pdf-convert-retry",
        onClick: () => {
          close();
          retry();
        },
      },
      i18n.t("common_retry"),
    ),
  );
}

export function applicationConversionDeps(bookKey: string, ui: SwitchUi = {}): ConversionDeps | null {
  const facade = readerFacade();
  const data = () => facade.bookData.get(bookKey);
  if (!data()?.book) return null;
  const t = (key: string, params?: Record<string, unknown>) => i18n.t(key, params);
  const current = (): ConversionBook => {
    const book = data()?.book as ConversionBook;
    return facade.library.get().find((entry) => sameRecord(entry as ConversionBook, book)) ?? book;
  };
  return {
    isGuest: () => facade.currentAccount() === null,
    bookKey: () => bookKey,
    book: current,
    pageCount: () => useReaderStore.getState().viewStates[bookKey]?.view?.book?.sections?.length,
    bookFraction: () => data()?.book?.fraction,
    library: () => facade.library.get() as ConversionBook[],
    reloadLibrary: async () => {
      const books = await (await facade.appService()).loadLibraryBooks();
      facade.library.set(books);
      return books as ConversionBook[];
    },
    saveBooks: async (books) => {
      const library = facade.library.get();
      const rest = library.filter(
        (entry) => !books.some((book) => sameRecord(book, entry as ConversionBook)),
      );
      const next = [...(books as ReaderLibraryEntry[]), ...rest];
      facade.library.set(next);
      await (await facade.appService()).saveLibraryBooks(next);
    },
    config: () => data()?.config ?? {},
    saveConfig: async (patch) => {
      facade.bookData.setConfig(bookKey, patch as JsonObject);
      const config = data()?.config;
      const settings = facade.settings.get();
      if (config && settings) await facade.bookData.saveConfig(bookKey, config, settings);
    },
    fetchStatus: async (bookId) => {
      const answer = await httpClient.get<Envelope<ConversionStatus>>(
        `${apiBase}/bookshelves/books/toepub/${encodeURIComponent(bookId)}`,
        { silent: true },
      );
      if (Number(answer.code) !== 0 || !answer.data) throw new Error("No conversion status");
      return answer.data;
    },
    startConversion: async (bookId) => {
      const answer = await httpClient.post<Envelope>(
        `${apiBase}/bookshelves/books/toepub`,
        { bookId },
        {
          silent: true,
        },
      );
      return { code: Number(answer.code) };
    },
    briefInfo: fetchBookBrief,
    addBooksMetadata: (books) => localFacade.addBooksMetadata(books),
    enqueueUpload: (book) => enqueueTransfer(currentDatabaseName(), book as never, "file.upload"),
    waitForTransfer: (taskId, onProgress) =>
      waitForTransfer(currentDatabaseName(), taskId, onProgress as never),
    importEpub: async (url, options) => {
      const env = importEnvironment();
      const service = await env.getAppService();
      if (!service) throw new Error("No app service");
      const record = await importBook(env, service, url, {
        books: env.getLibrary(),
        options: options as never,
      });
      return record as ConversionBook | null;
    },
    bookSources: async (bookId) => {
      const answer = await httpClient.get<Envelope<JsonObject>>(
        `${apiBase}/bookshelves/books/${encodeURIComponent(bookId)}`,
        { silent: true },
      );
      const detail = answer.data ?? {};
      return [detail.sourceUrl, detail.originalPdfUrl, detail.bookFile, detail.url].filter(
        (value): value is string => typeof value === "string" && value !== "",
      );
    },
    readLocalFile: async (book) => {
      const service = await getAppService();
      const path = bookFilePath(book as BookRecord);
      if (!(await service.fs.exists(path, "Books"))) return null;
      const content = await service.fs.readFile(path, "Books", "binary");
      return new Uint8Array(content.slice(0, 5));
    },
    deleteLocalFile: async (book) => {
      const service = await getAppService();
      await service.fs.removeFile(bookFilePath(book as BookRecord), "Books");
    },
    downloadFile: async (book, url) => {
      const service = await getAppService();
      await service.downloadBook({ ...(book as BookRecord), url } as BookRecord);
    },
    addPendingNotice: (book) => addPendingNotice(book as LibraryBook),
    takePendingNotice: (book) => takePendingNotice(book as LibraryBook),
    markShown: (book) => markNoticeShown(book as LibraryBook),
    publish: ({ percent, text, params }) => {
      const shown = text ? t(text, params) : "";
      void eventBus.dispatch("transformPercentChange", { percent, text: shown }).catch(() => undefined);
      void eventBus
        .dispatch(READER_EVENTS.transformStatus, { bookKey, type: "pdf", percent, text: shown })
        .catch(() => undefined);
    },
    warn: (key, params) => message("warning", t(key, params)),
    error: (key) => message("error", t(key)),
    showFailureNotice: (retry) => {
      const title = t("reader_pdf_convert_failed_title");
      if (!retry || !ui.message) {
        message("error", title, { key: FAILURE_NOTICE, duration: 0 });
        return;
      }
      const toasts = ui.message;
      void toasts.open({
        type: "error",
        key: FAILURE_NOTICE,
        duration: 0,
        content: withRetry(title, retry, () => toasts.destroy(FAILURE_NOTICE)),
      });
    },
    closeFailureNotice: () => message("destroy", "", { key: FAILURE_NOTICE }),
    showLasting: (key) => {
      message("loading", t(key), { key: `${bookKey}-lasting`, duration: 0 });
      return () => message("destroy", "", { key: `${bookKey}-lasting` });
    },
    askCompleted: () =>
      new Promise<boolean>((resolve) => {
        (ui.modal ?? Modal).confirm({
          title: t("reader_pdf_convert_completed"),
          content: t("reader_pdf_convert_completed_hint"),
          okText: t("common_view_now"),
          cancelText: t("common_later"),
          onOk: () => resolve(true),
          onCancel: () => resolve(false),
        });
      }),
    showBadge: () => undefined,
    usage: (event) => logger.info("usage", event),
    log: (message, error) => logger.warn("reader.conversion", { message, error: String(error) }),
    saveProgress: (command) => facade.runLibraryCommand(facade.currentAccount(), command),
    stopSpeech: (key) =>
      void eventBus.dispatch(READER_EVENTS.ttsStop, { bookKey: key }).catch(() => undefined),
    closeView: (key) => {
      const store = useReaderStore.getState();
      store.getView(key)?.close?.();
      store.setView(key, null);
      store.clearViewState(key);
    },
    openReader: (key, query) => openReader(key, query),
    now: () => facade.serviceNow(),
  };
}

installConversionDeps(applicationConversionDeps);
