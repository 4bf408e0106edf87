// Expressive reading: the account's entitlements (asked once a book opens, and again when another
// account signs in over it), whether the book qualifies (dialogue-heavy fiction in a supported
// language), and the expressive switch. The switch's choice is kept in the local cache; in force it
// is only with the entitlement and for an eligible book. A change while the first batch loads is
// refused; otherwise the panel hears of it and restarts a playing session with the new setting.
import type { View } from "@/engine";
import { updateViewEligibility, type EligibilityCache } from "@/engine/novel";
import { currentUserId, getLocalCacheItem, setLocalCacheItems } from "@/frame/localCache";
import { logger } from "@/log";
import { eventBus } from "@/services";
import { BUS_EVENTS } from "@/services/eventBus";
import { apiBase } from "@/services/config";
import { httpClient, type Envelope } from "@/services/httpClient";
import { EMOTION_CHANGE_EVENT, LOADING_RETRY_KEY } from "../panel/panelSession";
import { useReadAloudStatusStore } from "../statusStore";
import {
  NO_ENTITLEMENTS,
  podcastRefusalCount,
  useEntitlementStore,
  type Entitlements,
} from "./entitlementStore";

export const ENTITLEMENTS_PATH = "/entitlements";
export const EMOTION_CODE = "MULTI_EMOTION_TTS";
export const MULTI_ROLE_CODE = "MULTI_ROLE_TTS";
export const PODCAST_CODE = "AI_PODCAST";
export const EMOTION_CACHE_KEY = "emotionEnhanceEnabled";

export interface Entitlement {
  entitlementCode: string;
  valid?: boolean;
}

export { NO_ENTITLEMENTS, useEntitlementStore, type Entitlements } from "./entitlementStore";

type Getter = (url: string) => Promise<unknown>;
let getter: Getter = (url) => httpClient.get(url, { skipGlobalBusinessError: true, silent: true });

/** Replaces the request (tests). */
export function setEntitlementGetter(next: Getter | null): void {
  getter = next ?? ((url) => httpClient.get(url, { skipGlobalBusinessError: true, silent: true }));
}

export const entitlementsUrl = (codes: readonly string[] = [EMOTION_CODE]): string =>
  `${apiBase}${ENTITLEMENTS_PATH}?codes=${codes.map(encodeURIComponent).join(",")}`;

/** The list of an answer: a list, or an envelope's list; anything else is none. */
function entitlementList(answer: unknown): Entitlement[] {
  const raw = Array.isArray(answer) ? answer : (answer as Envelope | null)?.data;
  if (!Array.isArray(raw)) return [];
  return raw.filter(
    (e): e is Entitlement =>
      typeof e === "object" && e !== null && typeof (e as Entitlement).entitlementCode === "string",
  );
}

/** What the codes grant: emotion and multi-role when present, the podcast only when valid too. */
export function grantedBy(list: readonly Entitlement[]): Entitlements {
  const has = (code: string) => list.some((e) => e.entitlementCode === code);
  return {
    emotion: has(EMOTION_CODE),
    multiRole: has(MULTI_ROLE_CODE),
    podcast: list.some((e) => e.entitlementCode === PODCAST_CODE && e.valid === true),
  };
}

/** Asks the three entitlements; any failure means none. */
export async function requestEntitlements(): Promise<Entitlements> {
  try {
    return grantedBy(
      entitlementList(await getter(entitlementsUrl([EMOTION_CODE, MULTI_ROLE_CODE, PODCAST_CODE]))),
    );
  } catch (error) {
    logger.warn("tts.entitlements.failed", { error });
    return NO_ENTITLEMENTS;
  }
}

let asked: { userId: string | null; bookKey: string; done: Promise<Entitlements> } | null = null;
let openBook: string | null = null;

/** The entitlements for a book that opened (asked once per user and book). */
export function loadBookEntitlements(
  bookKey: string,
  userId: string | null = currentUserId(),
): Promise<Entitlements> {
  if (asked?.bookKey === bookKey && asked.userId === userId) return asked.done;
  const refusals = podcastRefusalCount();
  const done = requestEntitlements().then((granted) => {
    if (asked?.done === done) {
      // A refusal heard while this was asked outlasts its podcast entitlement.
      const podcast = granted.podcast && podcastRefusalCount() === refusals;
      useEntitlementStore.setState({ ...granted, podcast, bookKey });
      useReadAloudStatusStore.getState().setHasEmotionEntitlement(granted.emotion);
      applyEmotionSetting();
    }
    return granted;
  });
  asked = { userId, bookKey, done };
  return done;
}

/** Forgets what was asked (tests, a user change). */
export function forgetEntitlements(): void {
  asked = null;
  useEntitlementStore.setState({ ...NO_ENTITLEMENTS, bookKey: null });
  useReadAloudStatusStore.getState().setHasEmotionEntitlement(false);
  applyEmotionSetting();
}

/** A book opened: an account's entitlements are asked for it, a guest's once it signs in. */
export function entitlementsBookOpened(bookKey: string): void {
  openBook = bookKey;
  if (currentUserId()) void loadBookEntitlements(bookKey);
}

export function entitlementsBookClosed(bookKey: string): void {
  if (openBook === bookKey) openBook = null;
}

// Another user's entitlements are not this one's: they are forgotten, and an account asks its own
// for the open book.
eventBus.on(BUS_EVENTS.globalUserChange, () => {
  const userId = currentUserId();
  if (asked && asked.userId === userId) return;
  forgetEntitlements();
  if (userId && openBook) void loadBookEntitlements(openBook, userId);
});

export const localEligibilityCache: EligibilityCache = {
  get: (key) => getLocalCacheItem(key),
  set: (key, value) => setLocalCacheItems({ [key]: value }),
};

/** Whether the open book qualifies, computed once per language and cached. */
export async function checkBookEligibility(
  bookKey: string,
  view: Pick<View, "book">,
  bookLanguage: string | undefined,
  cache: EligibilityCache = localEligibilityCache,
): Promise<void> {
  const store = useReadAloudStatusStore.getState();
  await updateViewEligibility(
    bookKey,
    view.book ?? null,
    cache,
    (eligible) => {
      store.setIsBookEligible(eligible);
      applyEmotionSetting();
    },
    { bookLanguage: bookLanguage ?? null, hasDocument: !!view.book, logger },
  );
}

/** The user's choice as kept (off when never made). */
export const storedEmotionChoice = (): boolean => getLocalCacheItem(EMOTION_CACHE_KEY) === true;

/** Puts the setting in force: the kept choice, off without the entitlement or for a book that does not qualify. */
export function applyEmotionSetting(): boolean {
  const status = useReadAloudStatusStore.getState();
  const on = storedEmotionChoice() && status.hasEmotionEntitlement && status.isBookEligible;
  if (status.emotionEnhanceEnabled !== on) status.setEmotionEnhanceEnabled(on);
  return on;
}

export type SwitchOutcome = "refused" | "unavailable" | "enabled" | "disabled";

/** The switch pressed: refused while the first batch loads; otherwise kept, shown and announced. */
export function switchEmotion(bookKey: string, on: boolean, notify: (key: string) => void): SwitchOutcome {
  const status = useReadAloudStatusStore.getState();
  if (status.ttsPreload) {
    notify(LOADING_RETRY_KEY);
    return "refused";
  }
  if (on && (!status.hasEmotionEntitlement || !status.isBookEligible)) return "unavailable";
  setLocalCacheItems({ [EMOTION_CACHE_KEY]: on });
  notify(on ? "reader_tts_emotion_enabled_toast" : "reader_tts_emotion_disabled_toast");
  applyEmotionSetting();
  void eventBus
    .dispatch(EMOTION_CHANGE_EVENT, { bookKey, enabled: on })
    .catch((error: unknown) => logger.warn("tts.emotion.change_failed", { error }));
  return on ? "enabled" : "disabled";
}
