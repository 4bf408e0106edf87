// Multi-role reading for an open book: its state is loaded when the book's panel opens (only while
// multi-role reading is offered and the book is eligible), and a start reads in multi-role mode when
// it is on for the book (or remembered as on) and a cast is selected.
import { logger } from "@/log";
import type { MultiRoleStart } from "../panel/panelSession";
import { multiRoleApi, type MultiRoleApi } from "./api";
import { loadBookMultiRole, type BookMultiRole, type BookStatusDeps } from "./bookStatus";
import { planVoice, selectedPlan } from "./plans";
import { setMultiRoleBook, useMultiRoleStore } from "./store";
import { createSsmlTransformer } from "./transform";

export const READING_ENABLED_PREFIX = "multiRoleReadingEnabled:";

const books = new Map<string, BookMultiRole>();

/** Loads the book's multi-role state when it is offered; returns the cancel. */
export function openBookMultiRole(
  bookKey: string,
  deps: Omit<BookStatusDeps, "api" | "alive" | "show"> & { api?: BookStatusDeps["api"] },
): () => void {
  let alive = true;
  const state = useMultiRoleStore.getState();
  if (!state.enabled || !state.isBookEligible) return () => undefined;
  setMultiRoleBook({ statusLoading: true });
  void loadBookMultiRole({
    ...deps,
    api: deps.api ?? multiRoleApi,
    alive: () => alive,
    show: ({ status, plans }) => {
      if (!alive) return;
      const type = String(plans?.selected?.selectedType ?? "NONE").toUpperCase();
      setMultiRoleBook({ status, ...(plans ? { readingEnabled: type !== "NONE" } : {}) });
    },
  })
    .then((loaded) => {
      if (alive) books.set(bookKey, loaded);
    })
    .catch((error: unknown) => logger.warn("tts.multi_role.load_failed", { error }))
    .finally(() => alive && setMultiRoleBook({ statusLoading: false }));
  return () => {
    alive = false;
    books.delete(bookKey);
  };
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
  try {
    (deps.storage ?? window.localStorage).setItem(READING_ENABLED_PREFIX + bookKey, "false");
  } catch {
    // storage refused: the store alone says it is off
  }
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
}
