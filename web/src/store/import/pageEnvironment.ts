// The import environment of the running page: the current profile's app service, the shared
// library store, the local facade, the transfer queue and the page's toasts and events. The frame
// gives the texts (translation and brand) when it mounts.
import { eventBus } from "@/services";
import { configureTextBookConverter, getAppService, type WebAppService } from "../appService";
import { localFacade } from "../facade";
import type { LibraryEntry } from "../library";
import { libraryStore, settingsStore } from "../libraryStores";
import { enqueueTransfer, waitForTransfer } from "../transfers";
import { downloadFile } from "../transferHttp";
import { getRecord, subscribeChanges } from "../database";
import type { BookRecord, TaskRecord } from "../types";
import { setImportEnvironment, type ImportEnvironment, type ImportService } from "./environment";
import { subscribeProjection } from "../projection";
import { followConversions } from "./conversions";
import { followUpload } from "./uploadWait";

export const SAMPLE_BOOK_PATH = "/static/file/default/ebook/";

export interface PageTexts {
  t(key: string, params?: Record<string, unknown>): string;
  brandFilter(text: string): string;
  interfaceLanguage(): string;
}

const asWebService = (service: ImportService) => service as unknown as WebAppService;

export function pageImportEnvironment(texts: PageTexts): ImportEnvironment {
  return {
    getAppService: () => getAppService().catch(() => null),
    getLibrary: () => libraryStore.getState().library,
    setLibrary: (books) => libraryStore.getState().setLibrary(books as LibraryEntry[]),
    loadLibrary: async (service) => {
      const shown = libraryStore.getState().library;
      if (shown.length > 0) return shown;
      const stored = await asWebService(service).loadLibraryBooks();
      if (libraryStore.getState().library.length === 0) libraryStore.getState().setLibrary(stored);
      return stored;
    },
    saveLibraryBooks: (service, books) => asWebService(service).saveLibraryBooks(books),
    addBooksMetadata: async (books) => {
      await localFacade.addBooksMetadata(books as BookRecord[]);
    },
    uploadBook: async (service, book, onProgress) => {
      const database = service.database;
      const taskId = await enqueueTransfer(database, book, "file.upload");
      const done = waitForTransfer(database, taskId, ({ progress, total }) => {
        if (total > 0) onProgress(Math.round((progress / total) * 100));
      });
      done.catch(() => undefined);
      await followUpload({
        done,
        state: async () => (await getRecord<TaskRecord>(database, "tasks", taskId))?.status ?? "gone",
        subscribe: (changed) => subscribeChanges((name) => name === database && changed()),
      });
    },
    autoUpload: async (service) => {
      const settings = settingsStore.getState().settings;
      if (typeof settings.autoUpload === "boolean") return settings.autoUpload;
      return (await asWebService(service).loadSettings()).autoUpload !== false;
    },
    downloadBook: async (url, name) => {
      const blob = await downloadFile(url);
      return new File([blob], name, { type: blob.type });
    },
    samplePath: SAMPLE_BOOK_PATH,
    notify: (kind, text) => {
      eventBus
        .dispatch("globalMessage", { msgType: kind, content: text })
        .catch((e: unknown) => console.error(e));
    },
    t: texts.t,
    brandFilter: texts.brandFilter,
    interfaceLanguage: texts.interfaceLanguage,
    emit: (name) => {
      eventBus.dispatch(name).catch((e: unknown) => console.error(e));
    },
  };
}

/**
 * Sets the page's import environment, lets downloaded text books convert with our converter and
 * has every published library list move the books waiting for the service's conversion on.
 */
export function installPageImport(texts: PageTexts): () => void {
  setImportEnvironment(pageImportEnvironment(texts));
  const unsubscribe = subscribeProjection(followConversions);
  configureTextBookConverter(async (text, fileName) => {
    // The converter (with its encoding and language detection) loads with the first text book,
    // not with the page.
    const { TxtToEpubConverter } = await import("./txtToEpub");
    const result = await new TxtToEpubConverter().convert({ file: new File([text], fileName) });
    return result.file;
  });
  return () => {
    unsubscribe();
    setImportEnvironment(null);
    configureTextBookConverter(null);
  };
}
