// The picker's voices: one offered entry per voice of every kind (cloud, system, cloned), the
// offered list, tags and gender, preference keys, and the tabs' filters and order.
import type { CloudVoice, SystemVoice } from "./store";

export type VoiceKind = "cloud" | "system" | "clone";

/** A cloned voice as the clone list gives it. */
export interface ClonedVoice {
  voiceId: string | number;
  ttsId: string;
  title: string;
  portrait?: string;
  demoAudio?: string;
  lang?: string;
  langDetail?: string;
  status?: number;
}

export const CLONE_READY = 1;
/** An engine id never offered. */
const HIDDEN_ENGINE = "yunjiaxin";

/** One row of the picker. */
export interface OfferedVoice {
  kind: VoiceKind;
  name: string;
  /** Engine id (cloud and cloned voices); "" for system voices. */
  voiceEngine: string;
  /** Numeric service id (cloud, cloned); the URI for system voices. */
  id: string;
  voiceType: string;
  lang: string;
  langDetail?: string;
  avatar?: string;
  previewUrl?: string;
  gender?: "male" | "female";
  textures: string[];
  scenes: string[];
  isRecommend?: boolean;
  voiceURI?: string;
  localService?: boolean;
}

/** Bare language codes widened to a locale. */
export const LOCALE_OF: Readonly<Record<string, string>> = {
  en: "en-US",
  zh: "zh-CN",
  es: "es-ES",
  pt: "pt-BR",
  de: "de-DE",
  fr: "fr-FR",
  ja: "ja-JP",
  ko: "ko-KR",
  tr: "tr-TR",
  ru: "ru-RU",
  nl: "nl-NL",
  cs: "cs-CZ",
  ar: "ar-SA",
  pl: "pl-PL",
  el: "el-GR",
  vi: "vi-VN",
  id: "id-ID",
  ms: "ms-MY",
  th: "th-TH",
};

/** A bare language code widened to its locale; a locale stays; empty gives "zh-CN". */
export function widenLocale(lang: string | undefined): string {
  const code = (lang ?? "").trim();
  if (!code) return "zh-CN";
  return LOCALE_OF[code.toLowerCase()] ?? code;
}

export const primaryOf = (lang: string | undefined): string => (lang ?? "").split(/[-_]/)[0]!.toLowerCase();

/** Tags from an array of texts or of {name}, or one text cut at ",", "|" or "/". */
export function tagsOf(value: unknown): string[] {
  const raw: unknown[] = Array.isArray(value) ? value : typeof value === "string" ? value.split(/[,|/]/) : [];
  const names = raw.map((item) =>
    typeof item === "string"
      ? item
      : item && typeof item === "object" && typeof (item as { name?: unknown }).name === "string"
        ? (item as { name: string }).name
        : "",
  );
  return [...new Set(names.map((name) => name.trim()).filter(Boolean))];
}

const firstTags = (voice: Record<string, unknown>, fields: readonly string[]): string[] => {
  for (const field of fields) {
    const tags = tagsOf(voice[field]);
    if (tags.length) return tags;
  }
  return [];
};

const MALE = new Set(["male", "man", "男", "男声"]);
const FEMALE = new Set(["female", "woman", "女", "女声"]);

export function genderOf(value: unknown): "male" | "female" | undefined {
  const text = typeof value === "string" ? value.trim().toLowerCase() : "";
  return MALE.has(text) ? "male" : FEMALE.has(text) ? "female" : undefined;
}

const text = (value: unknown): string | undefined =>
  typeof value === "string" && value !== "" ? value : undefined;

/** Only https URLs and data: URLs play or show (data: URLs only as the page made them). */
export function isPlayableUrl(url: unknown): url is string {
  if (typeof url !== "string") return false;
  if (url.startsWith("data:audio/")) return true;
  try {
    return new URL(url).protocol === "https:";
  } catch {
    return false;
  }
}

/** An audio address the service gave (a voice's demo, a clone's rendition): https only. */
export function isServiceAudioUrl(url: unknown): url is string {
  return isPlayableUrl(url) && !url.startsWith("data:");
}

export function fromCloud(voice: CloudVoice): OfferedVoice {
  const record = voice as Record<string, unknown>;
  const id = record.id ?? record.voiceId;
  const preview = [record.demoFile, record.demoAudio, record.hIntVoiceURL].find(isServiceAudioUrl);
  return {
    kind: "cloud",
    name: String(voice.name ?? ""),
    voiceEngine: String(voice.voiceEngine ?? ""),
    id: id === undefined || id === null ? "" : String(id),
    voiceType: text(record.voiceType) ?? "PUBLIC",
    lang: String(voice.lang ?? ""),
    langDetail: text(record.langDetail),
    avatar: text(record.avatar),
    previewUrl: preview,
    gender: genderOf(record.gender ?? record.sex),
    textures: firstTags(record, ["textureTags", "tags", "labels", "voiceTags"]),
    scenes: firstTags(record, ["sceneTags", "scenes", "scene", "usageScenes", "useScene"]),
    isRecommend: !!record.isRecommend,
  };
}

export function fromSystem(voice: SystemVoice): OfferedVoice {
  return {
    kind: "system",
    name: voice.name,
    voiceEngine: "",
    id: voice.voiceURI,
    voiceType: "SYSTEM",
    lang: voice.lang,
    voiceURI: voice.voiceURI,
    localService: voice.localService,
    textures: [],
    scenes: [],
  };
}

export function fromClone(voice: ClonedVoice): OfferedVoice {
  return {
    kind: "clone",
    name: String(voice.title ?? ""),
    voiceEngine: String(voice.ttsId ?? ""),
    id: String(voice.voiceId ?? ""),
    voiceType: "CLONE",
    lang: widenLocale(voice.lang),
    langDetail: voice.langDetail,
    avatar: voice.portrait,
    previewUrl: isServiceAudioUrl(voice.demoAudio) ? voice.demoAudio : undefined,
    textures: [],
    scenes: [],
  };
}

/**
 * Cloud then system voices, each ready cloned voice inserted before the first voice of its
 * primary language (at the front when none); the hidden engine never offered.
 */
export function offeredVoices(
  cloud: readonly CloudVoice[],
  system: readonly SystemVoice[],
  clones: readonly ClonedVoice[],
): OfferedVoice[] {
  const list = [...cloud.map(fromCloud), ...system.map(fromSystem)];
  for (const clone of clones) {
    if (clone.status !== CLONE_READY) continue;
    const entry = fromClone(clone);
    const at = list.findIndex((v) => primaryOf(v.lang) === primaryOf(entry.lang));
    list.splice(at < 0 ? 0 : at, 0, entry);
  }
  return uniqueVoices(list.filter((v) => v.voiceEngine !== HIDDEN_ENGINE));
}

/** Unique per kind and id (the first kept). */
export function uniqueVoices(list: readonly OfferedVoice[]): OfferedVoice[] {
  const seen = new Set<string>();
  return list.filter((v) => {
    const key = `${v.kind}:${v.id || v.name}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

/** "PUBLIC:12" or "CLONE:7"; undefined for system voices and non-numeric cloud ids. */
export function preferenceKey(voice: Pick<OfferedVoice, "kind" | "id" | "voiceType">): string | undefined {
  if (voice.kind === "system" || !voice.id) return undefined;
  if (voice.kind === "clone") return `CLONE:${voice.id}`;
  if (voice.voiceType !== "PUBLIC" || !/^\d+$/.test(voice.id)) return undefined;
  return `PUBLIC:${voice.id}`;
}

export interface PreferenceEntry {
  voiceId: string;
  voiceType: string;
  addedAt: number;
}

export const entryKey = (entry: Pick<PreferenceEntry, "voiceId" | "voiceType">): string =>
  `${entry.voiceType}:${entry.voiceId}`;

/** The voices of preference entries, in the entries' order. */
export function voicesOfEntries(
  entries: readonly Pick<PreferenceEntry, "voiceId" | "voiceType">[],
  voices: readonly OfferedVoice[],
): OfferedVoice[] {
  const byKey = new Map<string, OfferedVoice>();
  for (const voice of voices) {
    const key = preferenceKey(voice);
    if (key && !byKey.has(key)) byKey.set(key, voice);
  }
  return entries.flatMap((entry) => byKey.get(entryKey(entry)) ?? []);
}

export type TabKey = "plaza" | "recent" | "favorite" | "offline" | "clone";

export interface TabFilters {
  /** The chosen locale ("" none). */
  lang: string;
  gender: "" | "male" | "female";
  textures: string[];
  scenes: string[];
}

export const NO_FILTERS: TabFilters = { lang: "", gender: "", textures: [], scenes: [] };

/** The book language the picker uses: the detected one unless a fallback, else the interface's, else "en". */
export function pickerBookLang(
  detected: { lang?: string; fallback?: boolean } | undefined,
  ui?: string,
): string {
  if (detected?.lang && !detected.fallback) return detected.lang;
  return ui || "en";
}

/** The starting filters of a tab: "plaza" and "offline" start with the book's locale when offered. */
export function initialFilters(tab: TabKey, bookLang: string, locales: readonly string[]): TabFilters {
  if (tab !== "plaza" && tab !== "offline") return NO_FILTERS;
  const exact = locales.find((l) => l.toLowerCase() === bookLang.toLowerCase());
  const primary = exact ?? locales.find((l) => primaryOf(l) === primaryOf(bookLang));
  return { ...NO_FILTERS, lang: primary ?? "" };
}

export const localesOf = (voices: readonly OfferedVoice[]): string[] =>
  [...new Set(voices.map((v) => v.lang).filter(Boolean))].sort();

export interface FilterChoices {
  genders: ("male" | "female")[];
  textures: string[];
  scenes: string[];
}

/** The filters' choices from the tab's voices of the chosen language. */
export function filterChoices(voices: readonly OfferedVoice[], lang: string): FilterChoices {
  const inLang = lang ? voices.filter((v) => primaryOf(v.lang) === primaryOf(lang)) : voices;
  const genders = new Set<"male" | "female">();
  const textures = new Set<string>();
  const scenes = new Set<string>();
  for (const v of inLang) {
    if (v.gender) genders.add(v.gender);
    for (const t of v.textures) textures.add(t);
    for (const s of v.scenes) scenes.add(s);
  }
  return {
    genders: (["male", "female"] as const).filter((g) => genders.has(g)),
    textures: [...textures],
    scenes: [...scenes],
  };
}

export function passes(voice: OfferedVoice, filters: TabFilters): boolean {
  if (filters.lang && primaryOf(voice.lang) !== primaryOf(filters.lang)) return false;
  if (filters.gender && voice.gender !== filters.gender) return false;
  if (filters.textures.length && !filters.textures.some((t) => voice.textures.includes(t))) return false;
  if (filters.scenes.length && !filters.scenes.some((s) => voice.scenes.includes(s))) return false;
  return true;
}

/** Without a chosen language: the book's language first, then Chinese, then the rest (stable). */
export function orderVoices(voices: readonly OfferedVoice[], bookLang: string): OfferedVoice[] {
  const book = primaryOf(bookLang);
  const rank = (v: OfferedVoice) => (primaryOf(v.lang) === book ? 0 : primaryOf(v.lang) === "zh" ? 1 : 2);
  return voices
    .map((voice, index) => ({ voice, index }))
    .sort((a, b) => rank(a.voice) - rank(b.voice) || a.index - b.index)
    .map((entry) => entry.voice);
}

/** A tab's rows: filtered, and ordered by language when none is chosen. */
export function tabRows(
  voices: readonly OfferedVoice[],
  filters: TabFilters,
  bookLang: string,
): OfferedVoice[] {
  const kept = voices.filter((v) => passes(v, filters));
  return filters.lang ? kept : orderVoices(kept, bookLang);
}

export interface SelectedVoice {
  kind: VoiceKind;
  id?: string;
  voiceEngine?: string;
  voiceURI?: string;
}

/** Whether a row is the selected voice: a clone by id; otherwise the same kind, by URI or engine id. */
export function isSelected(voice: OfferedVoice, selected: SelectedVoice | null | undefined): boolean {
  if (!selected || selected.kind !== voice.kind) return false;
  if (voice.kind === "clone") return !!selected.id && selected.id === voice.id;
  if (voice.kind === "system") return !!selected.voiceURI && selected.voiceURI === voice.voiceURI;
  return !!selected.voiceEngine && selected.voiceEngine === voice.voiceEngine;
}
