// Note pop-ups: a link that is (or looks like) a note reference shows its note beside it instead
// of going there; "footnote-popup" shows a footer note's text. A click outside closes the pop-up.
import { useEffect, useRef, useState } from "react";
import type { Book, View } from "@/engine";
import { eventBus } from "@/services/eventBus";
import { READER_BUS_EVENTS } from "../input/forwarders";
import { pagePoint } from "../input/messages";
import { currentThemeCode, readerStyleSheet } from "../settings/readerStyle";
import type { ViewSettings } from "../settings/types";
import type { ReaderSlotProps } from "../slots";
import { useReaderStore } from "../stores/readerStore";
import { noteReferenceOf, isBackLink } from "./detect";
import { renderNote, type RenderedNote } from "./noteView";
import { placePopup, type PopupPlace } from "./placement";
import "./footnotes.css";

interface NoteRequest {
  view: View;
  book: Book;
  href: string;
  target: { index: number; anchor?: unknown };
  likely: boolean;
}

type Shown =
  | { kind: "note"; place: PopupPlace; request: NoteRequest }
  | { kind: "text"; text: string; place: PopupPlace };

const linkRect = (link: Element): DOMRect => {
  const rect = link.getBoundingClientRect();
  const origin = pagePoint(link.ownerDocument, rect.left, rect.top);
  return new DOMRect(origin.x, origin.y, rect.width, rect.height);
};

export function FootnotePopup({ bookKey }: ReaderSlotProps) {
  const view = useReaderStore((s) => s.viewStates[bookKey]?.view ?? null);
  const settings = useReaderStore((s) => s.viewStates[bookKey]?.viewSettings ?? null);
  const [shown, setShown] = useState<Shown | null>(null);
  const hostRef = useRef<HTMLDivElement>(null);
  const popupRef = useRef<HTMLDivElement>(null);
  const note = useRef<RenderedNote | null>(null);
  // Set while the click that opened a pop-up is still being handled: a real click runs the view's
  // link handling (and so opens the pop-up) before the book's own click listeners, whose "a click
  // in the book" must not close what this very click opened.
  const opening = useRef(false);
  const settingsRef = useRef(settings);
  useEffect(() => {
    settingsRef.current = settings;
  });

  const close = () => {
    note.current?.dispose();
    note.current = null;
    setShown(null);
  };

  useEffect(() => {
    if (!view) return;
    const onLink = (event: Event) => {
      const detail = (event as CustomEvent<{ a: Element; href: string; follow?: boolean }>).detail;
      const reference = noteReferenceOf(detail.a, { detect: true, follow: detail.follow });
      if (reference === "no") return;
      event.preventDefault();
      opening.current = true;
      setTimeout(() => (opening.current = false), 0);
      void showNote(view, detail, reference === "likely");
    };
    const showNote = async (target: View, detail: { a: Element; href: string }, likely: boolean) => {
      const book = target.book as Book | null;
      if (!book) return;
      try {
        const resolved = await book.resolveHref(detail.href);
        if (resolved && !(likely && (await targetIsBackLink(book, resolved)))) {
          const vertical = settingsRef.current?.vertical === true;
          const place = placePopup(
            linkRect(detail.a),
            { width: window.innerWidth, height: window.innerHeight },
            vertical,
          );
          note.current?.dispose();
          note.current = null;
          setShown({
            kind: "note",
            place,
            request: { view: target, book, href: detail.href, target: resolved, likely },
          });
          return;
        }
      } catch (error) {
        console.warn("footnote", error);
      }
      void target.goTo(detail.href);
    };
    view.addEventListener("link", onLink);
    return () => view.removeEventListener("link", onLink);
  }, [view]);

  useEffect(() => {
    const onText = (event: CustomEvent<{ bookKey: string; element: Element; footnote: string }>) => {
      if (event.detail.bookKey !== bookKey) return;
      const vertical = settingsRef.current?.vertical === true;
      const place = placePopup(
        linkRect(event.detail.element),
        { width: window.innerWidth, height: window.innerHeight },
        vertical,
      );
      note.current?.dispose();
      note.current = null;
      setShown({ kind: "text", text: event.detail.footnote, place });
    };
    const onBookClick = (event: CustomEvent<{ bookKey: string }>) => {
      if (event.detail.bookKey === bookKey && !opening.current) close();
    };
    eventBus.on(READER_BUS_EVENTS.footnotePopup, onText);
    eventBus.on(READER_BUS_EVENTS.voicePickerClose, onBookClick);
    return () => {
      eventBus.off(READER_BUS_EVENTS.footnotePopup, onText);
      eventBus.off(READER_BUS_EVENTS.voicePickerClose, onBookClick);
    };
  }, [bookKey]);

  useEffect(() => {
    if (!shown) return;
    const onDown = (event: MouseEvent) => {
      if (!popupRef.current?.contains(event.target as Node)) close();
    };
    document.addEventListener("mousedown", onDown, true);
    document.addEventListener("contextmenu", onDown, true);
    return () => {
      document.removeEventListener("mousedown", onDown, true);
      document.removeEventListener("contextmenu", onDown, true);
    };
  }, [shown]);

  // The note renders once its host is in the page; a failure goes to the link's target instead.
  const request = shown?.kind === "note" ? shown.request : null;
  useEffect(() => {
    const host = hostRef.current;
    if (!request || !host) return;
    let current = true;
    const styles = `${readerStyleSheet(settingsRef.current as unknown as ViewSettings)}\nhtml, body { background: ${currentThemeCode().bg} !important; }`;
    renderNote({
      host,
      book: request.book,
      target: request.target as never,
      likely: request.likely,
      styles,
    }).then(
      (rendered) => {
        if (current) note.current = rendered;
        else rendered.dispose();
      },
      (error: unknown) => {
        console.warn("footnote", error);
        if (!current) return;
        setShown(null);
        void request.view.goTo(request.href);
      },
    );
    return () => {
      current = false;
      note.current?.dispose();
      note.current = null;
    };
  }, [request]);

  useEffect(() => () => note.current?.dispose(), []);

  if (!shown) return null;
  const { left, top, width, height } = shown.place;
  return (
    <div
      ref={popupRef}
      className="reader-footnote"
      data-testid="reader-footnote"
      role="dialog"
      style={{ left, top, width, height, background: currentThemeCode().bg, color: currentThemeCode().fg }}
    >
      {shown.kind === "text" ? (
        <p className="reader-footnote-text">{shown.text}</p>
      ) : (
        <div ref={hostRef} className="reader-footnote-view" />
      )}
    </div>
  );
}

async function targetIsBackLink(book: Book, resolved: { index: number; anchor?: unknown }): Promise<boolean> {
  const doc = await book.sections[resolved.index]?.createDocument?.();
  const anchor = resolved.anchor;
  const found =
    doc && typeof anchor === "function" ? (anchor as (d: Document) => Element | Range | null)(doc) : null;
  return !!found && "tagName" in found && isBackLink(found);
}
