// Whether a book is offered podcasts: the feature is on, the user may make podcasts (see
// entitlement.ts) and the book's language is supported.
import { languageMatches } from "@/engine";
import { podcastSettings, type PodcastSettings } from "./settings";

export function podcastsAvailable(
  bookLanguage: string | null | undefined,
  entitled: boolean,
  current: PodcastSettings = podcastSettings(),
): boolean {
  return Boolean(
    current.enabled && entitled && bookLanguage && languageMatches(bookLanguage, current.supportedLanguages),
  );
}
