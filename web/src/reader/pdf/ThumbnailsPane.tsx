// The side bar's thumbnails tab of a PDF: a renderer document of its own on the same file, drawn
// to canvases only, in a grid whose rows outside the visible ones (± 4) are not drawn at all.
import { Spin } from "antd";
import type { PDFDocumentProxy, PDFPageProxy } from "pdfjs-dist";
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import {
  awaitDocument,
  boundedRender,
  createSharedPdfWorker,
  MAX_CANVAS_PIXELS,
  MAX_IMAGE_PIXELS,
  PDF_ASSET_DIR,
  PDF_PASSWORD_CANCELLED,
} from "@/engine";
import { useWebLog } from "@/frame/weblog/WebLogProvider";
import { pdfPasswords } from "../bookOpener";
import { PasswordDialog, type PasswordRequest } from "../components/PasswordDialog";
import { readerFacade } from "../facade";
import type { ReaderSlotProps } from "../slots";
import { useReaderStore } from "../stores/readerStore";
import { useSidebarStore } from "../stores/sidebarStore";
import {
  CELL_HEIGHT,
  CELL_WIDTH,
  cellPosition,
  gridHeight,
  gridLayout,
  rowCount,
  scrollTopFor,
  sideBarPixels,
  THUMB_RENDER_WIDTH,
  visibleRows,
  type GridLayout,
} from "./thumbnailGrid";
import "./thumbnails.css";

const subscribeResize = (onChange: () => void) => {
  window.addEventListener("resize", onChange);
  return () => window.removeEventListener("resize", onChange);
};
const windowWidth = () => window.innerWidth;

type Ask = (reason: 1 | 2) => Promise<string | null>;

/** Opens the book's file as a second renderer document; the remembered password goes first. */
async function openThumbnailDocument(
  file: Blob,
  bookKey: string,
  ask: Ask,
): Promise<{ pdf: PDFDocumentProxy; close: () => void }> {
  const lib = await import("pdfjs-dist");
  const base = new URL(PDF_ASSET_DIR, document.baseURI);
  const worker = await createSharedPdfWorker({ assetBase: base.href });
  const task = lib.getDocument({
    data: new Uint8Array(await file.arrayBuffer()),
    worker: worker.worker,
    enableXfa: false,
    disableWorkerRendering: true,
    cMapUrl: new URL("cmaps/", base).href,
    cMapPacked: true,
    standardFontDataUrl: new URL("standard_fonts/", base).href,
    wasmUrl: new URL("wasm/", base).href,
    // The reader's own caps: a page's oversized image is not drawn and the rest is scaled down in
    // the worker, so a thumbnail cannot take the page's process to gigabytes.
    maxImageSize: MAX_IMAGE_PIXELS,
    canvasMaxAreaInBytes: MAX_CANVAS_PIXELS * 4,
  });
  let remembered = pdfPasswords.get(bookKey);
  let given: string | null = null;
  try {
    const pdf = await awaitDocument(
      task,
      async (reason) => {
        if (reason === "need-password" && remembered !== undefined) {
          const password = remembered;
          remembered = undefined;
          return password;
        }
        given = await ask(reason === "incorrect-password" ? 2 : 1);
        return given;
      },
      lib.PasswordResponses,
    );
    if (given !== null) pdfPasswords.set(bookKey, given);
    return {
      pdf,
      close: () => {
        void task.destroy().finally(() => worker.destroy());
      },
    };
  } catch (error) {
    void task.destroy().finally(() => worker.destroy());
    throw error;
  }
}

function Thumbnail({
  pdf,
  index,
  layout,
  current,
  onPick,
}: {
  pdf: PDFDocumentProxy;
  index: number;
  layout: GridLayout;
  current: boolean;
  onPick: (index: number) => void;
}) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    let cancelled = false;
    let task: ReturnType<typeof boundedRender> | null = null;
    let page: PDFPageProxy | null = null;
    void (async () => {
      try {
        page = await pdf.getPage(index + 1);
        if (cancelled) return;
        const unscaled = page.getViewport({ scale: 1 });
        const ratio = window.devicePixelRatio || 1;
        const viewport = page.getViewport({ scale: (THUMB_RENDER_WIDTH / unscaled.width) * ratio });
        canvas.width = Math.max(1, Math.round(viewport.width));
        canvas.height = Math.max(1, Math.round(viewport.height));
        canvas.style.width = `${THUMB_RENDER_WIDTH}px`;
        // As many drawing operations as a page of the reader: a content stream of gigabytes ends
        // with what was drawn by then.
        task = boundedRender(page, { canvas, viewport });
        await task.promise;
        // The drawing stays on the canvas; the page's parsed content is let go.
        if (!cancelled) {
          page.cleanup();
          canvas.dataset.drawn = "true";
        }
      } catch (error) {
        if (!cancelled && (error as Error)?.name !== "RenderingCancelledException") setFailed(true);
      }
    })();
    return () => {
      cancelled = true;
      task?.cancel();
      void task?.promise.catch(() => undefined).finally(() => page?.cleanup());
      // A released canvas gives its memory back at once.
      canvas.width = canvas.height = 0;
    };
  }, [pdf, index]);
  const { top, left } = cellPosition(index, layout);
  return (
    <button
      type="button"
      className={current ? "reader-thumb current" : "reader-thumb"}
      style={{ top, left, width: CELL_WIDTH, height: CELL_HEIGHT }}
      data-page={index + 1}
      aria-current={current ? "page" : undefined}
      onClick={() => onPick(index)}
    >
      {failed ? <span className="reader-thumb-invalid">InValid Page</span> : <canvas ref={canvasRef} />}
      <span className="reader-thumb-number">{index + 1}</span>
    </button>
  );
}

export function ThumbnailsPane({ bookKey }: ReaderSlotProps) {
  const { logActionDynamic } = useWebLog();
  const view = useReaderStore((state) => state.viewStates[bookKey]?.view ?? null);
  const section = useReaderStore((state) => state.viewStates[bookKey]?.progress?.section?.current);
  const storedWidth = useSidebarStore((state) => state.sideBarWidth);
  const width = useSyncExternalStore(subscribeResize, windowWidth, () => 1280);
  const [pdf, setPdf] = useState<PDFDocumentProxy | null>(null);
  const [failed, setFailed] = useState(false);
  const [password, setPassword] = useState<PasswordRequest | null>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(0);
  const [clicked, setClicked] = useState<{ page: number; section: number | undefined } | null>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const frame = useRef(0);

  useEffect(() => {
    const file = readerFacade().bookData.get(bookKey)?.file;
    if (!file) return;
    let closed = false;
    let close: (() => void) | null = null;
    let requests = 0;
    const ask: Ask = (reason) =>
      new Promise((resolve) =>
        setPassword({
          id: ++requests,
          reason,
          resolve: (value) => {
            setPassword(null);
            resolve(closed ? null : value);
          },
        }),
      );
    openThumbnailDocument(file, bookKey, ask).then(
      (opened) => {
        if (closed) return opened.close();
        close = opened.close;
        setPdf(opened.pdf);
      },
      (error: unknown) => {
        if (closed) return;
        if ((error as Error)?.message !== PDF_PASSWORD_CANCELLED)
          console.error("thumbnails failed to open", error);
        setFailed(true);
      },
    );
    return () => {
      closed = true;
      close?.();
    };
  }, [bookKey]);

  const pages = pdf?.numPages ?? 0;
  const layout = gridLayout(sideBarPixels(storedWidth, width));
  const rows = rowCount(pages, layout.columns);
  const current = clicked && clicked.section === section ? clicked.page : (section ?? 0);

  // Shown again (the pane stays mounted while another tab is open): the current page's row
  // becomes the second from the top.
  const placeRef = useRef({ current, columns: layout.columns });
  useEffect(() => {
    placeRef.current = { current, columns: layout.columns };
  });
  useLayoutEffect(() => {
    const element = scrollRef.current;
    if (!element || !pdf) return;
    let shown = false;
    const observer = new ResizeObserver(() => {
      const height = element.clientHeight;
      setViewport(height);
      if (height > 0 && !shown) {
        element.scrollTop = scrollTopFor(placeRef.current.current, placeRef.current.columns);
        setScrollTop(element.scrollTop);
      }
      shown = height > 0;
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [pdf]);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  const onScroll = () => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      setScrollTop(scrollRef.current?.scrollTop ?? 0);
    });
  };
  const pick = (index: number) => {
    logActionDynamic({ id: "click_reader_contents", format: "thumbnails" });
    setClicked({ page: index, section });
    void view?.goTo(index);
  };

  // While another tab is shown the pane has no height and draws nothing.
  const { first, last } = viewport > 0 ? visibleRows(scrollTop, viewport, rows) : { first: 0, last: -1 };
  const cells: number[] = [];
  for (let row = first; row <= last; row++)
    for (let column = 0; column < layout.columns; column++) {
      const index = row * layout.columns + column;
      if (index < pages) cells.push(index);
    }
  return (
    <div className="reader-thumbs" ref={scrollRef} onScroll={onScroll} data-testid="pdf-thumbnails">
      {!pdf && !failed && (
        <div className="reader-thumbs-loading">
          <Spin />
        </div>
      )}
      {pdf && (
        <div
          className="reader-thumbs-grid"
          style={{ height: gridHeight(pages, layout.columns) }}
          data-columns={layout.columns}
        >
          {cells.map((index) => (
            <Thumbnail
              key={index}
              pdf={pdf}
              index={index}
              layout={layout}
              current={index === current}
              onPick={pick}
            />
          ))}
        </div>
      )}
      {password ? <PasswordDialog key={password.id} request={password} /> : null}
    </div>
  );
}
