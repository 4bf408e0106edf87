// The reader's selection as a translation request, and the decisions the selection pop-up asks for.
import { getLocalCacheItem, setLocalCacheItems } from "@/frame/localCache";
import { readerSlots } from "@/reader/slots";
import { primaryLanguage } from "./detect";
import {
  FALLBACK_LANGUAGE,
  buildRequest,
  elementLanguage,
  offersTranslation,
  selectionMaterial,
  type TranslationRequest,
} from "./material";
import { AnswerCache, cacheKey, requestTranslation, type TranslationAnswer } from "./request";

/** A cached answer still shows the loading state this long, so that the card does not flicker. */
export const CACHED_ANSWER_DELAY_MS = 500;
export const SHOW_CARD_PREFIX = "ShowSelectWordModal.";

/**
 * The primary language the browser prefers; "en" when it names none (under the C locale our
 * engine reports "C", which is no language tag).
 */
export function readerLanguage(
  preferred: readonly string[] = typeof navigator === "undefined"
    ? []
    : [...(navigator.languages ?? []), navigator.language],
): string {
  const primary = primaryLanguage(preferred.find((tag) => typeof tag === "string" && tag.trim()));
  return /^[a-z]{2,3}$/.test(primary) ? primary : FALLBACK_LANGUAGE;
}

export function requestOfSelection(bookKey: string, range: Range): TranslationRequest {
  return buildRequest(selectionMaterial(range), {
    elementLanguage: elementLanguage(range.startContainer),
    bookLanguage: readerSlots().bookLanguage?.(bookKey),
  });
}

export function offeredFor(bookKey: string, range: Range): boolean {
  try {
    return offersTranslation(
      requestOfSelection(bookKey, range),
      readerLanguage(),
      readerSlots().bookLanguage?.(bookKey),
    );
  } catch {
    return true;
  }
}

export const wasLeftOpen = (bookKey: string): boolean =>
  getLocalCacheItem(SHOW_CARD_PREFIX + bookKey) === "1";

export function rememberOpen(bookKey: string, open: boolean): void {
  setLocalCacheItems({ [SHOW_CARD_PREFIX + bookKey]: open ? "1" : "0" });
}

export interface AnswerSource {
  cache: AnswerCache;
  send: (request: TranslationRequest) => Promise<TranslationAnswer>;
  wait: (ms: number) => Promise<void>;
}

const sharedSource: AnswerSource = {
  cache: new AnswerCache(),
  send: (request) => requestTranslation(request),
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

/** The answer from the cache (after the short loading pause) or from the service, then cached. */
export async function answerFor(request: TranslationRequest, source: AnswerSource = sharedSource) {
  const key = cacheKey(request);
  const cached = source.cache.get(key);
  if (cached) {
    await source.wait(CACHED_ANSWER_DELAY_MS);
    return cached;
  }
  const answer = await source.send(request);
  source.cache.set(key, answer);
  return answer;
}
