// Full-book translation's configurations: a book's own and the global default (its first four
// fields), each value checked with a fallback to its default, and the target languages offered.
import type { BookTranslationTarget } from "@/reader/notes/translationMarks";
import { CLONE_READY, widenLocale } from "@/tts/voices/shape";
import { LANGUAGE_LABELS } from "./labels";

export type DisplayMode = "bilingual" | "translationOnly";
export type ReadMode = "originalOnly" | "bilingual" | "translationOnly";
export type UploadStatus = "idle" | "uploading" | "uploaded" | "failed";

export interface BookTranslateConfig {
  targetLanguage: string;
  displayMode: DisplayMode;
  readMode: ReadMode;
  sourceLanguage: string;
  translateEnabled: boolean;
  rememberChoice: boolean;
  updatedAt: number;
  uploadStatus: UploadStatus;
  uploadFileHash: string;
  uploadProgress: number;
  uploadError: string;
}

export type GlobalTranslateConfig = Pick<
  BookTranslateConfig,
  "targetLanguage" | "displayMode" | "readMode" | "sourceLanguage"
>;

export const GLOBAL_CONFIG_KEY = "fullBookTranslateGlobalConfig";

/** Targets offered while no read-aloud voices are listed. */
export const FALLBACK_TARGETS = ["zh", "en", "ja", "ko", "fr", "de", "es", "pt", "ru", "it", "vi", "th"];
const FRONT = ["en", "zh", "es", "pt", "de", "fr"];

const DISPLAY_MODES: readonly DisplayMode[] = ["bilingual", "translationOnly"];
const READ_MODES: readonly ReadMode[] = ["originalOnly", "bilingual", "translationOnly"];
const UPLOAD_STATUSES: readonly UploadStatus[] = ["idle", "uploading", "uploaded", "failed"];

const LANGUAGE_CODE = /^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$/;

const oneOf = <T extends string>(value: unknown, allowed: readonly T[], fallback: T): T =>
  allowed.includes(value as T) ? (value as T) : fallback;
const text = (value: unknown, fallback = ""): string => (typeof value === "string" ? value : fallback);

export function defaultConfig(interfaceLanguage: string, now: number): BookTranslateConfig {
  return {
    targetLanguage: interfaceLanguage,
    displayMode: "bilingual",
    readMode: "originalOnly",
    sourceLanguage: "",
    translateEnabled: false,
    rememberChoice: false,
    updatedAt: now,
    uploadStatus: "idle",
    uploadFileHash: "",
    uploadProgress: 0,
    uploadError: "",
  };
}

/** A stored configuration with every unknown value replaced by its default. */
export function readConfig(stored: unknown, interfaceLanguage: string, now: number): BookTranslateConfig {
  const base = defaultConfig(interfaceLanguage, now);
  if (typeof stored !== "object" || stored === null) return base;
  const value = stored as Record<string, unknown>;
  const target = text(value.targetLanguage);
  const source = text(value.sourceLanguage);
  const progress = Number(value.uploadProgress);
  return {
    targetLanguage: LANGUAGE_CODE.test(target) ? target : base.targetLanguage,
    displayMode: oneOf(value.displayMode, DISPLAY_MODES, base.displayMode),
    readMode: oneOf(value.readMode, READ_MODES, base.readMode),
    sourceLanguage: source === "" || LANGUAGE_CODE.test(source) ? source : base.sourceLanguage,
    translateEnabled: typeof value.translateEnabled === "boolean" ? value.translateEnabled : false,
    rememberChoice: typeof value.rememberChoice === "boolean" ? value.rememberChoice : false,
    updatedAt: Number.isFinite(value.updatedAt) ? (value.updatedAt as number) : now,
    uploadStatus: oneOf(value.uploadStatus, UPLOAD_STATUSES, base.uploadStatus),
    uploadFileHash: text(value.uploadFileHash),
    uploadProgress: Number.isFinite(progress) ? Math.min(100, Math.max(0, progress)) : 0,
    uploadError: text(value.uploadError),
  };
}

/** The book's configuration, else the global default's four fields over the defaults. */
export function effectiveConfig(
  book: unknown,
  global: unknown,
  interfaceLanguage: string,
  now: number,
): BookTranslateConfig {
  if (typeof book === "object" && book !== null) return readConfig(book, interfaceLanguage, now);
  const defaults = readConfig(global, interfaceLanguage, now);
  return {
    ...defaultConfig(interfaceLanguage, now),
    targetLanguage: defaults.targetLanguage,
    displayMode: defaults.displayMode,
    readMode: defaults.readMode,
    sourceLanguage: defaults.sourceLanguage,
  };
}

/** What a change stores: the read mode is always saved as "originalOnly". */
export function savedConfig(config: BookTranslateConfig, now: number): BookTranslateConfig {
  return { ...config, readMode: "originalOnly", updatedAt: now };
}

export function globalPart(config: BookTranslateConfig): GlobalTranslateConfig {
  const { targetLanguage, displayMode, readMode, sourceLanguage } = config;
  return { targetLanguage, displayMode, readMode, sourceLanguage };
}

/**
 * The target languages: the voices' primary languages (else the fixed list), sorted by code with
 * the interface language, en, zh, es, pt, de and fr in front.
 */
export function targetLanguages(voiceLanguages: readonly string[], interfaceLanguage: string): string[] {
  const primaries = voiceLanguages
    .map((tag) => tag.split(/[-_]/)[0]?.toLowerCase() ?? "")
    .filter((code) => code !== "");
  const codes = [...new Set(primaries.length ? primaries : FALLBACK_TARGETS)].sort();
  const front = [...new Set([interfaceLanguage.split("-")[0]!.toLowerCase(), ...FRONT])].filter((code) =>
    codes.includes(code),
  );
  return [...front, ...codes.filter((code) => !front.includes(code))];
}

/** The target a book's marks are made and shown under: the configured source, else the book's detected language. */
export function targetOfConfig(
  config: BookTranslateConfig,
  bookLanguage: string | undefined,
): BookTranslationTarget {
  return {
    targetLanguage: config.targetLanguage,
    sourceLanguage: config.sourceLanguage || bookLanguage || "",
  };
}

/** A read-aloud voice as the voice lists give it. */
export interface ListedVoice {
  lang?: unknown;
  voiceEngine?: unknown;
}

/** A cloned voice as the clone list gives it. */
export interface ListedClone {
  lang?: unknown;
  status?: unknown;
}

/** A cloud engine the voice lists carry but read-aloud never offers. */
export const UNOFFERED_ENGINE = "yunjiaxin";

/**
 * The languages of the voices read-aloud offers (cloud voices first, then the system's, then the
 * ready cloned voices, whose language is widened as the picker widens it), as primary subtags the
 * language table can label.
 */
export function voiceLanguages(
  cloud: readonly ListedVoice[],
  system: readonly ListedVoice[],
  clones: readonly ListedClone[] = [],
): string[] {
  const cloned = clones
    .filter((voice) => voice.status === CLONE_READY)
    .map((voice) => ({ lang: widenLocale(typeof voice.lang === "string" ? voice.lang : undefined) }));
  const codes = [...cloud.filter((voice) => voice.voiceEngine !== UNOFFERED_ENGINE), ...system, ...cloned]
    .map((voice) => (typeof voice.lang === "string" ? voice.lang.split(/[-_]/)[0]!.toLowerCase() : ""))
    .filter((code) => code !== "" && Object.hasOwn(LANGUAGE_LABELS, code));
  return [...new Set(codes)];
}
