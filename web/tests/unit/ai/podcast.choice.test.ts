import { describe, expect, it, vi } from "vitest";
import { sourceBookKey, speakerRows } from "@/ai/podcast/playerParts";
import { VOICE_PREVIEW_FOCUS_KEY, VoicePreview, orderedVoices } from "@/ai/podcast/voiceChoice";
import { claimAudioFocus, registerAudioFocus } from "@/tts/controller/audioFocus";
import type { CloudVoice } from "@/tts/voices/store";

const voice = (id: string, extra: Partial<CloudVoice> = {}): CloudVoice => ({
  name: `V${id}`,
  voiceEngine: "edge",
  lang: "en-US",
  voiceId: id,
  voiceType: "PUBLIC",
  ...extra,
});
const entry = (voiceId: string) => ({ voiceId, voiceType: "PUBLIC" });

describe("the dialog's voice order", () => {
  const list = ["1", "2", "3", "4", "5"].map((id) => voice(id));
  it.each([
    { what: "no preferences keep the list", favorites: [], recent: [], order: "12345" },
    { what: "favourites first, in their order", favorites: ["4", "2"], recent: [], order: "42135" },
    { what: "recent after favourites", favorites: ["5"], recent: ["3", "1"], order: "53124" },
    { what: "a voice in both counts once", favorites: ["3"], recent: ["3", "2"], order: "32145" },
    { what: "entries of unlisted voices are skipped", favorites: ["9"], recent: ["4"], order: "41235" },
  ])("$what", ({ favorites, recent, order }) => {
    const ordered = orderedVoices(list, favorites.map(entry), recent.map(entry));
    expect(ordered.map((v) => v.voiceId).join("")).toBe(order);
  });
});

describe("the voice preview", () => {
  const deferred = () => {
    const plays: { url: string; signal: AbortSignal; end: () => void }[] = [];
    const play = (url: string, _progress: unknown, signal: AbortSignal) =>
      new Promise<void>((resolve) => {
        plays.push({ url, signal, end: resolve });
        signal.addEventListener("abort", () => resolve());
      });
    return { plays, play };
  };

  it("pauses other sound under its own key, plays one at a time and stops on a second click", async () => {
    const { plays, play } = deferred();
    const changes: (string | null)[] = [];
    const preview = new VoicePreview(play, (key) => changes.push(key));
    const other = vi.fn();
    const release = registerAudioFocus("book-tts:x", other);
    void preview.toggle("host:a", "https://voices.test/a.mp3");
    expect(other).toHaveBeenCalledTimes(1);
    void preview.toggle("guest:b", "data:audio/wav;base64,AAAA");
    expect(plays[0]!.signal.aborted).toBe(true);
    expect(preview.playing).toBe("guest:b");
    const ended = preview.toggle("guest:b", "data:audio/wav;base64,AAAA");
    expect(plays[1]!.signal.aborted).toBe(true);
    await ended;
    expect(preview.playing).toBeNull();
    expect(plays).toHaveLength(2);
    expect(changes.at(-1)).toBeNull();
    release();
  });

  it("stops when another owner claims the focus, and the key is released when it ends", async () => {
    const { plays, play } = deferred();
    const preview = new VoicePreview(play);
    const done = preview.toggle("host:a", "https://voices.test/a.mp3");
    claimAudioFocus("ai-podcast-player");
    expect(plays[0]!.signal.aborted).toBe(true);
    await done;
    expect(preview.playing).toBeNull();
    // Nothing stays registered under the preview's key.
    const pause = vi.fn();
    const release = registerAudioFocus("probe", pause);
    claimAudioFocus(VOICE_PREVIEW_FOCUS_KEY);
    expect(pause).toHaveBeenCalledTimes(1);
    release();
  });

  it.each([
    "http://voices.test/a.mp3",
    "javascript:alert(1)",
    "file:///etc/passwd",
    "data:text/html,<b>x</b>",
    undefined,
  ])("plays nothing for %s", async (url) => {
    const { plays, play } = deferred();
    const preview = new VoicePreview(play);
    await preview.toggle("host:a", url);
    expect(plays).toHaveLength(0);
    expect(preview.playing).toBeNull();
  });
});

describe("the player's speakers", () => {
  const voices = [
    voice("ava", { name: "Ava", avatar: "https://img.test/ava.png" }),
    voice("ben", { name: "Ben" }),
  ];
  it.each([
    {
      what: "named by the voice, the speaker's avatar first",
      speaker: { voiceId: "ava", role: "HOST", avatarUrl: "http://img.test/h.png" },
      name: "Ava",
      avatar: "http://img.test/h.png",
    },
    {
      what: "the voice's avatar without the speaker's",
      speaker: { voiceId: "ava", role: "HOST" },
      name: "Ava",
      avatar: "https://img.test/ava.png",
    },
    {
      what: "no avatar for a script address",
      speaker: { voiceId: "ben", role: "GUEST", avatarUrl: "javascript:alert(1)" },
      name: "Ben",
      avatar: undefined,
    },
    {
      what: "no avatar for a page-made image",
      speaker: { voiceId: "ben", avatarUrl: "data:image/png;base64,AAAA" },
      name: "Ben",
      avatar: undefined,
    },
    {
      what: "a file address counts as none: the voice's shows",
      speaker: { voiceId: "ava", avatarUrl: "file:///x.png" },
      name: "Ava",
      avatar: "https://img.test/ava.png",
    },
    {
      what: "an unknown voice by its id",
      speaker: { voiceId: "zed", role: "GUEST" },
      name: "zed",
      avatar: undefined,
    },
    { what: "no voice by its role", speaker: { role: "HOST" }, name: "HOST", avatar: undefined },
  ])("$what", ({ speaker, name, avatar }) => {
    const [row] = speakerRows([speaker], voices);
    expect(row).toMatchObject({ name, avatar });
  });
  it("keeps a markup name as text data", () => {
    const [row] = speakerRows([{ voiceId: "x" }], [voice("x", { name: "<img src=x onerror=alert(1)>" })]);
    expect(row!.name).toBe("<img src=x onerror=alert(1)>");
  });
});

describe("the book the player opens", () => {
  const shelf = [
    { hash: "h-epub", bookId: "b-epub", format: "EPUB" },
    { hash: "h-pdf", bookId: "b-pdf", format: "PDF" },
    { hash: "h-pdf-text", bookId: "b-pdf-text", format: "EPUB", sourceBookId: "b-pdf" },
    { hash: "h-txt", bookId: "b-txt", format: "TXT" },
    { hash: "h-txt-text", format: "EPUB", sourceBookId: "b-txt" },
    { hash: "h-lone", bookId: "b-lone", format: "PDF" },
  ];
  it.each([
    { what: "an EPUB by its id", bookId: "b-epub", key: "b-epub" },
    { what: "a PDF by its conversion", bookId: "b-pdf", key: "h-pdf-text" },
    { what: "a text book by its conversion", bookId: "b-txt", key: "h-txt-text" },
    { what: "a PDF without a conversion itself", bookId: "b-lone", key: "b-lone" },
    { what: "a book not on the shelf by the service id", bookId: "b-gone", key: "b-gone" },
    { what: "no book id: nothing", bookId: undefined, key: null },
  ])("$what", ({ bookId, key }) => {
    expect(sourceBookKey(bookId, shelf)).toBe(key);
  });
});
