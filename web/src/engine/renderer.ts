// What the view asks of every renderer (reflowable paginator, fixed layout, PDF layout).
import type { Overlayer } from "./overlayer";
import type { Book, Target } from "./types";

export interface Renderer extends HTMLElement {
  open(book: Book): void;
  goTo(target: Target | Promise<Target>): Promise<void>;
  next(distance?: number): Promise<void>;
  prev(distance?: number): Promise<void>;
  getContents(): { index: number; doc: Document; overlayer?: Overlayer | null }[];
  getContainerWidth(): number;
  scrollToAnchor?(anchor: Range | Element | number, select?: boolean): Promise<void>;
  destroy(): void;
}

/** The detail of a fixed-size renderer's "relocate": no range, the whole page. */
export const pageRelocation = (reason: string, index: number) => ({
  reason,
  range: null,
  index,
  fraction: 0,
  size: 1,
});

/** Sandbox of every section frame: the view's listeners need same-origin script access. */
export const FRAME_SANDBOX = "allow-same-origin allow-scripts";
