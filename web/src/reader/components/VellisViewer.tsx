// The book's view: creates `vellis-view` in the content box, opens the book, configures the
// renderer, restores the position and then follows it. Opening failures become the error view,
// except the harmless "width" layout errors, which leave the book open.
import { useEffect, useLayoutEffect, useRef } from "react";
import { openUrl } from "@/bridge";
import type { Annotation, Book, Location, View } from "@/engine";
import { CFI, SEARCH_PREFIX } from "@/engine";
import { logger } from "@/log";
import { eventBus, reportBusinessException } from "@/services";
import { documentJumpOf, type DocumentJump } from "../address";
import { readerFacade, type ReaderLibraryEntry } from "../facade";
import {
  OPEN_BOOK_FAILED,
  SECTION_UNAVAILABLE_MESSAGE,
  errorMessageOf,
  isWidthLayoutError,
} from "../openErrors";
import { restoreSourceReadingState } from "../derived";
import { restorePosition } from "../position/restore";
import { isSavedMove } from "../position/saver";
import { applyRendererSettings, bookDirection, type ViewSettings } from "../settings/effective";
import { readerSlots } from "../slots";
import { fractionOfLocation, useReaderStore, type PageInfo } from "../stores/readerStore";
import { READER_EVENTS } from "../events";

export const JUMP_DELAY_MS = 2000;
const SVG_REFIT_DEBOUNCE_MS = 100;
const JUMP_NOTE = { type: "annotation", style: "underline", color: "#C9AA76", note: null } as const;

export interface VellisViewerProps {
  bookKey: string;
  book: ReaderLibraryEntry;
  bookDoc: Book;
  container: HTMLElement;
  /** The address query at opening (for the document-load jump). */
  search: string;
  onOpened: (view: View) => void;
  onFailed: (messageKey: string) => void;
  onRelocated?: (reason: string | undefined) => void;
  onZoom?: () => void;
}

const isPdf = (book: ReaderLibraryEntry) => String(book.format).toUpperCase() === "PDF";

type Paged = { atStart?: boolean; atEnd?: boolean; page?: number; pages?: number };

/** The page within the section, from the paginator's page counter (it keeps a blank page each side). */
export function pageInfoOf(view: View, location: Location): PageInfo {
  const renderer = view.renderer as unknown as Paged | null;
  if (typeof renderer?.page === "number" && typeof renderer.pages === "number" && renderer.pages > 2) {
    const total = renderer.pages - 2;
    const current = Math.min(total - 1, Math.max(0, renderer.page - 1));
    return { current, next: Math.min(total - 1, current + 1), total };
  }
  return location.location ?? { current: location.section.current, total: location.section.total };
}

export function configureRenderer(view: View, viewSettings: ViewSettings): void {
  if (!view.renderer) return;
  if (view.book)
    view.book.dir = ((): string => {
      const dir = bookDirection(viewSettings.writingMode);
      return dir === "auto" ? (view.book?.dir ?? "auto") : dir;
    })();
  applyRendererSettings(view.renderer as never, viewSettings, { fixedLayout: view.isFixedLayout });
}

function fitSvgImages(doc: Document): void {
  for (const svg of doc.querySelectorAll("svg")) {
    svg.style.maxWidth = "100%";
    svg.style.height = "auto";
    svg.setAttribute("preserveAspectRatio", "xMidYMid meet");
  }
}

function isVerticalDocument(doc: Document): boolean {
  const body = doc.body;
  if (!body) return false;
  const mode = doc.defaultView?.getComputedStyle(body).writingMode ?? "";
  return mode.startsWith("vertical") || mode.startsWith("tb");
}

/** Goes to a CFI and underlines it there; false when it does not resolve in the book. */
export async function goToUnderlined(view: View, cfi: string): Promise<boolean> {
  const parsed = CFI.parse(cfi);
  if (!parsed) return false;
  // The mark is built from the parsed CFI, never from the given text itself.
  const normalized = CFI.toString(parsed);
  const resolved = await view.goTo(normalized);
  if (!resolved) {
    logger.warn("reader.jump.unresolved", { kind: "cfi" });
    return false;
  }
  await view.addAnnotation({ ...JUMP_NOTE, value: SEARCH_PREFIX + normalized });
  return true;
}

/** Goes to an address CFI after the first layout settled and marks it; an unresolved one is dropped. */
async function jumpToCFI(view: View, cfi: string, isLive: () => boolean): Promise<void> {
  await new Promise((resolve) => setTimeout(resolve, JUMP_DELAY_MS));
  if (!isLive()) return;
  await goToUnderlined(view, cfi);
}

export function VellisViewer(props: VellisViewerProps) {
  const latest = useRef(props);
  useLayoutEffect(() => {
    latest.current = props;
  });
  const { bookKey, bookDoc, container } = props;

  useEffect(() => {
    let disposed = false;
    let restored = false;
    let shown = false;
    let view: View | null = null;
    let jump: DocumentJump | null = documentJumpOf(
      new URLSearchParams(latest.current.search),
      (event, detail) => logger.warn(event, detail),
    );
    const prepared = new WeakSet<Document>();
    const operationId = crypto.randomUUID();
    const started = performance.now();
    const elapsedMs = () => Math.round(performance.now() - started);
    const store = useReaderStore.getState;
    const slots = readerSlots();
    const book = latest.current.book;
    const isLive = () => !disposed && view !== null && view.isConnected;

    const onDocumentLoad = (event: Event) => {
      const { doc, index } = (event as CustomEvent<{ doc: Document; index: number }>).detail;
      shown = true;
      if (jump && view) {
        const pending = jump;
        jump = null;
        const target = view;
        if (pending.kind === "cfi") void jumpToCFI(target, pending.cfi, isLive);
        else
          void Promise.resolve(slots.jumpToSourceReference?.(target, pending)).catch((error: unknown) =>
            logger.warn("reader.jump.failed", { kind: "source", error: errorMessageOf(error) }),
          );
      }
      if (prepared.has(doc)) return;
      prepared.add(doc);
      fitSvgImages(doc);
      const settings = store().getViewSettings(bookKey);
      if (settings) {
        const vertical = isVerticalDocument(doc);
        if (settings.vertical !== vertical) store().setViewSettings(bookKey, { ...settings, vertical });
        void Promise.resolve(slots.loadDocumentFonts?.(doc, settings)).catch(() => undefined);
      }
      slots.attachFrameInput?.({ bookKey, doc, index });
    };

    const onViewRelocate = (event: Event) => {
      const location = (event as CustomEvent<Location>).detail;
      if (!view) return;
      store().setProgress(bookKey, {
        location: location.cfi,
        tocItem: location.tocItem,
        section: location.section,
        pageinfo: pageInfoOf(view, location),
        range: location.range,
        fraction: fractionOfLocation(location),
        persist: false,
      });
    };

    const persistLocation = (location: Location) => {
      if (!view) return;
      store().setProgress(bookKey, {
        location: location.cfi,
        tocItem: location.tocItem,
        section: location.section,
        pageinfo: pageInfoOf(view, location),
        range: location.range,
        fraction: fractionOfLocation(location),
      });
      store().markProgressUpdatedAt(bookKey);
      void eventBus.dispatch(READER_EVENTS.progressChange, { bookKey, detail: location });
    };

    const onRendererRelocate = (event: Event) => {
      const detail = (event as CustomEvent<{ reason?: string }>).detail ?? {};
      const reason = detail.reason;
      if (reason !== "selection") void eventBus.dispatch(READER_EVENTS.relocate, { bookKey, ...detail });
      latest.current.onRelocated?.(reason);
      if (!view) return;
      if (isSavedMove(reason, { isPdf: isPdf(book), restored }) && view.lastLocation)
        persistLocation(view.lastLocation);
      // In scrolled flow a scroll that reaches a section's edge carries on into the next one; a
      // paginated renderer reports its own page turns as scrolls too, and turns sections itself.
      if (reason === "scroll" && store().getViewSettings(bookKey)?.scrolled) {
        const renderer = view.renderer as unknown as Paged | null;
        if (renderer?.atStart) void view.prev();
        else if (renderer?.atEnd) void view.next();
      }
    };

    const onZoomChange = (event: Event) => {
      const zoomLevel = (event as CustomEvent<{ zoomLevel: number }>).detail?.zoomLevel;
      void eventBus.dispatch(READER_EVENTS.pdfZoomChange, { bookKey });
      latest.current.onZoom?.();
      const settings = store().getViewSettings(bookKey);
      if (settings && typeof zoomLevel === "number" && settings.zoomLevel !== zoomLevel)
        store().setViewSettings(bookKey, { ...settings, zoomLevel });
    };

    const listenRenderer = (target: View) => {
      target.renderer?.addEventListener("relocate", onRendererRelocate);
      target.renderer?.addEventListener("zoom-change", onZoomChange);
    };

    // Reopen in place (after a translation injection): same book, same settings, last CFI.
    let reopening: Promise<void> | null = null;
    let reopenAgain = false;
    const reopen = async () => {
      if (!view) return;
      const last = view.lastLocation?.cfi;
      if (!last) return;
      slots.attachTranslation?.(bookKey, view);
      // The book object outlives the view's renderer: it stays open in the book data.
      view.book = null;
      view.close();
      await view.open(bookDoc);
      if (!isLive()) return;
      listenRenderer(view);
      configureRenderer(view, store().getViewSettings(bookKey) ?? {});
      await view.goTo(last);
      void eventBus.dispatch(READER_EVENTS.viewReloaded, { bookKey });
    };
    const onInjectionRefresh = async (event: CustomEvent<{ bookKey?: string }>) => {
      if (event.detail?.bookKey !== bookKey) return;
      if (reopening) {
        reopenAgain = true;
        return;
      }
      do {
        reopenAgain = false;
        reopening = reopen().catch((error: unknown) =>
          logger.error("reader.reopen.failed", { error: errorMessageOf(error) }),
        );
        await reopening;
      } while (reopenAgain && isLive());
      reopening = null;
    };
    eventBus.on(READER_EVENTS.injectionRefresh, onInjectionRefresh);

    let refitTimer: ReturnType<typeof setTimeout> | undefined;
    const resizeObserver = new ResizeObserver(() => {
      clearTimeout(refitTimer);
      refitTimer = setTimeout(() => {
        for (const { doc } of view?.renderer?.getContents() ?? []) fitSvgImages(doc);
      }, SVG_REFIT_DEBOUNCE_MS);
    });
    resizeObserver.observe(container);

    logger.info("reader.open", { operationId, status: "started" });
    void Promise.resolve(slots.loadRemoteFonts?.()).catch(() => undefined);

    const open = async () => {
      const { defineView } = await import("@/engine");
      defineView();
      if (disposed) return;
      const element = document.createElement("vellis-view") as View;
      const addAnnotation = element.addAnnotation.bind(element);
      element.addAnnotation = (annotation: Annotation, remove?: boolean) =>
        addAnnotation({ ...annotation, value: annotation.value ?? (annotation.cfi as string) }, remove);
      element.linkOpener = (href) => void openUrl(href).catch(() => undefined);
      element.style.cssText = "display: block; width: 100%; height: 100%";
      element.addEventListener("load", onDocumentLoad);
      element.addEventListener("relocate", onViewRelocate);
      view = element;
      container.append(element);
      await element.open(bookDoc);
      if (!isLive()) return;
      slots.attachTranslation?.(bookKey, element);
      store().setView(bookKey, element);
      listenRenderer(element);
      configureRenderer(element, store().getViewSettings(bookKey) ?? {});
      const data = readerFacade().bookData.get(bookKey);
      await restorePosition({
        bookKey,
        book: data?.book ?? book,
        config: data?.config ?? null,
        isPdf: isPdf(book),
        view: element,
        onNoteJump: persistLocation,
      });
      if (!isLive()) return;
      // A book none of whose sections could be shown where it opens (a missing first file, an
      // empty spine, an entry the archive refuses) would leave a blank window. A move asked for
      // while the book opened (a key, a link, the read-aloud) takes over from the position's, which
      // then ends with nothing shown: where the moves end tells.
      const blank = () => !shown && !element.renderer?.getContents().length;
      if (blank()) await element.settled();
      if (!isLive()) return;
      if (blank()) throw new Error(SECTION_UNAVAILABLE_MESSAGE);
      restored = true;
      logger.info("reader.open", { operationId, status: "succeeded", elapsedMs: elapsedMs() });
      latest.current.onOpened(element);
      void Promise.resolve(slots.detectBookLanguage?.(bookKey, element)).catch(() => undefined);
    };

    open().catch((error: unknown) => {
      if (disposed) return;
      const message = errorMessageOf(error);
      logger.error("reader.open", { operationId, status: "failed", elapsedMs: elapsedMs(), error: message });
      if (book.sourceBookId) void restoreSourceReadingState(book);
      if (isWidthLayoutError(message)) {
        logger.warn("reader.open.width_error_ignored", { operationId, error: message });
        restored = true;
        if (view) latest.current.onOpened(view);
        return;
      }
      latest.current.onFailed("library_book_corrupted");
      const fields = error instanceof Error ? { name: error.name, message: error.message } : { message };
      void reportBusinessException(OPEN_BOOK_FAILED, {
        bookId: book.bookId,
        bookName: book.title,
        author: book.author,
        fileType: book.format,
        isDerivedBook: Boolean(book.sourceBookId),
        step: "read",
        ...fields,
      });
    });

    return () => {
      disposed = true;
      eventBus.off(READER_EVENTS.injectionRefresh, onInjectionRefresh);
      resizeObserver.disconnect();
      clearTimeout(refitTimer);
      if (view) {
        view.removeEventListener("load", onDocumentLoad);
        view.removeEventListener("relocate", onViewRelocate);
        view.renderer?.removeEventListener("relocate", onRendererRelocate);
        view.renderer?.removeEventListener("zoom-change", onZoomChange);
        // The book object stays with the book data; closing the view must not destroy it.
        view.book = null;
        view.close();
        view.remove();
        if (store().getViewState(bookKey)?.view === view) store().setView(bookKey, null);
      }
      slots.forgetBookLanguage?.(bookKey);
    };
  }, [bookKey, bookDoc, container]);

  return null;
}
