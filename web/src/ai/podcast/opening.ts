// Opening the creation dialog: the entry's dot cleared, read-aloud paused, a guest's book put on
// the service first, then the options read; a refusal shows its reason instead of the dialog.
import type { GlobalMessage } from "@/services/eventBus";
import type { PodcastOptions } from "./api";
import { unavailableKey } from "./creation";

export const ENTRY_CLICKED_KEY = "readerAIPodcastEntryClicked";

export interface ShelfEntry {
  bookId?: string;
  sourceFileMd5?: string;
  bookFile?: unknown;
  sourceUrl?: unknown;
  sourceS3Id?: unknown;
  [field: string]: unknown;
}

export interface OpeningDeps {
  isGuest: boolean;
  bookId: string;
  hash: string;
  clearEntryDot: () => void;
  pauseReadAloud: () => void;
  shelf: () => Promise<ShelfEntry[]>;
  /** Adds and uploads the book; `onPercent` hears whole per cents. */
  upload: (onPercent: (percent: number) => void) => Promise<void>;
  options: (bookId: string) => Promise<PodcastOptions>;
  message: (message: GlobalMessage) => void;
  translate: (key: string) => string;
  report: (error: unknown) => void;
}

const onService = (entry: ShelfEntry | undefined) =>
  Boolean(entry && (entry.bookFile || entry.sourceUrl || entry.sourceS3Id));

let opening = false;

/** The options to open the dialog with, or null when it does not open. */
export async function openPodcastDialog(deps: OpeningDeps): Promise<PodcastOptions | null> {
  if (opening) return null;
  opening = true;
  try {
    deps.clearEntryDot();
    deps.pauseReadAloud();
    if (deps.isGuest) {
      let shelf: ShelfEntry[];
      try {
        shelf = await deps.shelf();
      } catch {
        deps.message({ msgType: "error", content: deps.translate("common_server_error") });
        return null;
      }
      const entry = shelf.find(
        (item) => (deps.bookId && item.bookId === deps.bookId) || item.sourceFileMd5 === deps.hash,
      );
      if (!onService(entry)) {
        const key = `podcast-upload:${deps.hash}`;
        let shown = -1;
        const show = (percent: number) => {
          const whole = Math.floor(percent);
          if (whole === shown) return;
          shown = whole;
          deps.message({
            msgType: "loading",
            key,
            duration: 0,
            content: `${deps.translate("library_upload_in_progress")} ${whole}%`,
          });
        };
        show(0);
        try {
          await deps.upload(show);
        } catch {
          deps.message({ msgType: "destroy", key });
          deps.message({ msgType: "error", content: deps.translate("common_upload_failed") });
          return null;
        }
        deps.message({ msgType: "destroy", key });
      }
    }
    let options: PodcastOptions;
    try {
      options = await deps.options(deps.bookId);
    } catch (error) {
      deps.report(error);
      return null;
    }
    const refusal = unavailableKey(options);
    if (refusal) {
      deps.message({ msgType: "warning", content: deps.translate(refusal) });
      return null;
    }
    return options;
  } finally {
    opening = false;
  }
}
