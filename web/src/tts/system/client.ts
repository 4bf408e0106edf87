// The system voices through the platform's speech synthesis. WebKitGTK's voices (Flite) carry no
// URI, are all marked remote, report no word boundaries and, without a sound server, end an
// utterance at once; a late "end" of a cancelled utterance must not end the next one. So voices are
// keyed by name when the URI is empty, all are local when none is, and a passage takes the events of
// its own utterance only, once.
import { readSystemVoices, useVoiceStore, type SystemVoice } from "../voices/store";

export const NOVELTY_VOICES = [
  "Albert",
  "Bad News",
  "Bahh",
  "Bells",
  "Boing",
  "Bubbles",
  "Cellos",
  "Eddy",
  "Flo",
  "Fred",
  "Good News",
  "Grandma",
  "Grandpa",
  "Jester",
  "Junior",
  "Kathy",
  "Organ",
  "Ralph",
  "Reed",
  "Rocko",
  "Sandy",
  "Shelley",
  "Superstar",
  "Trinoids",
  "Whisper",
  "Wobble",
  "Zarvox",
];
export const SPEAK_DELAY_MS = 100;
export const RETRY_EMPTY_MS = 1500;
export const VOICE_GONE = "所选离线音色已不可用，请重新选择音色";
export const NO_VOICE = "当前没有可用的离线音色";
export const NOT_PAUSED = "Speech synthesis is not paused";
export const SPEECH_FINISHED = "Speech finished";

export interface PassageMark {
  offset: number;
  name: string;
  text: string;
}

export type SystemSpeechEvent =
  | {
      code: "boundary";
      mark: string;
      message: string;
      charIndex: number;
      charLength: number;
      plainText: string;
      boundaryType: string;
    }
  | { code: "end"; message: string }
  | { code: "error"; message: string };

/** The passage's plain text and its marks (each at its offset in the text). */
export function parsePassage(ssml: string): { plainText: string; marks: PassageMark[] } {
  const body = ssml.replace(/<\/?speak[^>]*>/g, "");
  const clean = (s: string) =>
    s
      .replace(/<[^>]*>/g, "")
      .replace(/\r\n/g, "  ")
      .replace(/[\r\n]/g, " ")
      .replace(/^\s+/, "");
  const parts = body.split(/(?=<mark\b)/);
  let plainText = parts[0]!.startsWith("<mark") ? "" : clean(parts.shift()!);
  const marks: PassageMark[] = [];
  for (const part of parts) {
    const name = /^<mark\b[^>]*\bname\s*=\s*["']([^"']*)["']/.exec(part)?.[1] ?? "";
    const text = clean(part);
    marks.push({ offset: plainText.length, name, text });
    plainText += text;
  }
  return { plainText, marks };
}

/** The last mark at or before a character index. */
export function markAt(marks: PassageMark[], charIndex: number): PassageMark | undefined {
  let low = 0;
  let high = marks.length - 1;
  let found: PassageMark | undefined;
  while (low <= high) {
    const mid = (low + high) >> 1;
    if (marks[mid]!.offset <= charIndex) {
      found = marks[mid];
      low = mid + 1;
    } else high = mid - 1;
  }
  return found;
}

/** The platform's voices worth offering: no novelty voices, no remote ones, Apple's compact only. */
export function filterSystemVoices(voices: SystemVoice[]): SystemVoice[] {
  return voices.filter(
    (v) =>
      (!v.voiceURI.includes("com.apple") || v.voiceURI.includes("com.apple.voice.compact")) &&
      !NOVELTY_VOICES.some((n) => v.name.includes(n)) &&
      v.localService,
  );
}

const sameList = (a: SystemVoice[], b: SystemVoice[]) =>
  a.length === b.length &&
  a.every((v, i) => v.voiceURI === b[i]!.voiceURI && v.name === b[i]!.name && v.lang === b[i]!.lang);

type Synth = Pick<
  SpeechSynthesis,
  "getVoices" | "speak" | "cancel" | "pause" | "resume" | "paused" | "addEventListener"
>;

export interface SystemVoiceClientDeps {
  synth?: Synth;
  makeUtterance?: (text: string) => SpeechSynthesisUtterance;
  wait?: (ms: number) => Promise<void>;
  dispatch?: (name: string, detail: unknown) => void;
}

export class SystemVoiceClient {
  rate = 1;
  pitch = 1;
  voice: SystemVoice | null = null;
  readonly available: boolean;
  private abort: AbortController | null = null;
  private retried = false;
  private readonly synth: Synth | undefined;
  private readonly makeUtterance: (text: string) => SpeechSynthesisUtterance;
  private readonly wait: (ms: number) => Promise<void>;

  constructor(private readonly deps: SystemVoiceClientDeps = {}) {
    this.synth = "synth" in deps ? deps.synth : globalThis.speechSynthesis;
    this.available = !!this.synth;
    this.makeUtterance = deps.makeUtterance ?? ((text) => new SpeechSynthesisUtterance(text));
    this.wait = deps.wait ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
  }

  /** Registers for late voices; a stored list seeds the store until the platform delivers one. */
  init(stored?: SystemVoice[]): boolean {
    if (stored?.length && !useVoiceStore.getState().webVoices.length)
      useVoiceStore.setState({ webVoices: stored, webLoaded: true });
    this.synth?.addEventListener("voiceschanged", () => this.refresh());
    this.refresh();
    return this.available;
  }

  /** Reads the platform's list again; an empty list with one stored is retried once. */
  refresh(): void {
    const list = filterSystemVoices(readSystemVoices(this.synth));
    const { webVoices, webLoaded } = useVoiceStore.getState();
    if (!list.length && webVoices.length && !this.retried) {
      this.retried = true;
      void this.wait(RETRY_EMPTY_MS).then(() => this.refresh());
      return;
    }
    if (!webLoaded || !sameList(list, webVoices))
      useVoiceStore.setState({ webVoices: list, webLoaded: true });
  }

  getAllVoices(): SystemVoice[] {
    return useVoiceStore.getState().webVoices;
  }

  getVoices(lang: string): SystemVoice[] {
    const base = (l: string) => l.split(/[-_]/)[0]!.toLowerCase();
    const all = this.getAllVoices();
    return all.filter((v) => base(v.lang) === base(lang));
  }

  /** Ensures a voice: the chosen one if still present, else the first of the passage's language. */
  initDefaultVoice(ssml: string): SystemVoice {
    this.refresh();
    const all = this.getAllVoices();
    if (this.voice) {
      const chosen = this.voice;
      const present = all.find((v) => v.voiceURI === chosen.voiceURI || v.name === chosen.name);
      if (!present) throw new Error(VOICE_GONE);
      return (this.voice = present);
    }
    if (!all.length) throw new Error(NO_VOICE);
    let lang = /xml:lang\s*=\s*["']([^"']+)["']/.exec(ssml)?.[1] ?? "en";
    if (lang === "en" && /\p{Script=Han}/u.test(ssml)) lang = "zh";
    const voice = this.getVoices(lang)[0] ?? all[0]!;
    this.voice = voice;
    this.deps.dispatch?.("initVoiceId", { voiceId: voice.voiceURI, voice });
    return voice;
  }

  private platformVoice(): SpeechSynthesisVoice | undefined {
    const voice = this.voice;
    if (!voice) return undefined;
    const all = this.synth?.getVoices() ?? [];
    return (
      all.find((v) => !!v.voiceURI && v.voiceURI === voice.voiceURI) ??
      all.find((v) => v.name === voice.name && v.lang === voice.lang)
    );
  }

  private apply(utterance: SpeechSynthesisUtterance, lang: string): void {
    utterance.rate = this.rate;
    utterance.pitch = this.pitch;
    const voice = this.platformVoice();
    if (voice) utterance.voice = voice;
    utterance.lang = voice?.lang || lang;
  }

  /** Speaks a passage; yields its boundaries and one "end" or "error". */
  async *speak(
    ssml: string,
    signal: AbortSignal,
    preload = false,
    text?: string,
  ): AsyncGenerator<SystemSpeechEvent> {
    if (preload) return;
    this.abort?.abort();
    const own = new AbortController();
    this.abort = own;
    const onOuterAbort = () => own.abort();
    signal.addEventListener("abort", onOuterAbort);
    try {
      if (!this.synth) {
        yield { code: "error", message: "Speech synthesis is not available" };
        return;
      }
      try {
        this.initDefaultVoice(ssml);
      } catch (error) {
        yield { code: "error", message: (error as Error).message };
        return;
      }
      const { plainText, marks } = parsePassage(ssml);
      const spoken = text ?? plainText;
      const lang = /xml:lang\s*=\s*["']([^"']+)["']/.exec(ssml)?.[1] ?? "en";
      const utterance = this.makeUtterance(spoken);
      this.apply(utterance, lang);
      const queue: SystemSpeechEvent[] = [];
      let wake: (() => void) | null = null;
      let done = false;
      const push = (event: SystemSpeechEvent) => {
        if (done) return;
        if (event.code !== "boundary") done = true;
        queue.push(event);
        wake?.();
      };
      utterance.onboundary = (e) => {
        this.apply(utterance, lang);
        const mark = markAt(marks, e.charIndex);
        push({
          code: "boundary",
          mark: mark?.name ?? "",
          message: `${e.name} ${e.charIndex}/${e.charLength}`,
          charIndex: e.charIndex,
          charLength: e.charLength,
          plainText: spoken,
          boundaryType: e.name,
        });
      };
      utterance.onend = () => push({ code: "end", message: SPEECH_FINISHED });
      utterance.onerror = (e) =>
        push(
          e.error === "interrupted" || e.error === "canceled"
            ? { code: "end", message: SPEECH_FINISHED }
            : { code: "error", message: e.error },
        );
      this.synth.cancel();
      if (this.synth.paused) this.synth.resume();
      await this.wait(SPEAK_DELAY_MS);
      if (own.signal.aborted) return;
      this.synth.speak(utterance);
      const aborted = new Promise<void>((resolve) => own.signal.addEventListener("abort", () => resolve()));
      while (!own.signal.aborted) {
        const event = queue.shift();
        if (event) {
          yield event;
          if (event.code !== "boundary") return;
          continue;
        }
        await Promise.race([new Promise<void>((resolve) => (wake = resolve)), aborted]);
        wake = null;
      }
      done = true;
      // A later passage cancels for itself; cancelling here would end its utterance.
      if (this.abort === own) this.synth.cancel();
    } finally {
      signal.removeEventListener("abort", onOuterAbort);
      if (this.abort === own) this.abort = null;
    }
  }

  pause(): void {
    this.synth?.pause();
  }

  resume(): void {
    if (!this.synth?.paused) throw new Error(NOT_PAUSED);
    this.synth.resume();
  }

  stop(): void {
    this.abort?.abort();
    this.abort = null;
    this.synth?.cancel();
  }

  setRate(rate: number): void {
    this.rate = rate;
  }

  setPitch(pitch: number): void {
    this.pitch = pitch;
  }

  setVoice(voice: SystemVoice | string): void {
    this.voice =
      typeof voice === "string"
        ? (this.getAllVoices().find((v) => v.voiceURI === voice || v.name === voice) ?? null)
        : voice;
  }

  getGranularities(): string[] {
    return ["sentence"];
  }

  getVoiceId(): string | undefined {
    return this.voice?.voiceURI;
  }

  getVoiceLang(): string | undefined {
    return this.voice?.lang;
  }
}
