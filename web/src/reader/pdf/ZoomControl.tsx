// The header's zoom control of a PDF: minus, the percentage (a click puts it back to fit the page)
// and plus. The level is the view's `zoomLevel` and the renderer's `zoom`.
import { MinusOutlined, PlusOutlined } from "@ant-design/icons";
import { useWebLog } from "@/frame/weblog/WebLogProvider";
import type { HeaderSlotProps } from "../slots";
import { useReaderStore } from "../stores/readerStore";
import { clampZoom, rendererZoom, stepZoom, ZOOM_FIT, ZOOM_MAX, ZOOM_MIN } from "./zoom";

/** Stores a zoom level for the book's view and gives it to the renderer. */
export function setPdfZoom(bookKey: string, level: number): number {
  const store = useReaderStore.getState();
  const state = store.viewStates[bookKey];
  const zoomLevel = clampZoom(level);
  if (state?.viewSettings) store.setViewSettings(bookKey, { ...state.viewSettings, zoomLevel });
  state?.view?.renderer?.setAttribute("zoom", rendererZoom(zoomLevel));
  return zoomLevel;
}

export function PdfZoomControl({ bookKey }: Pick<HeaderSlotProps, "bookKey">) {
  const { logActionDynamic } = useWebLog();
  const isPdf = useReaderStore((s) => s.viewStates[bookKey]?.view?.book?.isPDF === true);
  const level = clampZoom(useReaderStore((s) => s.viewStates[bookKey]?.viewSettings?.zoomLevel));
  if (!isPdf) return null;
  const change = (next: number) => {
    const zoomLevel = setPdfZoom(bookKey, next);
    logActionDynamic({ id: "click_reader_zoomLevel", ratio: zoomLevel, format: "pdf" });
  };
  return (
    <span className="reader-pdf-zoom" data-testid="pdf-zoom">
      <button
        type="button"
        className={level <= ZOOM_MIN ? "reader-pdf-zoom-step inert" : "reader-pdf-zoom-step"}
        aria-label="-"
        onClick={() => change(stepZoom(level, -1))}
      >
        <MinusOutlined />
      </button>
      <button type="button" className="reader-pdf-zoom-value" onClick={() => change(ZOOM_FIT)}>
        {`${level}%`}
      </button>
      <button
        type="button"
        className={level >= ZOOM_MAX ? "reader-pdf-zoom-step inert" : "reader-pdf-zoom-step"}
        aria-label="+"
        onClick={() => change(stepZoom(level, 1))}
      >
        <PlusOutlined />
      </button>
    </span>
  );
}
