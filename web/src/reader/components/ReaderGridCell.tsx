// The reading area of one book (element id "gridcell-" + book key): header band with the back
// button and title, page arrows, the content box that holds the view, the side bar, the right
// drawer, the footer band, the bookmark ribbon and the section label.
import {
  ArrowLeftOutlined,
  CloseOutlined,
  LeftOutlined,
  PushpinOutlined,
  RightOutlined,
} from "@ant-design/icons";
import { Button } from "antd";
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import type { Book, View } from "@/engine";
import { useTranslation } from "@/frame/i18n";
import { eventBus } from "@/services";
import type { ReaderLibraryEntry } from "../facade";
import type { DrawerType } from "../slots";
import { measureContentEdges, type ContentEdges } from "../contentEdges";
import { READER_EVENTS } from "../events";
import { HEADER_HEIGHT, FOOTER_HEIGHT, readerLayout } from "../layout";
import { readerSlots } from "../slots";
import { drawerOffset, DRAWER_WIDTH, useDrawerStore } from "../stores/drawerStore";
import { useReaderStore } from "../stores/readerStore";
import { useSidebarStore } from "../stores/sidebarStore";
import { createToolbarController, isToolbarVisible } from "../toolbar";
import { VellisViewer } from "./VellisViewer";

const DRAWER_UNMOUNT_MS = 320;
const ARROW_LABELS = { left: "Previous page", right: "Next page" } as const;

export interface ReaderGridCellProps {
  bookKey: string;
  book: ReaderLibraryEntry;
  bookDoc: Book;
  search: string;
  onBack: () => void;
  onFailed: (messageKey: string) => void;
  onOpened: (view: View) => void;
  recordUsage: (event: { id: string } & Record<string, unknown>) => void;
}

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const update = () => setWidth(window.innerWidth);
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, []);
  return width;
}

interface TransformStatus {
  bookKey?: string;
  type?: string;
  percent?: number;
  text?: string;
}

function useSectionLabel(bookKey: string): string {
  const { t } = useTranslation();
  const label = useReaderStore((s) => s.viewStates[bookKey]?.progress?.sectionLabel ?? "");
  const [transform, setTransform] = useState<TransformStatus | null>(null);
  useEffect(() => {
    const onStatus = (event: CustomEvent<TransformStatus>) => {
      const detail = event.detail ?? {};
      if (detail.bookKey !== bookKey) return;
      setTransform(detail.percent === 100 || detail.percent === -1 ? null : detail);
    };
    eventBus.on(READER_EVENTS.transformStatus, onStatus);
    return () => eventBus.off(READER_EVENTS.transformStatus, onStatus);
  }, [bookKey]);
  if (!transform) return label;
  if (transform.type === "txt") return t("ai_layout_processing");
  return transform.text || `${t("reader_pdf_converting")} ${transform.percent ?? 0}%`;
}

function DrawerPanel({ bookKey, type, open }: { bookKey: string; type: DrawerType; open: boolean }) {
  const { t } = useTranslation();
  const closeDrawer = useDrawerStore((s) => s.closeDrawer);
  const isAIPinned = useDrawerStore((s) => s.isAIPinned);
  const isNotesPinned = useDrawerStore((s) => s.isNotesPinned);
  const toggleAIPinned = useDrawerStore((s) => s.toggleAIPinned);
  const toggleNotesPinned = useDrawerStore((s) => s.toggleNotesPinned);
  const body = readerSlots().drawers[type];
  // A drawer is drawn once its body is there (a header part alone is not a drawer).
  if (!body?.Body || !body.title) return null;
  const pinned = (type === "ai" && isAIPinned) || (type === "notes" && isNotesPinned);
  return (
    <>
      {open && !pinned ? (
        <div
          className="reader-drawer-mask"
          style={{ top: HEADER_HEIGHT, right: DRAWER_WIDTH }}
          onMouseDown={closeDrawer}
        />
      ) : null}
      <aside
        className={`reader-drawer${open ? " reader-drawer-open" : ""}`}
        style={{ top: HEADER_HEIGHT, width: DRAWER_WIDTH }}
        aria-label={t(body.title)}
        aria-hidden={!open}
      >
        <div className="reader-drawer-header">
          <span className="reader-drawer-title">{t(body.title)}</span>
          {body.Header ? <body.Header bookKey={bookKey} /> : null}
          {type === "ai" || type === "notes" ? (
            <Button
              type="text"
              size="small"
              icon={<PushpinOutlined />}
              aria-pressed={pinned}
              aria-label={t("library_book_pin")}
              onClick={type === "ai" ? toggleAIPinned : toggleNotesPinned}
            />
          ) : null}
          <Button
            type="text"
            size="small"
            icon={<CloseOutlined />}
            aria-label={t("reader_tts_emotion_modal_close_alt")}
            onClick={closeDrawer}
          />
        </div>
        <body.Body bookKey={bookKey} />
      </aside>
    </>
  );
}

/** The right drawer: the AI drawer stays mounted once opened (hidden while another type shows or
 * none); the others are removed once they have slid out. */
function RightDrawer({ bookKey }: { bookKey: string }) {
  const { activeType, bookKey: drawerBook, lastType, aiOpenedFor } = useDrawerStore();
  const open = activeType !== null && drawerBook === bookKey;
  const [removed, setRemoved] = useState(true);
  useEffect(() => {
    const timer = setTimeout(() => setRemoved(!open), open ? 0 : DRAWER_UNMOUNT_MS);
    return () => clearTimeout(timer);
  }, [open]);
  const other = open ? activeType : removed || drawerBook !== bookKey ? null : lastType;
  return (
    <>
      {aiOpenedFor === bookKey ? (
        <DrawerPanel bookKey={bookKey} type="ai" open={open && activeType === "ai"} />
      ) : null}
      {other && other !== "ai" ? (
        <DrawerPanel bookKey={bookKey} type={other} open={open && activeType === other} />
      ) : null}
    </>
  );
}

export function ReaderGridCell(props: ReaderGridCellProps) {
  const { bookKey, book, bookDoc } = props;
  const { t } = useTranslation();
  const slots = readerSlots();
  const viewSettings = useReaderStore((s) => s.viewStates[bookKey]?.viewSettings) ?? {};
  const ribbonVisible = useReaderStore((s) => s.viewStates[bookKey]?.ribbonVisible ?? false);
  const hoveredBookKey = useReaderStore((s) => s.hoveredBookKey);
  const setHoveredBookKey = useReaderStore((s) => s.setHoveredBookKey);
  const sideBarOpen = useSidebarStore((s) => s.isSideBarVisible !== null);
  const drawer = useDrawerStore();
  const [headerMenuOpen, setHeaderMenuOpen] = useState(false);
  const [arrowWindow, setArrowWindow] = useState(false);
  const [arrowHover, setArrowHover] = useState<"left" | "right" | null>(null);
  const [container, setContainer] = useState<HTMLDivElement | null>(null);
  const [view, setView] = useState<View | null>(null);
  const [cell, setCell] = useState<HTMLDivElement | null>(null);
  const [edges, setEdges] = useState<ContentEdges | null>(null);
  const windowWidth = useWindowWidth();
  const isPdf = String(book.format).toUpperCase() === "PDF";
  const offset = drawerOffset(drawer, bookKey);
  const layout = readerLayout({ viewSettings, windowWidth, drawerOffset: offset, isPdf });
  const sectionLabel = useSectionLabel(bookKey);
  const drawerOpenForBook = drawer.activeType !== null && drawer.bookKey === bookKey;
  const toolbarVisible = isToolbarVisible({
    bookKey,
    hoveredBookKey,
    sideBarOpen,
    drawerOpenForBook,
    headerMenuOpen,
  });
  const recordUsage = props.recordUsage;

  const toolbar = useMemo(
    () =>
      createToolbarController({
        bookKey,
        setHovered: setHoveredBookKey,
        recordShow: (type) => recordUsage({ id: "show_reader_toolBar", type, action: "show" }),
        onArrowWindow: setArrowWindow,
      }),
    [bookKey, setHoveredBookKey, recordUsage],
  );
  useEffect(() => () => toolbar.dispose(), [toolbar]);

  const onOpened = props.onOpened;
  const opened = useCallback(
    (next: View) => {
      setView(next);
      toolbar.opened();
      onOpened(next);
    },
    [toolbar, onOpened],
  );

  const measureEdges = useCallback(() => {
    if (!view || !cell) return;
    const next = measureContentEdges(view, cell.getBoundingClientRect());
    setEdges((prev) => (prev && next && prev.left === next.left && prev.right === next.right ? prev : next));
  }, [view, cell]);
  // A resize or a pushed drawer moves the text once the renderer has laid it out again.
  useEffect(() => {
    const frame = requestAnimationFrame(measureEdges);
    return () => cancelAnimationFrame(frame);
  }, [measureEdges, windowWidth, offset]);
  const insets = edges ?? { left: layout.content.left, right: layout.content.right };

  const turn = (side: "left" | "right") => {
    toolbar.leave();
    void (side === "left" ? view?.goLeft() : view?.goRight());
  };

  useEffect(() => {
    document.title = book.title;
  }, [book.title]);

  const arrowsShown = toolbarVisible || arrowWindow;
  const arrow = (side: "left" | "right", width: number, offsetPx: number): ReactNode => (
    <button
      type="button"
      className="reader-page-arrow"
      aria-label={ARROW_LABELS[side]}
      style={{ [side]: offsetPx, width, top: HEADER_HEIGHT, bottom: FOOTER_HEIGHT }}
      data-shown={arrowsShown || arrowHover === side}
      onMouseEnter={() => setArrowHover(side)}
      onMouseLeave={() => setArrowHover(null)}
      onClick={() => turn(side)}
    >
      {side === "left" ? <LeftOutlined /> : <RightOutlined />}
    </button>
  );

  const headerProps = { bookKey, toolbarVisible, setHeaderMenuOpen };
  return (
    <div id={`gridcell-${bookKey}`} ref={setCell} className="reader-grid-cell" data-toolbar={toolbarVisible}>
      <header
        className="reader-header"
        style={{ height: HEADER_HEIGHT, right: isPdf ? 18 + offset : 0 }}
        onMouseEnter={() => toolbar.enter("header")}
        onMouseLeave={() => toolbar.leave()}
      >
        <Button
          type="text"
          icon={<ArrowLeftOutlined />}
          onClick={props.onBack}
          aria-label={t("nav_back_to_library")}
        />
        <span className="reader-title">{book.title}</span>
        {slots.HeaderStart ? <slots.HeaderStart {...headerProps} /> : null}
        <span className="reader-header-space" />
        {slots.HeaderEnd ? <slots.HeaderEnd {...headerProps} /> : null}
      </header>
      {sideBarOpen && slots.SideBar ? <slots.SideBar bookKey={bookKey} /> : null}
      {layout.arrows ? arrow("left", layout.arrows.leftWidth, 0) : null}
      {layout.arrows ? arrow("right", layout.arrows.rightWidth, layout.arrows.rightOffset) : null}
      <div
        ref={setContainer}
        className={`reader-content${isPdf ? " reader-content-pdf" : ""}`}
        style={{
          top: layout.content.top,
          bottom: layout.content.bottom,
          left: layout.content.left,
          right: layout.content.right,
          ...(layout.pdfRightInset !== null
            ? { ["--pdf-content-right-inset" as string]: `${layout.pdfRightInset}px` }
            : {}),
        }}
      >
        {container ? (
          <VellisViewer
            bookKey={bookKey}
            book={book}
            bookDoc={bookDoc}
            container={container}
            search={props.search}
            onOpened={opened}
            onFailed={props.onFailed}
            onRelocated={(reason) => {
              toolbar.relocated(reason);
              measureEdges();
            }}
            onZoom={() => toolbar.poke()}
          />
        ) : null}
      </div>
      {ribbonVisible ? <div className="reader-ribbon" aria-hidden /> : null}
      <footer
        className="reader-footer"
        style={{ height: FOOTER_HEIGHT }}
        onMouseEnter={() => toolbar.enter("footer")}
        onMouseLeave={() => toolbar.leave()}
      >
        <span className="reader-section-label" style={{ left: insets.left, right: insets.right }}>
          {sectionLabel}
        </span>
        {slots.Footer ? (
          <slots.Footer bookKey={bookKey} toolbarVisible={toolbarVisible} contentInsets={insets} />
        ) : null}
        {slots.ReadAloudBar ? <slots.ReadAloudBar bookKey={bookKey} /> : null}
      </footer>
      {slots.Annotator ? <slots.Annotator bookKey={bookKey} /> : null}
      {slots.FootnotePopup ? <slots.FootnotePopup bookKey={bookKey} /> : null}
      <RightDrawer bookKey={bookKey} />
    </div>
  );
}
