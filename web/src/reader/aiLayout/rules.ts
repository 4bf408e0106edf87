// The AI layout of text books: which books offer it, how their optimised version is found, what
// the header button shows in each state and how the service's status answers become a percentage.
// The flows are the text version's (../conversion/flows.ts) with the parameters given here.
import { isTextBook } from "@/store/library";
import type { ConversionParams, ProgressTracker } from "../conversion/flows";
import {
  type ConversionStatus,
  type LinkedRecord,
  type ProgressOutcome,
  EPUB_CONVERTING,
  EPUB_DONE,
  EPUB_FAILED,
  EPUB_NOT_CONVERTED,
  EPUB_NOT_CONVERTIBLE,
  FAILED_PERCENT,
} from "../conversion/rules";

/** Text files above 50 MiB are not sent for a layout. */
export const MAX_TEXT_BYTES = 52_428_800;
export const AI_LAYOUT_POLL_MS = 5000;
export const AI_LAYOUT_USAGE = "logic_reader_aiLayout";
export const PROGRESS_COLOR = "#6B79FB";
export const SOURCE_TXT_UNAVAILABLE = "Source TXT is unavailable";

/** Local cache members. */
export const TIP_DISMISSED = "txt2epubTip";
export const NO_START_CONFIRM = "noStartSwitchTip";
export const NO_FORWARD_CONFIRM = "txtSwitchEpubTip";
export const NO_BACK_CONFIRM = "epubSwitchTxtTip";

export type AiLayoutResult =
  "file_too_large" | "no_seat" | "confirm_denied" | "upload_failed" | "layout_failed" | "succeed";

interface ScopeRecord extends LinkedRecord {
  sourceFileType?: string;
  format?: string;
}

/** A text book that is not itself a derived copy: the source an AI layout is made from. */
export function isLayoutSource(book: ScopeRecord | null | undefined): boolean {
  return (
    !!book &&
    !book.sourceBookId &&
    isTextBook({ sourceFileType: book.sourceFileType, format: book.format ?? "" })
  );
}

/** The text book a derived record was made from, if it is one. */
export function layoutSourceOf<T extends ScopeRecord>(
  version: ScopeRecord | null | undefined,
  records: readonly T[],
): T | undefined {
  const key = version?.sourceBookId;
  if (!key) return undefined;
  const sources = records.filter(isLayoutSource);
  return sources.find((record) => record.bookId === key) ?? sources.find((record) => record.hash === key);
}

const isEpub = (record: LinkedRecord) => String(record.format ?? "").toUpperCase() === "EPUB";
const has = (value: string | null | undefined): value is string => typeof value === "string" && value !== "";

/** The optimised version of `text` among `records`, in the order of how sure each link is. */
export function findOptimisedVersion<T extends LinkedRecord>(
  text: LinkedRecord,
  records: readonly T[],
): T | undefined {
  const candidates = records.filter((record) => isEpub(record) && record.hash !== text.hash);
  const rules: ((record: T) => boolean)[] = [
    (record) =>
      has(record.sourceBookId) && (record.sourceBookId === text.bookId || record.sourceBookId === text.hash),
    (record) => has(text.bookId) && record.bookId === text.bookId,
    (record) =>
      has(text.epubBookId) && (record.bookId === text.epubBookId || record.hash === text.epubBookId),
    (record) =>
      has(text.lastReadBookHash) && has(record.sourceBookId) && record.hash === text.lastReadBookHash,
  ];
  for (const rule of rules) {
    const found = candidates.find(rule);
    if (found) return found;
  }
  return undefined;
}

/**
 * The AI layout's percentage: one more for each answer while running (at most 95), 100 when done
 * and −1 once when it failed or cannot be done.
 */
export class LayoutProgress implements ProgressTracker {
  #percent: number;
  #publish: (percent: number) => void;

  constructor(initial: number, publish: (percent: number) => void) {
    this.#percent = Number.isFinite(initial) ? initial : 0;
    this.#publish = publish;
  }

  get percent(): number {
    return this.#percent;
  }

  restart(): void {
    this.#set(0);
  }

  apply(answer: ConversionStatus): ProgressOutcome {
    switch (answer.epubStatus) {
      case EPUB_CONVERTING:
        this.#set(Math.min(95, Math.max(0, this.#percent) + 1));
        return "progress";
      case EPUB_DONE:
        this.#set(100);
        return "done";
      case EPUB_FAILED:
      case EPUB_NOT_CONVERTIBLE:
        if (this.#percent === FAILED_PERCENT) return "ignored";
        this.#set(FAILED_PERCENT);
        return "failed";
      default:
        return "ignored";
    }
  }

  dispose(): void {}

  #set(value: number): void {
    this.#percent = value;
    this.#publish(value);
  }
}

export const AI_LAYOUT: ConversionParams = {
  type: "txt",
  targetFormat: "EPUB",
  usageId: AI_LAYOUT_USAGE,
  labels: { uploading: "", waiting: "", downloading: "" },
  pollMs: AI_LAYOUT_POLL_MS,
  progress: (initial, publish) => new LayoutProgress(initial, publish),
  findVersion: findOptimisedVersion,
  sourceUnavailable: SOURCE_TXT_UNAVAILABLE,
  keepsPageCount: false,
  results: { succeeded: null, failed: "layout_failed", notSupport: "layout_failed" },
  retryNotConvertible: true,
};

export type LayoutAction = "start" | "open" | "back";

export type LayoutButton =
  | { kind: "button"; label: string; action: LayoutAction; icon: "reflow" | "return"; blink?: boolean }
  | { kind: "tip"; label: string; action: LayoutAction }
  | { kind: "progress"; percent: number }
  | { kind: "disabled"; label: string }
  | { kind: "none" };

export interface LayoutButtonInput {
  /** The open book is the optimised version of a text book. */
  onVersion: boolean;
  uploading: boolean;
  downloading: boolean;
  status: ConversionStatus | null;
  isGuest: boolean;
  hasEpubBookId: boolean;
  tipDismissed: boolean;
  /** The book config's `transformPercent`. */
  percent: number;
}

export function layoutButton(input: LayoutButtonInput): LayoutButton {
  if (input.onVersion)
    return { kind: "button", label: "ai_layout_view_original", action: "back", icon: "return" };
  const start = (blink = false): LayoutButton => ({
    kind: "button",
    label: "ai_layout_title",
    action: "start",
    icon: "reflow",
    ...(blink ? { blink } : {}),
  });
  if (input.uploading) return start(true);
  const offer = (): LayoutButton => {
    if (!input.tipDismissed)
      return { kind: "tip", label: "ai_layout_try_hint", action: input.hasEpubBookId ? "open" : "start" };
    return input.hasEpubBookId
      ? { kind: "button", label: "ai_layout_view_optimized", action: "open", icon: "reflow" }
      : start();
  };
  switch (input.status?.epubStatus) {
    case undefined:
      return input.isGuest && !input.status ? offer() : { kind: "none" };
    case EPUB_NOT_CONVERTED:
      return offer();
    case EPUB_CONVERTING:
      return { kind: "progress", percent: Math.max(0, input.percent) };
    case EPUB_DONE:
      if (input.downloading) return { kind: "progress", percent: Math.max(0, input.percent) };
      return { kind: "button", label: "ai_layout_view_optimized", action: "open", icon: "reflow" };
    case EPUB_FAILED:
      return start();
    case EPUB_NOT_CONVERTIBLE:
      return { kind: "disabled", label: "reader_pdf_cant_convert" };
    default:
      return { kind: "none" };
  }
}
