// How input shows and hides the toolbar: through the reader store's hovered book, a click's show
// lasting five seconds like the page's own.
import { useReaderStore } from "../stores/readerStore";

export const CLICK_SHOW_MS = 5000;

type Usage = (event: { id: string } & Record<string, unknown>) => void;
let usage: Usage = () => {};
/** The page's usage recorder (set by a mounted reader component). */
export function setInputUsageRecorder(record: Usage): void {
  usage = record;
}

const timers = new Map<string, ReturnType<typeof setTimeout>>();

export function toolbarShown(bookKey: string): boolean {
  return useReaderStore.getState().hoveredBookKey === bookKey;
}

export function hideToolbar(bookKey: string): void {
  clearTimeout(timers.get(bookKey));
  timers.delete(bookKey);
  if (toolbarShown(bookKey)) useReaderStore.getState().setHoveredBookKey("");
}

export function showToolbarForClick(bookKey: string): void {
  useReaderStore.getState().setHoveredBookKey(bookKey);
  usage({ id: "show_reader_toolBar", type: "click", action: "show" });
  clearTimeout(timers.get(bookKey));
  timers.set(
    bookKey,
    setTimeout(() => {
      timers.delete(bookKey);
      if (toolbarShown(bookKey)) useReaderStore.getState().setHoveredBookKey("");
    }, CLICK_SHOW_MS),
  );
}

export function toggleToolbar(bookKey: string): void {
  if (toolbarShown(bookKey)) hideToolbar(bookKey);
  else showToolbarForClick(bookKey);
}
