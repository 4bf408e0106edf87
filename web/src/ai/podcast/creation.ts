// The creation dialog's choices: why no podcast can be made, the language and voices it opens
// with, the output languages it offers, and the request it sends.
import type { CreateRequest, PodcastOptions, RoleVoice } from "./api";
import type { PodcastMode } from "./types";

export const PROMPT_LIMIT = 500;
export const FALLBACK_LANGUAGE_ORDER = ["en", "zh", "es", "pt", "de", "fr"] as const;

const REASON_KEYS: Readonly<Record<string, string>> = {
  ACTIVE_UNPLAYABLE_TASK: "ai_podcast_unavailable_active",
  BOOK_UNAVAILABLE: "ai_podcast_unavailable_book",
  DEFAULT_VOICE_UNAVAILABLE: "ai_podcast_unavailable_voice",
};

/** The warning shown instead of the dialog, or null when a podcast can be made. */
export function unavailableKey(options: PodcastOptions): string | null {
  if (options.canCreate) return null;
  return REASON_KEYS[String(options.unavailableReason)] ?? "ai_podcast_unavailable_entitlement";
}

const primary = (tag: string) => tag.toLowerCase().replace(/_/g, "-").split("-")[0] ?? "";
const same = (a: string, b: string) =>
  a.toLowerCase().replace(/_/g, "-") === b.toLowerCase().replace(/_/g, "-");

/** The wanted languages' first exact match, else the first by primary subtag, else the first. */
export function pickLanguage(available: readonly string[], wanted: readonly string[]): string | undefined {
  for (const want of wanted) {
    const exact = available.find((code) => same(code, want));
    if (exact) return exact;
  }
  for (const want of wanted) {
    const near = available.find((code) => primary(code) === primary(want));
    if (near) return near;
  }
  return available[0];
}

export type DialogMode = "dialogue" | "deep";

export interface ModeVoices {
  dialogue: { host?: string; guest?: string };
  deep: { host?: string };
}

export interface InitialChoice {
  language: string | undefined;
  mode: DialogMode;
  voices: ModeVoices;
}

const voiceOf = (voices: RoleVoice[] | undefined, role: RoleVoice["role"]) =>
  voices?.find((voice) => voice.role === role)?.voiceId;

/**
 * What the dialog opens with. `systemLanguages` are the system's and the interface's; `isAvailable`
 * tells a voice the user can use; `fallback` are the book's read-aloud voice and the recent ones.
 */
export function initialChoice(
  options: PodcastOptions,
  systemLanguages: readonly string[],
  isAvailable: (voiceId: string) => boolean,
  fallback: readonly string[],
): InitialChoice {
  const languages = options.languages ?? [];
  const preference = options.preference;
  const language =
    preference?.languageCode && languages.some((code) => same(code, preference.languageCode!))
      ? preference.languageCode
      : pickLanguage(languages, systemLanguages);
  const defaults = options.languageDefaults?.find((entry) => language && same(entry.languageCode, language));
  const modeDefault = (mode: PodcastMode) =>
    defaults?.modeDefaults?.find((entry) => entry.mode === mode)?.roleVoices;
  const fromPreference = (mode: PodcastMode) =>
    preference?.mode === mode ? preference.roleVoices : undefined;
  const usable = fallback.filter(isAvailable);
  const choose = (voiceId: string | undefined, skip?: string) =>
    voiceId && isAvailable(voiceId) ? voiceId : (usable.find((id) => id !== skip) ?? usable[0]);
  const dialogueVoices = fromPreference("DIALOGUE") ?? modeDefault("DIALOGUE");
  const deepVoices = fromPreference("DEEP_DIVE") ?? modeDefault("DEEP_DIVE");
  const host = choose(voiceOf(dialogueVoices, "HOST"));
  return {
    language,
    mode: preference?.mode === "DIALOGUE" ? "dialogue" : "deep",
    voices: {
      dialogue: { host, guest: choose(voiceOf(dialogueVoices, "GUEST"), host) },
      deep: { host: choose(voiceOf(deepVoices, "HOST")) },
    },
  };
}

/**
 * The output languages offered: the voices' languages the options allow, ordered by the book
 * voice's language, the detected book language, the interface language, then a fixed list.
 */
export function outputLanguages(
  voiceLanguages: readonly string[],
  allowed: readonly string[],
  priority: readonly (string | null | undefined)[],
): string[] {
  const allowedPrimaries = new Set(allowed.map(primary));
  const offered: string[] = [];
  for (const code of voiceLanguages) {
    if (allowedPrimaries.has(primary(code)) && !offered.some((held) => primary(held) === primary(code)))
      offered.push(code);
  }
  const order = [...priority.filter((code): code is string => Boolean(code)), ...FALLBACK_LANGUAGE_ORDER].map(
    primary,
  );
  const rank = (code: string) => {
    const at = order.indexOf(primary(code));
    return at < 0 ? order.length : at;
  };
  return offered
    .map((code, at) => ({ code, at }))
    .sort((a, b) => rank(a.code) - rank(b.code) || a.at - b.at)
    .map((entry) => entry.code);
}

/** Instructions as typed: longer input is cut to the limit. */
export const cutPrompt = (text: string) => [...text].slice(0, PROMPT_LIMIT).join("");

export interface Voice {
  voiceId: string;
  cloned?: boolean;
}

export interface Generation {
  mode: DialogMode;
  language: string;
  prompt: string;
  host?: Voice;
  guest?: Voice;
}

/** The create request; null when a voice the mode needs is missing. */
export function createPayload(
  choice: Generation,
  optionLanguages: readonly string[],
  ids: { requestId: string; bookId: string; sessionId: string; sequenceId: string },
): CreateRequest | null {
  if (!choice.host || (choice.mode === "dialogue" && !choice.guest)) return null;
  const role = (voice: Voice, name: RoleVoice["role"]): RoleVoice => ({
    role: name,
    voiceId: voice.voiceId,
    voiceType: voice.cloned ? "CLONED" : "PUBLIC",
  });
  const roleVoices = [role(choice.host, "HOST")];
  if (choice.mode === "dialogue") roleVoices.push(role(choice.guest!, "GUEST"));
  return {
    ...ids,
    mode: choice.mode === "dialogue" ? "DIALOGUE" : "DEEP_DIVE",
    languageCode:
      optionLanguages.find((code) => primary(code) === primary(choice.language)) ?? choice.language,
    prompt: cutPrompt(choice.prompt).trim(),
    roleVoices,
  };
}
