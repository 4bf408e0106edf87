// The tray (menu-bar) subtitle of the sentence being read: its record is sent whenever the book,
// the enabled or paused flag, the sentence or the rate changes, and while it is enabled and playing
// every word boundary of the book is passed on as its highlight.
import { subtitleBoundary, type WordBoundary } from "./boundary";
import { highlightMenuSubtitle, updateMenuSubtitle, type SubtitleRecord } from "./native";

export const SUBTITLE_BOUNDARY_EVENT = "tts-subtitle-boundary";
const LEFT: SubtitleRecord = { enabled: false, paused: true, text: "", rate: 1 };

export class MenuSubtitle {
  private last: (SubtitleRecord & { bookKey: string }) | null = null;

  /** The subtitle is enabled while a session is shown and the setting is not off. */
  static enabled(speakStatus: string, setting: boolean | undefined): boolean {
    return speakStatus === "start" && setting !== false;
  }

  update(bookKey: string, record: SubtitleRecord): void {
    const last = this.last;
    if (
      last &&
      last.bookKey === bookKey &&
      last.enabled === record.enabled &&
      last.paused === record.paused &&
      last.text === record.text &&
      last.rate === record.rate
    )
      return;
    this.last = { bookKey, ...record };
    void updateMenuSubtitle(record);
  }

  boundary(detail: WordBoundary & { bookKey?: string }): void {
    const last = this.last;
    if (!last || !last.enabled || last.paused || detail.bookKey !== last.bookKey) return;
    const highlight = subtitleBoundary(detail);
    if (highlight) void highlightMenuSubtitle(highlight);
  }

  /** The panel leaves the book. */
  leave(): void {
    this.last = null;
    void updateMenuSubtitle(LEFT);
  }
}
