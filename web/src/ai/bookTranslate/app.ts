// Full-book translation bound to the running application: the book's configuration in its
// reading config and the global default in the local cache, the view's visible section, the
// device-wide translation records, the service calls and the page bus.
import { create } from "zustand";
import type { View } from "@/engine";
import { getLocalCacheItem, setLocalCacheItems } from "@/frame/localCache";
import { i18n } from "@/frame/i18n";
import { eventBus, fetchBookBrief } from "@/services";
import { interfaceLanguage } from "@/services/language";
import {
  currentDatabaseName,
  enqueueTransfer,
  getAppService,
  localFacade,
  waitForTransfer,
  type JsonObject,
} from "@/store";
import { READER_EVENTS } from "@/reader/events";
import { readerFacade } from "@/reader/facade";
import type { BookTranslationTarget } from "@/reader/notes/translationMarks";
import { readerSlots } from "@/reader/slots";
import { useReaderStore } from "@/reader/stores/readerStore";
import { translateBookParagraphs } from "./api";
import {
  GLOBAL_CONFIG_KEY,
  effectiveConfig,
  globalPart,
  savedConfig,
  targetOfConfig,
  type BookTranslateConfig,
} from "./config";
import { BookTranslationController, type TranslatedBook, type VisibleSection } from "./controller";
import { wrapSections, type SectionInjection } from "./sectionInjection";
import { ensureOnService } from "./upload";

export const BOOK_CONFIG_FIELD = "fullBookTranslateConfigs";
export const TRANSLATION_EVENTS = Object.freeze({
  runNow: "full-book-translate-run-now",
  uploadRequest: "full-book-translate-upload-request",
  sectionUpdated: "book-translation-section-updated",
});
const UPLOAD_MESSAGE_KEY = "full-book-translate-upload";

/** Bumped on every configuration change, so that the header's switch shows the current state. */
export const useTranslationState = create<{ version: number; dialogFor: string | null }>(() => ({
  version: 0,
  dialogFor: null,
}));

const uiLanguage = () => (interfaceLanguage() ?? "en").split("-")[0]!.toLowerCase();

// The translation records live in the device-wide database (every service keeps them there).
const translations = () => getAppService();

export function configOf(bookKey: string): BookTranslateConfig {
  const stored = readerFacade().bookData.get(bookKey)?.config?.[BOOK_CONFIG_FIELD];
  return effectiveConfig(stored, getLocalCacheItem(GLOBAL_CONFIG_KEY), uiLanguage(), Date.now());
}

export async function saveConfigOf(bookKey: string, patch: Partial<BookTranslateConfig>, global = false) {
  const facade = readerFacade();
  const next = savedConfig({ ...configOf(bookKey), ...patch }, Date.now());
  facade.bookData.setConfig(bookKey, { [BOOK_CONFIG_FIELD]: next as unknown as JsonObject });
  if (global) setLocalCacheItems({ [GLOBAL_CONFIG_KEY]: globalPart(next) });
  useTranslationState.setState((state) => ({ version: state.version + 1 }));
  const config = facade.bookData.get(bookKey)?.config;
  const settings = facade.settings.get();
  if (config && settings) await facade.bookData.saveConfig(bookKey, config, settings);
}

/** The book's current target language and its own language (the configured source, else the detected one). */
export function translationTargetOf(bookKey: string): BookTranslationTarget | null {
  if (!readerFacade().bookData.get(bookKey)) return null;
  return targetOfConfig(configOf(bookKey), readerSlots().bookLanguage?.(bookKey));
}

/** Whether a book can be translated: reflowable books only. */
export function translatable(bookKey: string): boolean {
  const format = String(readerFacade().bookData.get(bookKey)?.book?.format ?? "").toUpperCase();
  const bookDoc = readerFacade().bookData.get(bookKey)?.bookDoc as {
    isPDF?: boolean;
    rendition?: { layout?: string };
  } | null;
  return format !== "PDF" && !bookDoc?.isPDF && bookDoc?.rendition?.layout !== "pre-paginated";
}

export function bookOf(bookKey: string): TranslatedBook | null {
  const book = readerFacade().bookData.get(bookKey)?.book;
  if (!book) return null;
  return {
    hash: book.hash,
    bookId: book.bookId ?? "",
    format: String(book.format ?? ""),
    title: book.title ?? "",
    sourceBookId: book.sourceBookId,
    sourceFileType: book.sourceFileType as string | undefined,
  };
}

function visibleSection(bookKey: string): VisibleSection | null {
  const view = useReaderStore.getState().viewStates[bookKey]?.view;
  const range = view?.lastLocation?.range;
  const doc = range?.startContainer.ownerDocument;
  if (!view || !range || !doc) return null;
  const index = view.renderer?.getContents().find((content) => content.doc === doc)?.index;
  if (index === undefined) return null;
  return { doc, index, range, cfiOf: (r) => view.getCFI(index, r) };
}

const message = (msgType: string, content: string, extra: Record<string, unknown> = {}) =>
  void eventBus.dispatch(READER_EVENTS.globalMessage, { msgType, content, ...extra }).catch(() => undefined);

export async function putOnService(bookKey: string, lost = false): Promise<boolean> {
  const book = bookOf(bookKey);
  const entry = readerFacade().bookData.get(bookKey)?.book;
  if (!book || !entry) return false;
  return ensureOnService(
    {
      hash: book.hash,
      bookId: book.bookId,
      title: book.title,
      author: entry.author,
      groupId: entry.groupId ?? undefined,
    },
    {
      config: () => configOf(bookKey),
      saveConfig: (patch) => saveConfigOf(bookKey, patch),
      hasRecord: async () => (await (await translations()).getBookTranslation(book.hash)) !== null,
      // Whatever the answer's code, a listed book whose file is kept counts as on the service.
      serviceHasFile: async (bookId) => {
        const brief = await fetchBookBrief(bookId);
        return brief.data !== null && !brief.data.deletedFile;
      },
      addBooksMetadata: (books) => localFacade.addBooksMetadata(books as never),
      enqueueUpload: () => enqueueTransfer(currentDatabaseName(), entry as never, "file.upload"),
      waitForTransfer: (taskId, onProgress) =>
        waitForTransfer(currentDatabaseName(), taskId, onProgress as never),
      showProgress: (percent) =>
        message("open", i18n.t("full_book_translate_uploading_progress", { percent }), {
          key: UPLOAD_MESSAGE_KEY,
          duration: 0,
        }),
      hideProgress: () => message("destroy", "", { key: UPLOAD_MESSAGE_KEY }),
      showError: (text) => message("error", text || i18n.t("full_book_translate_open_failed")),
    },
    lost,
  );
}

/** Reopens the book in the view, so that its sections load again with (or without) translations. */
const refreshInjection = (bookKey: string) =>
  eventBus
    .dispatch(READER_EVENTS.injectionRefresh, { bookKey })
    .catch((error: unknown) => console.error(error));

export const controller = new BookTranslationController({
  config: configOf,
  book: bookOf,
  detectedLanguage: (bookKey) => readerSlots().bookLanguage?.(bookKey),
  visible: visibleSection,
  documents: (bookKey) =>
    (useReaderStore.getState().viewStates[bookKey]?.view?.renderer?.getContents() ?? []).map((c) => c.doc),
  readRecord: async (hash) => (await translations()).getBookTranslation(hash),
  createRecord: async (book) => {
    await (
      await translations()
    ).addBookTranslation(book.hash, {
      bookId: book.sourceBookId || book.bookId,
      format: book.format,
      title: book.title,
      createTime: Date.now(),
    });
  },
  storeEntries: async (hash, entries, language) => {
    await (await translations()).addBookTranslationEntries(hash, entries, language);
  },
  send: (request) => translateBookParagraphs(request),
  // The service lacks the book (its copy went): it is uploaded again.
  reupload: (bookKey) => putOnService(bookKey, true),
  refresh: (bookKey) => refreshInjection(bookKey),
  sectionUpdated: (hash, sectionIndex) =>
    void eventBus.dispatch(TRANSLATION_EVENTS.sectionUpdated, { hash, sectionIndex }).catch(() => undefined),
  retryLabel: () => i18n.t("book_translate_paragraph_retry"),
  setTimer: (run, ms) => {
    const timer = setTimeout(run, ms);
    return () => clearTimeout(timer);
  },
});

const injections = new Map<string, { hash: string; injection: SectionInjection }>();

/**
 * Hands the view's book to the section injection (at opening and after every reopen): while the
 * translation is on and its target differs from the source, every section loads with its stored
 * translations; otherwise the sections load as they are.
 */
export function attachTranslation(bookKey: string, view: View): void {
  injections.get(bookKey)?.injection.unwrap();
  injections.delete(bookKey);
  const config = configOf(bookKey);
  const book = bookOf(bookKey);
  const bookDoc = view.book;
  if (!config.translateEnabled || !book || !bookDoc || !translatable(bookKey)) return;
  const source = config.sourceLanguage || readerSlots().bookLanguage?.(bookKey) || "";
  const language = config.targetLanguage;
  if (source === language) return;
  const injection = wrapSections(bookDoc, {
    language,
    translations: async () => {
      const record = await (await translations()).getBookTranslation(book.hash);
      const found = new Map<string, string>();
      for (const [cfi, entry] of Object.entries(record?.translations ?? {})) {
        const html = entry?.translation?.[language];
        if (typeof html === "string" && html) found.set(cfi, html);
      }
      return found;
    },
    cfiOf: (index, range) => view.getCFI(index, range),
  });
  injections.set(bookKey, { hash: book.hash, injection });
}

/** A section's stored translations changed: its injected content is made again at its next load. */
export function sectionTranslationsChanged(hash: string, sectionIndex: number): void {
  for (const entry of injections.values()) if (entry.hash === hash) entry.injection.forget(sectionIndex);
}

/** Confirming the dialog: saved for the book and as the default, the book put on the service, run. */
export async function switchOn(bookKey: string, choice: Partial<BookTranslateConfig>): Promise<void> {
  await saveConfigOf(bookKey, { ...choice, readMode: "originalOnly", translateEnabled: true }, true);
  if (!(await putOnService(bookKey))) return;
  await refreshInjection(bookKey);
  await controller.relocated(bookKey);
  await controller.runNow(bookKey);
}

/** An upload asked for on the bus: once the book is on the service, the view reopens and a run starts. */
export async function uploadRequested(bookKey: string): Promise<void> {
  if (!(await putOnService(bookKey)) || !configOf(bookKey).translateEnabled) return;
  await refreshInjection(bookKey);
  await controller.relocated(bookKey);
  await controller.runNow(bookKey);
}

export async function switchOff(bookKey: string): Promise<void> {
  await saveConfigOf(bookKey, { translateEnabled: false });
  controller.switchedOff(bookKey);
  await refreshInjection(bookKey);
}
