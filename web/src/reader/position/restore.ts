// Choosing and reaching a book's position when it opens: a pending note jump first, then the local
// or the service's position by the mode table, with fallbacks so that a position that no longer
// resolves still opens the book near where it was.
import { CFI, type Location } from "@/engine";
import { getLocalCacheItem, removeLocalCacheItem } from "@/frame/localCache";
import type { BookConfig, ReaderLibraryEntry } from "../facade";

export const TEMPORARY_PROGRESS_KEY = "temporary_book_progress";
export const POSITION_MESSAGES = {
  missingLocator: "Missing reader locator",
  invalidFraction: "Invalid reader fraction",
} as const;

export type RestoreMode = "local-cfi" | "remote-fraction" | "remote-cfi" | "local-fraction" | "book-start";

/** A numeric fraction (also as text), or null. */
export function validFraction(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "string" && value.trim() !== "") {
    const number = Number(value);
    return Number.isFinite(number) ? number : null;
  }
  return null;
}

const SECONDS_LIMIT = 1e12;

/** A service time in ms: numbers and digit strings below 10^12 are seconds, other texts dates. */
export function serviceTimeMs(value: unknown): number {
  if (typeof value === "number")
    return Number.isFinite(value) ? (value < SECONDS_LIMIT ? value * 1000 : value) : 0;
  if (typeof value !== "string" || value.trim() === "") return 0;
  if (/^\d+$/.test(value.trim())) {
    const number = Number(value);
    return number < SECONDS_LIMIT ? number * 1000 : number;
  }
  const date = Date.parse(value);
  return Number.isFinite(date) ? date : 0;
}

export interface RestoreInputs {
  isPdf: boolean;
  remoteFraction: number | null;
  localFraction: number | null;
  localLocation: string | null;
  remoteLocation: string | null;
  remoteTime: number;
  localTime: number;
}

export interface RestoreDecision {
  mode: RestoreMode;
  /** Where a failed CFI mode goes instead, when it lies in (0, 1]. */
  fallbackFraction: number | null;
  remoteWins: boolean;
  inputs: RestoreInputs;
}

const text = (value: unknown) => (typeof value === "string" && value !== "" ? value : null);

export function restoreInputsOf(
  book: ReaderLibraryEntry,
  config: BookConfig | null,
  isPdf: boolean,
): RestoreInputs {
  const raw = book as Record<string, unknown>;
  const remoteStamp = raw.lastReadAt ?? raw.updatedAt ?? raw.updated_at;
  return {
    isPdf,
    remoteFraction: validFraction(book.fraction),
    localFraction: validFraction(config?.fraction),
    localLocation: text(config?.location),
    remoteLocation: text(book.curLocation),
    remoteTime: serviceTimeMs(remoteStamp),
    localTime: Number(config?.progressUpdatedAt) || 0,
  };
}

export function decideRestore(inputs: RestoreInputs): RestoreDecision {
  const { isPdf, remoteFraction: F, localFraction: f, localLocation: L, remoteLocation: C } = inputs;
  const remoteUsable = F !== null || (!isPdf && C !== null);
  const remoteWins = remoteUsable && inputs.remoteTime >= inputs.localTime;
  let mode: RestoreMode;
  if (!isPdf && L !== null && F !== null && f !== null && F === f) mode = "local-cfi";
  else if (remoteWins && F !== null) mode = "remote-fraction";
  else if (!isPdf && remoteWins && C !== null) mode = "remote-cfi";
  else if (!isPdf && L !== null) mode = "local-cfi";
  else if (f !== null) mode = "local-fraction";
  else mode = "book-start";
  const fallbackFraction = remoteWins && F !== null ? F : f;
  return { mode, fallbackFraction, remoteWins, inputs };
}

/** The view side the restore drives. */
export interface PositionView {
  goTo(target: string): Promise<unknown>;
  goToFraction(fraction: number): Promise<void>;
  readonly lastLocation: Location | null;
}

/** A CFI the view can be sent to: it must parse, and the view must resolve it. */
async function goToCFI(view: PositionView, cfi: string | null): Promise<void> {
  if (!cfi) throw new Error(POSITION_MESSAGES.missingLocator);
  if (!CFI.parse(cfi)) throw new Error(`Unreadable reader locator`);
  const resolved = await view.goTo(cfi);
  if (!resolved) throw new Error(`Unresolved reader locator`);
}

async function goToFraction(view: PositionView, fraction: number | null): Promise<void> {
  if (fraction === null || !(fraction >= 0 && fraction <= 1))
    throw new Error(POSITION_MESSAGES.invalidFraction);
  await view.goToFraction(fraction);
}

async function go(view: PositionView, decision: RestoreDecision): Promise<void> {
  const { inputs } = decision;
  switch (decision.mode) {
    case "local-cfi":
      return goToCFI(view, inputs.localLocation);
    case "remote-cfi":
      return goToCFI(view, inputs.remoteLocation);
    case "remote-fraction":
      return goToFraction(view, inputs.remoteFraction);
    case "local-fraction":
      return goToFraction(view, inputs.localFraction);
    case "book-start":
      return view.goToFraction(0);
  }
}

/** The note jump's CFI for this book, if the notes page left one; an unreadable member is removed. */
export function pendingNoteJump(keys: readonly (string | undefined)[]): string | null {
  const member = getLocalCacheItem(TEMPORARY_PROGRESS_KEY);
  if (member === undefined || member === null) return null;
  let map: unknown;
  try {
    map = typeof member === "string" ? JSON.parse(member) : member;
  } catch {
    map = null;
  }
  if (typeof map !== "object" || map === null || Array.isArray(map)) {
    removeLocalCacheItem(TEMPORARY_PROGRESS_KEY);
    return null;
  }
  for (const key of keys) {
    const cfi = key ? (map as Record<string, unknown>)[key] : undefined;
    if (typeof cfi === "string" && cfi) return cfi;
  }
  return null;
}

export interface RestoreContext {
  bookKey: string;
  book: ReaderLibraryEntry;
  config: BookConfig | null;
  isPdf: boolean;
  view: PositionView;
  /** Persists the view's location after a note jump (setProgress, mark, progress event). */
  onNoteJump: (location: Location) => void;
  log?: (record: Record<string, unknown>) => void;
}

export type RestoreOutcome =
  { source: "note"; cfi: string } | { source: "saved"; mode: RestoreMode; fallback?: number };

/** Restores the position; a failure is thrown only when even the book's start cannot be shown. */
export async function restorePosition(context: RestoreContext): Promise<RestoreOutcome> {
  const { bookKey, book, config, isPdf, view } = context;
  const log = context.log ?? ((record) => console.info("[reader-position]", record));
  const note = pendingNoteJump([bookKey, book.hash, book.bookId]);
  if (note) {
    try {
      await goToCFI(view, note);
      const location = view.lastLocation;
      if (location) context.onNoteJump(location);
      removeLocalCacheItem(TEMPORARY_PROGRESS_KEY);
      log({ phase: "note-jump", bookKey, cfi: note });
      return { source: "note", cfi: note };
    } catch (error) {
      removeLocalCacheItem(TEMPORARY_PROGRESS_KEY);
      log({ phase: "note-jump-failed", bookKey, error: String(error) });
    }
  }
  const decision = decideRestore(restoreInputsOf(book, config, isPdf));
  log({
    phase: "restore",
    bookKey,
    bookId: book.bookId,
    format: book.format,
    local: {
      fraction: decision.inputs.localFraction,
      location: decision.inputs.localLocation,
      time: decision.inputs.localTime,
    },
    remote: {
      fraction: decision.inputs.remoteFraction,
      location: decision.inputs.remoteLocation,
      time: decision.inputs.remoteTime,
    },
    mode: decision.mode,
    source: decision.mode.startsWith("remote")
      ? "remote"
      : decision.mode === "book-start"
        ? "start"
        : "local",
  });
  try {
    await go(view, decision);
    return { source: "saved", mode: decision.mode };
  } catch (error) {
    if (decision.mode === "book-start") throw error;
    const fallback = decision.fallbackFraction;
    const isCfiMode = decision.mode === "local-cfi" || decision.mode === "remote-cfi";
    const target = isCfiMode && fallback !== null && fallback > 0 && fallback <= 1 ? fallback : 0;
    log({ phase: "restore-fallback", bookKey, mode: decision.mode, fallback: target, error: String(error) });
    await view.goToFraction(target);
    return { source: "saved", mode: decision.mode, fallback: target };
  }
}
