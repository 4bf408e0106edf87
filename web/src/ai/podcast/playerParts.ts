// What the player shows besides the sound: its speakers (the voice's name as text, an avatar only
// from an http(s) address) and the book the podcast is about, opened in the reader as the shelf
// holds it (a text or PDF book by its EPUB conversion when one is there).
import { isSafeCoverUrl } from "@/store/covers/defaults";
import { findTextVersion, type LinkedRecord } from "@/reader/conversion/rules";
import type { CloudVoice } from "@/tts/voices/store";
import { webUrl, type PodcastSpeaker } from "./types";

export interface SpeakerRow {
  key: string;
  role: string;
  name: string;
  avatar?: string;
}

const avatarOf = (value: unknown): string | undefined =>
  isSafeCoverUrl(value) && webUrl(value) ? value : undefined;

/** One row per speaker: named by its voice (else its voice id, else its role). */
export function speakerRows(
  speakers: readonly PodcastSpeaker[] | undefined,
  voices: readonly CloudVoice[],
): SpeakerRow[] {
  return (speakers ?? []).map((speaker, index) => {
    const id = speaker.voiceId === undefined ? "" : String(speaker.voiceId);
    const voice = id ? voices.find((entry) => String(entry.voiceId ?? entry.id ?? "") === id) : undefined;
    const role = String(speaker.role ?? "");
    return {
      key: `${index}:${id}`,
      role,
      name: String(voice?.name ?? "") || id || role,
      avatar: avatarOf(speaker.avatarUrl) ?? avatarOf(voice?.avatar),
    };
  });
}

type ShelfRecord = LinkedRecord & { sourceBookId?: string | null };

const CONVERTIBLE = new Set(["TXT", "PDF"]);

/** The reader key to open the podcast's book with: its EPUB conversion for a text or PDF book. */
export function sourceBookKey(bookId: string | undefined, library: readonly ShelfRecord[]): string | null {
  if (!bookId) return null;
  const book =
    library.find((entry) => !entry.sourceBookId && entry.bookId === bookId) ??
    library.find((entry) => !entry.sourceBookId && entry.hash === bookId);
  if (!book) return bookId;
  const text = CONVERTIBLE.has(String(book.format ?? "").toUpperCase())
    ? findTextVersion(book, library)
    : undefined;
  const chosen = text ?? book;
  // The reader's key: a derived copy by its hash, else the service id, else the hash.
  return chosen.sourceBookId ? chosen.hash : chosen.bookId || chosen.hash;
}
