// Whether a book is offered podcasts: the feature is on and the book's language is supported.
import { languageMatches } from "@/engine";
import { podcastSettings, type PodcastSettings } from "./settings";

export function podcastsAvailable(
  bookLanguage: string | null | undefined,
  current: PodcastSettings = podcastSettings(),
): boolean {
  return Boolean(
    current.enabled && bookLanguage && languageMatches(bookLanguage, current.supportedLanguages),
  );
}
