// The book's voice kept in step with the account service as the book's "voice" customisation:
// the newer of the local choice and the service's value wins; a choice is sent 2 s after it was
// made, when it differs from the voice last in step.
import { logger } from "@/log";

export const VOICE_KEY = "voice";
export const VOICE_SAVE_DELAY_MS = 2_000;

export interface VoiceFields {
  ttsVoiceId?: string;
  ttsVoiceEngine?: string;
  ttsVoiceUpdatedAt?: number;
}

export interface VoiceSyncDeps {
  getCustomizations(bookId: string): Promise<{ code?: number; data?: unknown }>;
  saveCustomizations(
    bookId: string,
    items: { key: string; value: string; updatedAt: number }[],
  ): Promise<unknown>;
  config: { get(): VoiceFields | null; patch(patch: VoiceFields): void };
}

/** Brings the book's voice in step; resolves the voice engine then in step (undefined: none). */
export async function syncBookVoice(bookId: string, deps: VoiceSyncDeps): Promise<string | undefined> {
  const local = deps.config.get() ?? {};
  const localVoice = local.ttsVoiceEngine || local.ttsVoiceId;
  const localAt = typeof local.ttsVoiceUpdatedAt === "number" ? local.ttsVoiceUpdatedAt : undefined;
  const sendLocal = async () => {
    if (!localVoice || localAt === undefined) return undefined;
    await deps.saveCustomizations(bookId, [{ key: VOICE_KEY, value: localVoice, updatedAt: localAt }]);
    return localVoice;
  };
  try {
    const answer = await deps.getCustomizations(bookId);
    const items = Array.isArray(answer?.data) ? (answer.data as Record<string, unknown>[]) : [];
    const remote = items.find((item) => item?.key === VOICE_KEY);
    const value = typeof remote?.value === "string" ? remote.value : undefined;
    const at = Number(remote?.updatedAt);
    if (!value) return await sendLocal();
    if (localAt !== undefined && Number.isFinite(at) && localAt > at) return await sendLocal();
    deps.config.patch({
      ttsVoiceId: value,
      ttsVoiceEngine: value,
      ...(Number.isFinite(at) ? { ttsVoiceUpdatedAt: at } : {}),
    });
    return value;
  } catch (error) {
    logger.warn("tts.voice.sync_failed", { error });
    return localVoice;
  }
}

/** A voice chosen for the book: saved at once, sent 2 s later when it differs from `synced()`. */
export function chooseBookVoice(
  bookId: string | undefined,
  voice: { id: string; engine: string },
  now: number,
  deps: VoiceSyncDeps,
  synced: { value: string | undefined },
): ReturnType<typeof setTimeout> | undefined {
  deps.config.patch({ ttsVoiceId: voice.id, ttsVoiceEngine: voice.engine, ttsVoiceUpdatedAt: now });
  if (!bookId || voice.engine === synced.value) return undefined;
  return setTimeout(() => {
    synced.value = voice.engine;
    void deps
      .saveCustomizations(bookId, [{ key: VOICE_KEY, value: voice.engine, updatedAt: now }])
      .catch((error: unknown) => logger.warn("tts.voice.save_failed", { error }));
  }, VOICE_SAVE_DELAY_MS);
}
