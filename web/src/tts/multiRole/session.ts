// Multi-role reading for an open book: its state is loaded when the book's panel opens (only while
// multi-role reading is offered and the book is eligible), and a start reads in multi-role mode when
// it is on for the book (or remembered as on) and a cast is selected.
import { logger } from "@/log";
import type { MultiRoleStart } from "../panel/panelSession";
import { multiRoleApi, type MultiRoleApi } from "./api";
import { loadBookMultiRole, type BookMultiRole, type BookStatusDeps } from "./bookStatus";
import { isRunning, isUsable, planVoice, selectedPlan, type VoicePlans } from "./plans";
import { AnalysisProgress, PROGRESS_TICK_MS, remainingMinutes } from "./progress";
import { setMultiRoleBook, useMultiRoleStore } from "./store";
import { createSsmlTransformer } from "./transform";

export const READING_ENABLED_PREFIX = "multiRoleReadingEnabled:";

const books = new Map<string, BookMultiRole>();

export interface OpenDeps extends Omit<BookStatusDeps, "api" | "alive" | "show"> {
  /**
   * Puts the book's file on the service unless it is there (before an analysis of a book without
   * a content resource); the book's service id afterwards.
   */
  ensureSource?(): Promise<string | undefined>;
}

interface OpenedBook {
  deps: OpenDeps & { api: MultiRoleApi };
  alive: () => boolean;
  load(): void;
}
const opened = new Map<string, OpenedBook>();

/** Loads the book's multi-role state when it is offered; returns the cancel. */
export function openBookMultiRole(
  bookKey: string,
  deps: OpenDeps & { api?: Partial<MultiRoleApi> },
): () => void {
  let alive = true;
  const state = useMultiRoleStore.getState();
  if (!state.enabled || !state.isBookEligible) return () => undefined;
  const api = { ...multiRoleApi, ...deps.api } as MultiRoleApi;
  let generation = 0;
  let ticker: ReturnType<typeof setInterval> | undefined;
  const stopTicker = () => {
    if (ticker !== undefined) clearInterval(ticker);
    ticker = undefined;
  };
  const entry: OpenedBook = { deps: { ...deps, api }, alive: () => alive, load: () => load() };
  const load = () => {
    const mine = ++generation;
    const current = () => alive && mine === generation;
    const progress = new AnalysisProgress();
    const showProgress = () =>
      setMultiRoleBook({
        progress: progress.percent,
        remainingMinutes: remainingMinutes(progress.remainingSeconds),
      });
    stopTicker();
    setMultiRoleBook({ statusLoading: true, progress: 0, remainingMinutes: undefined });
    void loadBookMultiRole({
      ...entry.deps,
      alive: current,
      show: ({ status, plans }) => {
        if (!current()) return;
        progress.update(status);
        showProgress();
        if (isRunning(status) && ticker === undefined)
          ticker = setInterval(() => {
            progress.tick();
            if (current()) showProgress();
          }, PROGRESS_TICK_MS);
        if (!isRunning(status)) stopTicker();
        const type = String(plans?.selected?.selectedType ?? "NONE").toUpperCase();
        setMultiRoleBook({ status, plans, ...(plans ? { readingEnabled: type !== "NONE" } : {}) });
      },
    })
      .then((loaded) => {
        if (current()) books.set(bookKey, loaded);
      })
      .catch((error: unknown) => logger.warn("tts.multi_role.load_failed", { error }))
      .finally(() => {
        if (!current()) return;
        stopTicker();
        setMultiRoleBook({ statusLoading: false });
      });
  };
  opened.set(bookKey, entry);
  load();
  return () => {
    alive = false;
    stopTicker();
    if (opened.get(bookKey) === entry) opened.delete(bookKey);
    books.delete(bookKey);
  };
}

export const ENABLE_FAILED_KEY = "reader_tts_service_error";
export const NO_POSITION = "Book CFI not found";

/**
 * Asks the service to analyse the book's characters from the reading position (a book the service
 * knows no content of has its file put back first when the service lacks it): a usable answer
 * brings the casts and turns multi-role reading on, a running one is followed until it ends.
 */
export async function enableBookMultiRole(
  bookKey: string,
  deps: { lang: string; position: string | undefined; storage?: Pick<Storage, "setItem"> },
): Promise<void> {
  const entry = opened.get(bookKey);
  if (!entry) return;
  if (!deps.position) throw new Error(NO_POSITION);
  const { api, contentResourceId } = entry.deps;
  setMultiRoleBook({ enableLoading: true });
  try {
    if (!contentResourceId && entry.deps.ensureSource) {
      const id = await entry.deps.ensureSource();
      if (!entry.alive()) return;
      if (id) entry.deps.bookId = id;
    }
    const { bookId } = entry.deps;
    const status = await api.enable({
      ...(contentResourceId ? { contentResourceId } : { bookId: bookId ?? "" }),
      lang: deps.lang.split(/[-_]/)[0] || "zh",
      position: deps.position,
    });
    if (!entry.alive()) return;
    if (status?.contentResourceId) {
      entry.deps.contentResourceId = status.contentResourceId;
      entry.deps.save({ contentResourceId: status.contentResourceId });
    }
    if (isUsable(status)) {
      entry.deps.save({ multiRoleStatus: status! });
      entry.deps.stored = { ...entry.deps.stored, status };
      remember(bookKey, true, deps.storage);
    }
    entry.load();
  } finally {
    setMultiRoleBook({ enableLoading: false });
  }
}

function remember(bookKey: string, on: boolean, storage?: Pick<Storage, "setItem">): void {
  try {
    (storage ?? window.localStorage).setItem(READING_ENABLED_PREFIX + bookKey, String(on));
  } catch {
    // storage refused: the store alone says whether it is on
  }
}

export const SAME_CHOICE_MS = 600;
let lastChoice: { key: string; at: number } | null = null;

/**
 * A cast chosen: the service hears the selection, multi-role reading turns on for the book. The
 * same cast chosen again within 600 ms is ignored (false).
 */
export async function chooseCast(
  bookKey: string,
  selectedType: "SMART" | "CUSTOM",
  selectedId: string,
  deps: { now?: () => number; storage?: Pick<Storage, "setItem"> } = {},
): Promise<boolean> {
  const now = (deps.now ?? Date.now)();
  const key = `${bookKey}:${selectedType}:${selectedId}`;
  if (lastChoice?.key === key && now - lastChoice.at < SAME_CHOICE_MS) return false;
  lastChoice = { key, at: now };
  const book = books.get(bookKey);
  const entry = opened.get(bookKey);
  if (!book?.contentResourceId || !entry) return false;
  await entry.deps.api.select(book.contentResourceId, selectedType, selectedId);
  const plans = { ...book.plans, selected: { selectedType, selectedId } };
  book.plans = plans;
  entry.deps.save({ multiRoleVoicePlans: plans });
  remember(bookKey, true, deps.storage);
  setMultiRoleBook({ plans, readingEnabled: true });
  return true;
}

/** The casts changed in the editor (saved or deleted): kept for the book and shown. */
export function castsChanged(bookKey: string, plans: VoicePlans | null): void {
  const book = books.get(bookKey);
  const entry = opened.get(bookKey);
  if (!book || !entry || !plans) return;
  book.plans = plans;
  entry.deps.save({ multiRoleVoicePlans: plans });
  const type = String(plans.selected?.selectedType ?? "NONE").toUpperCase();
  setMultiRoleBook({ plans, readingEnabled: type !== "NONE" });
}

/** What the editor needs of the open book. */
export function bookCastContext(bookKey: string): { api: MultiRoleApi; contentResourceId: string } | null {
  const book = books.get(bookKey);
  const entry = opened.get(bookKey);
  return book?.contentResourceId && entry
    ? { api: entry.deps.api, contentResourceId: book.contentResourceId }
    : null;
}

export interface StartDeps {
  lang: string;
  emotion(): boolean;
  storage?: Pick<Storage, "getItem">;
  convert?: MultiRoleApi["convert"];
}

/** Multi-role reading for a start of the book, or null for normal reading. */
export function multiRoleStart(bookKey: string, deps: StartDeps): MultiRoleStart | null {
  const state = useMultiRoleStore.getState();
  const book = books.get(bookKey);
  if (!state.enabled || !state.isBookEligible || !book) return null;
  let remembered = false;
  try {
    remembered = (deps.storage ?? window.localStorage).getItem(READING_ENABLED_PREFIX + bookKey) === "true";
  } catch {
    // storage refused: only the service's selection counts
  }
  const plan = selectedPlan(book.plans);
  const voice = planVoice(plan);
  if (!(state.readingEnabled || remembered) || !plan || !voice) return null;
  const first = plan.previewScripts?.find((s) => s.voiceEngine === voice.voiceEngine);
  return {
    host: state.wsTtsHost,
    voice: { ...voice, ...(first?.voiceType ? { voiceType: first.voiceType } : {}) },
    transformer: (current, startPosition) =>
      createSsmlTransformer({
        contentResourceId: book.contentResourceId,
        plans: book.plans,
        lang: deps.lang,
        startPosition,
        emotion: deps.emotion,
        current,
        convert: deps.convert ?? multiRoleApi.convert,
      }),
  };
}

/** A single voice was chosen: multi-role reading goes off for the book and its cast selection is cleared. */
export function leaveMultiRole(
  bookKey: string,
  deps: { storage?: Pick<Storage, "setItem">; select?: MultiRoleApi["select"] } = {},
): void {
  setMultiRoleBook({ readingEnabled: false });
  remember(bookKey, false, deps.storage as Pick<Storage, "setItem"> | undefined);
  const book = books.get(bookKey);
  if (!book?.contentResourceId) return;
  if (book.plans) book.plans = { ...book.plans, selected: { selectedType: "NONE", selectedId: "" } };
  void (deps.select ?? multiRoleApi.select)(book.contentResourceId, "NONE", "").catch((error: unknown) =>
    logger.warn("tts.multi_role.select_failed", { error }),
  );
}

/** Forgets every book's state (tests). */
export function forgetMultiRoleBooks(): void {
  books.clear();
  opened.clear();
  lastChoice = null;
}
