// The reader's annotator: takes selections from the book documents, shows the selection pop-up,
// runs its items, draws the book's marks and opens the note editor. It lives in the `Annotator`
// slot of each book's grid cell.
import { App } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import { rangeHasTranslation, type View } from "@/engine";
import { useTranslation } from "@/frame/i18n";
import { useWebLog } from "@/frame/weblog/WebLogProvider";
import { eventBus } from "@/services/eventBus";
import { useAuth } from "@/services/auth";
import { localFacade } from "@/store/facade";
import { syncEngine } from "@/store/sync";
import { readerFacade } from "../facade";
import { onBookFrameInput } from "../input/messages";
import { readerSlots, type ReaderSlotProps } from "../slots";
import { useReaderStore } from "../stores/readerStore";
import { useSidebarStore } from "../stores/sidebarStore";
import { countGuestNote } from "../statistics/guestStatistics";
import { popupItems, type PopupItem } from "./actions";
import {
  SELECTION_HOLD_MS,
  annotationOf,
  applyReportedChange,
  drawShownMark,
  highlightSelection,
  marksInLocation,
  noteInfoOf,
  takeSelection,
  type MarkingDeps,
  type Selection,
} from "./annotator";
import { followStoredMarks, isTextBook, marksOf, serviceBookIdOf, storeMarks } from "./bookMarks";
import type { MarkOperations, NoteInfo, NoteOutcome } from "./editing";
import { selectionStatus, type Mark } from "./marks";
import { NoteEditor } from "./NoteEditor";
import { POPUP_DELAY_MS, placePopup, type PopupPlacement } from "./popupGeometry";
import { SignInPrompt } from "./SignInPrompt";
import { translationFieldsOf } from "./translationMarks";
import "./notes.css";
import { bookTypeOf } from "../bookmarks/shownPage";

export const UPDATE_NOTE_EVENT = "update-note";
export const SINGLE_CLICK_EVENT = "iframe-single-click";

export const markOperations: MarkOperations = {
  createNote: (info) => localFacade.createNote(info as never),
  editNote: (info) => localFacade.editNote(info as never),
  combineNotes: (info) => localFacade.combineNotes(info as never),
  deleteNote: (id) => localFacade.deleteNote(id),
};

interface PopupState {
  items: PopupItem[];
  /** Translation text is not read aloud: the listen item only says so. */
  containsTranslation: boolean;
  placement: PopupPlacement;
}

interface EditorState {
  info: NoteInfo;
  source: "badge" | "selectAdd" | "selectEdit";
}

function boxOf(rect: DOMRect, dx: number, dy: number) {
  return { left: rect.left + dx, top: rect.top + dy, right: rect.right + dx, bottom: rect.bottom + dy };
}

/** Plain text of a selection as the book lays it out; the clone stays in the book's document. */
function renderedText(selection: Selection): string {
  const doc = selection.doc;
  const holder = doc.createElement("div");
  holder.style.cssText = "position:fixed;left:-99999px;top:0;white-space:pre-wrap";
  holder.append(selection.range.cloneContents());
  doc.body.append(holder);
  const text = holder.innerText.replace(/\r\n?/g, "\n");
  holder.remove();
  return text || selection.text;
}

export function Annotator({ bookKey }: ReaderSlotProps) {
  const { t } = useTranslation();
  const { message, modal } = App.useApp();
  const { logActionDynamic } = useWebLog();
  const auth = useAuth();
  const view = useReaderStore((s) => s.viewStates[bookKey]?.view ?? null);
  const [popup, setPopup] = useState<PopupState | null>(null);
  const [editor, setEditor] = useState<EditorState | null>(null);
  const [prompt, setPrompt] = useState(false);
  const [translating, setTranslating] = useState<Selection | null>(null);
  const selectionRef = useRef<Selection | null>(null);
  const takenAt = useRef(0);
  const firstClickPending = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const isGuest = auth.isGuest;
  const hasSession = auth.isGuest || auth.user !== null;

  const deps = useCallback(
    (current: View): MarkingDeps => ({
      view: current,
      isGuest,
      operations: markOperations,
      bookId: serviceBookIdOf(bookKey),
      chapter: () => useReaderStore.getState().viewStates[bookKey]?.progress?.sectionLabel ?? "",
      marks: () => marksOf(bookKey),
      store: (marks) => storeMarks(bookKey, marks),
      uuid: () => crypto.randomUUID(),
      now: () => Date.now(),
      warn: (key) => void message.warning(t(key)),
      error: (key) => void message.error(t(key)),
      countGuest: (id) => void countGuestNote(id),
      translation: (range) =>
        translationFieldsOf(
          rangeHasTranslation(range),
          readerSlots().bookTranslationTarget?.(bookKey) ?? null,
        ),
      log: (text, error) => console.warn(text, error),
    }),
    [bookKey, isGuest, message, t],
  );

  const closePopup = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    setPopup(null);
    setTranslating(null);
  }, []);

  const showPopup = useCallback(
    (selection: Selection) => {
      const cell = document.getElementById(`gridcell-${bookKey}`);
      const frame = selection.doc.defaultView?.frameElement;
      if (!cell || !frame || !view) return;
      const area = cell.getBoundingClientRect();
      const frameRect = frame.getBoundingClientRect();
      const dx = frameRect.left - area.left;
      const dy = frameRect.top - area.top;
      const rects = [...selection.range.getClientRects()].filter((r) => r.width > 0 || r.height > 0);
      if (rects.length === 0) return;
      const union = selection.range.getBoundingClientRect();
      // Listen joins once its feature is here.
      const translation = readerSlots().selectionTranslation;
      const translateAllowed = translation?.offered(bookKey, selection.range) ?? false;
      const containsTranslation = rangeHasTranslation(selection.range);
      const items = popupItems({
        status: selectionStatus(selection.cfi, marksOf(bookKey)),
        textLength: selection.text.length,
        isTextBook: isTextBook(bookKey),
        hasSession,
        listenAvailable: false,
        translateAllowed,
        aiAvailable: hasSession && (readerSlots().assistantServes?.(bookKey) ?? false),
        audioIssueAvailable: !!readerSlots().reportSpeechIssue,
        containsTranslation,
      });
      const writingMode = selection.doc.body
        ? (selection.doc.defaultView?.getComputedStyle(selection.doc.body).writingMode ?? "")
        : "";
      const vv = window.visualViewport;
      const placement = placePopup({
        area: { width: area.width, height: area.height },
        viewport: {
          top: (vv?.offsetTop ?? 0) - area.top,
          height: vv?.height ?? window.innerHeight,
          width: (vv?.width ?? window.innerWidth) - area.left,
        },
        windowWidth: window.innerWidth,
        firstLine: boxOf(rects[0]!, dx, dy),
        lastLine: boxOf(rects[rects.length - 1]!, dx, dy),
        selection: boxOf(union, dx, dy),
        items: items.length,
        blank: selection.text.trim() === "",
        vertical: writingMode.startsWith("vertical"),
      });
      setPopup({
        items,
        containsTranslation,
        placement: { ...placement, left: placement.left + area.left, top: placement.top + area.top },
      });
      setTranslating(translateAllowed && translation?.wasLeftOpen(bookKey) ? selection : null);
    },
    [bookKey, hasSession, view],
  );

  const settle = useCallback(
    (selection: Selection) => {
      selectionRef.current = selection;
      takenAt.current = Date.now();
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => showPopup(selection), POPUP_DELAY_MS);
    },
    [showPopup],
  );

  const clearSelection = useCallback(() => {
    selectionRef.current = null;
    closePopup();
  }, [closePopup]);

  // Selections, clicks and pointer-ups of this book's documents.
  useEffect(() => {
    if (!view) return;
    const attached = new WeakSet<Document>();
    const attach = (doc: Document) => {
      if (attached.has(doc)) return;
      attached.add(doc);
      doc.addEventListener("selectionchange", () => {
        const selection = doc.getSelection();
        if (
          (!selection || selection.isCollapsed) &&
          selectionRef.current?.doc === doc &&
          !selectionRef.current.annotated
        )
          clearSelection();
      });
    };
    const onLoad = (event: Event) => attach((event as CustomEvent<{ doc: Document }>).detail.doc);
    view.addEventListener("load", onLoad);
    for (const content of view.renderer?.getContents() ?? []) attach(content.doc);
    const indexOf = (doc: Document) =>
      view.renderer?.getContents().find((content) => content.doc === doc)?.index ?? -1;
    const stopMouseUp = onBookFrameInput(bookKey, "iframe-mouseup", ({ doc }) => {
      attach(doc);
      if (view.book && (view.book as { isPDF?: boolean }).isPDF) return;
      const index = indexOf(doc);
      if (index < 0) return;
      const taken = takeSelection(view, bookKey, doc, index);
      if (!taken) return;
      firstClickPending.current = true;
      settle(taken);
    });
    const onClick = (event: CustomEvent<{ bookKey?: string }>) => {
      if (event.detail?.bookKey !== bookKey) return false;
      if (Date.now() - takenAt.current < SELECTION_HOLD_MS) return true;
      if (firstClickPending.current) {
        firstClickPending.current = false;
        return false;
      }
      if (selectionRef.current) {
        view.deselect();
        clearSelection();
        return true;
      }
      return false;
    };
    eventBus.onSync(SINGLE_CLICK_EVENT, onClick);
    return () => {
      view.removeEventListener("load", onLoad);
      stopMouseUp();
      eventBus.offSync(SINGLE_CLICK_EVENT, onClick);
      if (timer.current) clearTimeout(timer.current);
    };
  }, [bookKey, view, settle, clearSelection]);

  // Drawing: after every position change the marks in view are added; the view asks how to draw.
  useEffect(() => {
    if (!view) return;
    const onDraw = (event: Event) => {
      const { draw, annotation, doc, range } = (event as CustomEvent).detail as {
        draw: Parameters<typeof drawShownMark>[0];
        annotation: Mark;
        doc: Document;
        range: Range;
      };
      if (annotation.type !== "annotation") return;
      drawShownMark(draw, annotation, doc, range, readerSlots().bookTranslationTarget?.(bookKey) ?? null);
    };
    // A section's overlay keeps its drawings and redraws them after a layout change: a turn adds
    // only the marks in view not drawn yet (changed marks are drawn again where they change).
    const onRelocate = (event: Event) => {
      const location = (event as CustomEvent<{ cfi?: string }>).detail?.cfi;
      const drawn = new Set((view.renderer?.getContents() ?? []).flatMap((c) => c.overlayer?.keys ?? []));
      for (const mark of marksInLocation(marksOf(bookKey), location))
        if (!mark.cfi || !drawn.has(mark.cfi)) void view.addAnnotation(annotationOf(mark));
    };
    const onShow = (event: Event) => {
      const { value, index, range, badge } = (event as CustomEvent).detail as {
        value: string;
        index: number;
        range: Range | null;
        badge?: boolean;
      };
      const mark = marksOf(bookKey).find((m) => m.cfi === value && m.type === "annotation" && !m.deletedAt);
      if (!mark) return;
      if (badge) {
        logActionDynamic({ id: "click_reader_noteBadge" });
        setEditor({
          source: "badge",
          info: {
            id: mark.id,
            text: mark.text ?? "",
            cfi: value,
            bookId: serviceBookIdOf(bookKey),
            note: mark.note,
            chapter: mark.chapter,
          },
        });
        return;
      }
      if (selectionRef.current || !range) return;
      const doc = range.startContainer.ownerDocument;
      if (!doc) return;
      const selection: Selection = {
        key: bookKey,
        text: range.toString(),
        range,
        index,
        cfi: value,
        annotated: true,
        doc,
      };
      selectionRef.current = selection;
      takenAt.current = Date.now();
      showPopup(selection);
    };
    view.addEventListener("draw-annotation", onDraw);
    view.addEventListener("relocate", onRelocate);
    view.addEventListener("show-annotation", onShow);
    const location = useReaderStore.getState().viewStates[bookKey]?.progress?.location;
    for (const mark of marksInLocation(marksOf(bookKey), location))
      void view.addAnnotation(annotationOf(mark));
    return () => {
      view.removeEventListener("draw-annotation", onDraw);
      view.removeEventListener("relocate", onRelocate);
      view.removeEventListener("show-annotation", onShow);
    };
  }, [bookKey, view, showPopup, logActionDynamic]);

  // An account's marks follow the service while the book is open, and come back from the store.
  useEffect(() => {
    if (!view || isGuest) return;
    const book = (() => {
      try {
        return readerFacade().bookData.get(bookKey)?.book ?? null;
      } catch {
        return null;
      }
    })();
    if (!book) return;
    // The book's type as its bookmarks are sent ("txt" also for a book converted from text), so
    // that the pull asks for the records the pushes made.
    const stopFollowing = syncEngine.openBook(serviceBookIdOf(bookKey), bookTypeOf(bookKey));
    const stopReading = followStoredMarks(bookKey, () => {
      const location = useReaderStore.getState().viewStates[bookKey]?.progress?.location;
      for (const mark of marksInLocation(marksOf(bookKey), location))
        void view.addAnnotation(annotationOf(mark));
    });
    return () => {
      stopFollowing();
      stopReading();
    };
  }, [bookKey, view, isGuest]);

  // Changes reported on the page bus (the notes drawer).
  useEffect(() => {
    if (!view) return;
    const onUpdate = async (
      event: CustomEvent<{ opt: NoteOutcome; info: NoteInfo & { bookKey?: string } }>,
    ) => {
      const { opt, info } = event.detail;
      const current = deps(view);
      await applyReportedChange(opt, info, current);
      clearSelection();
    };
    eventBus.on(UPDATE_NOTE_EVENT, onUpdate);
    return () => eventBus.off(UPDATE_NOTE_EVENT, onUpdate);
  }, [view, deps, clearSelection]);

  const runItem = async (name: PopupItem["name"]) => {
    const selection = selectionRef.current;
    if (!selection || !view) return;
    if (name === "translate") {
      toggleTranslation(selection);
      return;
    }
    if (name === "listen" && popup?.containsTranslation) {
      void message.info(t("reader_selection_contains_translation_not_supported"));
      return;
    }
    closePopup();
    if (name === "copy") {
      await navigator.clipboard?.writeText(renderedText(selection)).catch(() => undefined);
      void message.success(t("common_copied"));
      view.deselect();
      clearSelection();
      logActionDynamic({ id: "click_reader_selectCopy" });
      return;
    }
    if (name === "search") {
      useSidebarStore.getState().openSearch(bookKey, selection.text);
      logActionDynamic({ id: "click_reader_selectSearch" });
      return;
    }
    if (name === "audioIssue") {
      readerSlots().reportSpeechIssue?.(bookKey, { text: selection.text, range: selection.range }, modal);
      logActionDynamic({ id: "click_reader_selectAudioError" });
      view.deselect();
      clearSelection();
      return;
    }
    if (name === "ai") {
      readerSlots().askAboutSelection?.(bookKey, { text: selection.text, range: selection.range });
      view.deselect();
      clearSelection();
      return;
    }
    if (!hasSession) {
      setPrompt(true);
      return;
    }
    const current = deps(view);
    if (name === "highlight") {
      const removing = [3, 6].includes(selectionStatus(selection.cfi, current.marks()));
      logActionDynamic({ id: "click_reader_selectHighlight", type: removing ? "delete" : "add" });
      await highlightSelection(selection, current).catch((error: unknown) => {
        console.error(error);
        void message.error(t("common_error"));
      });
      clearSelection();
      return;
    }
    if (name === "note") {
      const result = noteInfoOf(selection, current);
      if ("refused" in result) {
        void message.warning(t(result.refused));
        return;
      }
      logActionDynamic({ id: "click_reader_selectNote", type: result.info.id ? "edit" : "add" });
      setEditor({
        info: { ...result.info, ...current.translation?.(selection.range) },
        source: result.info.id ? "selectEdit" : "selectAdd",
      });
    }
  };

  const toggleTranslation = (selection: Selection) => {
    const translation = readerSlots().selectionTranslation;
    if (!translation) return;
    if (!selection.text.trim()) {
      void message.warning(t("translation_err_txt_empty"));
      return;
    }
    translation.rememberOpen(bookKey, !translating);
    setTranslating(translating ? null : selection);
  };

  const TranslationCard = readerSlots().selectionTranslation?.Card;

  const onEditorDone = async (outcome: NoteOutcome, info: NoteInfo) => {
    const source = editor?.source === "badge" ? "badge" : outcome === "add" ? "selectAdd" : "selectEdit";
    setEditor(null);
    logActionDynamic({ id: outcome === "del" ? "logic_reader_deleteNote" : "logic_reader_saveNote", source });
    if (!view) return;
    await applyReportedChange(outcome, info, deps(view));
    clearSelection();
  };

  return (
    <>
      {popup ? (
        <div
          className="selection-popup"
          role="menu"
          data-testid="selection-popup"
          style={{
            left: popup.placement.left,
            top: popup.placement.top,
            width: popup.placement.width,
            height: popup.placement.height,
          }}
        >
          {popup.items.map((item) => (
            <button
              key={item.name}
              role="menuitem"
              data-item={item.name}
              onClick={() => void runItem(item.name)}
            >
              {t(item.label)}
            </button>
          ))}
        </div>
      ) : null}
      {popup && translating && TranslationCard ? (
        <TranslationCard
          bookKey={bookKey}
          range={translating.range}
          text={translating.text}
          popup={popup.placement}
        />
      ) : null}
      {editor ? (
        <NoteEditor
          info={editor.info}
          deps={{ isGuest, operations: markOperations }}
          onSuccess={(outcome, info) => void onEditorDone(outcome, info)}
          onError={() => void message.error(t("common_error"))}
          onCancel={() => {
            setEditor(null);
            view?.deselect();
            clearSelection();
          }}
        />
      ) : null}
      {prompt ? <SignInPrompt onClose={() => setPrompt(false)} /> : null}
    </>
  );
}
