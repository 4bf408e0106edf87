// The translation call and its answer cache (the last ten answers, the newest kept longest).
import { apiBase } from "@/services/config";
import { httpClient, type Envelope, type HttpClient } from "@/services/httpClient";
import type { TranslationRequest } from "./material";

export const TRANSLATE_PATH = `${apiBase}/translator/v1/translate/txt`;
export const CACHE_SIZE = 10;

export interface WordSense {
  posTag: string;
  translation: string;
}

/** The answer's fields, each checked to be text (or a list of text senses). */
export interface TranslationAnswer {
  normalizedWord: string;
  wordTrans: WordSense[];
  wordTransInTxt: string;
  isHasVoice: boolean;
  voiceUrl: string;
  /** The sentence's translation. */
  txtTrans: string;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");

/** The answer as text fields; senses whose part of speech says "other" are left out. */
export function readAnswer(data: unknown): TranslationAnswer {
  const record = (typeof data === "object" && data !== null ? data : {}) as Record<string, unknown>;
  const senses = Array.isArray(record.wordTrans) ? record.wordTrans : [];
  return {
    normalizedWord: text(record.normalizedWord),
    wordTrans: senses
      .map((sense) => {
        const entry = (typeof sense === "object" && sense !== null ? sense : {}) as Record<string, unknown>;
        return { posTag: text(entry.posTag), translation: text(entry.translation) };
      })
      .filter((sense) => sense.translation && !sense.posTag.toLowerCase().includes("other")),
    wordTransInTxt: text(record.wordTransInTxt),
    isHasVoice: record.isHasVoice === true,
    voiceUrl: text(record.voiceUrl),
    txtTrans: text(record.txtTrans ?? record.translation),
  };
}

export const cacheKey = (request: TranslationRequest): string =>
  JSON.stringify({
    word: request.word,
    txt: request.txt,
    fromLang: request.fromLang,
    wordStartIndex: request.wordStartIndex,
  });

export class AnswerCache {
  private readonly entries = new Map<string, TranslationAnswer>();

  constructor(private readonly size = CACHE_SIZE) {}

  get(key: string): TranslationAnswer | undefined {
    return this.entries.get(key);
  }

  set(key: string, answer: TranslationAnswer): void {
    this.entries.delete(key);
    this.entries.set(key, answer);
    while (this.entries.size > this.size) this.entries.delete(this.entries.keys().next().value!);
  }
}

export class TranslationFailed extends Error {
  readonly code = "TRANSLATION_FAILED";
}

/** Sends the request; any failure or a `code` other than 0 rejects with `TranslationFailed`. */
export async function requestTranslation(
  request: TranslationRequest,
  client: HttpClient = httpClient,
): Promise<TranslationAnswer> {
  let envelope: Envelope<unknown>;
  try {
    envelope = await client.post<Envelope<unknown>>(TRANSLATE_PATH, request, {
      skipGlobalBusinessError: true,
    });
  } catch (error) {
    throw new TranslationFailed("translation request failed", { cause: error });
  }
  if (String(envelope?.code) !== "0")
    throw new TranslationFailed(`translation refused: ${String(envelope?.code)}`);
  return readAnswer(envelope.data);
}
