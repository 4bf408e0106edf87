// Creating a cloned voice: the reference file's checks, the cloning task, the wait for its
// renditions (asked at once and every 10 s), the save checks and the save itself. Failures are
// reported as the business exception of cloning with the step they happened in.
import { reportBusinessException } from "@/services";
import { apiBase } from "@/services/config";
import { httpClient, type Envelope } from "@/services/httpClient";
import { imageTypeOf } from "@/store/covers/sniff";
import { CLONE_PATH } from "../voices/clones";
import { isServiceAudioUrl } from "../voices/shape";
import { abortableWait } from "../wait";

export const REFERENCE_EXTENSIONS = ["mp3", "m4a", "wav", "flac", "mp4", "mov", "mkv"] as const;
export const MAX_REFERENCE_BYTES = 20_971_520;
export const MAX_PORTRAIT_BYTES = 2_097_152;
export const MAX_NAME_LENGTH = 50;
export const CLONE_POLL_MS = 10_000;
export const CLONE_TASK_PATH = "/listening/voices/clones/tasks";
export const CLONE_DEMOS_PATH = "/listening/voices/clones/demos";
export const CLONE_FAILED = "CLONE_FAILED";
export const STATUS_READY = 1;
export const STATUS_GENERATING = 2;
export const STATUS_FAILED = 3;
export const STATUS_PENDING = 4;

/** A refusal: the text's key and its values. */
export interface Refusal {
  key: string;
  values?: Record<string, string>;
}

const extensionOf = (name: string) =>
  name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "";

/** A reference file's refusal by its extension, then its size (before anything is read); null when it may go. */
export function checkReferenceFile(file: { name: string; size: number }): Refusal | null {
  if (!(REFERENCE_EXTENSIONS as readonly string[]).includes(extensionOf(file.name)))
    return { key: "library_import_unsupported_format", values: { formats: REFERENCE_EXTENSIONS.join(", ") } };
  if (file.size > MAX_REFERENCE_BYTES) return { key: "voice_upload_size_limit" };
  return null;
}

export interface CloneCandidate {
  url: string;
  name: string;
}

export type CloneOutcome =
  { kind: "ready"; candidates: CloneCandidate[] } | { kind: "failed"; code: string; message: string };

export interface CloneServiceCalls {
  get(url: string): Promise<unknown>;
  post(url: string, body: unknown): Promise<unknown>;
}

const quiet = { skipGlobalBusinessError: true, silent: true } as const;
const httpCalls: CloneServiceCalls = {
  get: (url) => httpClient.get(url, quiet),
  post: (url, body) => httpClient.post(url, body, quiet),
};
let calls = httpCalls;

/** Replaces the calls (tests). */
export function setCloneServiceCalls(next: CloneServiceCalls | null): void {
  calls = next ?? httpCalls;
}

const dataOf = (answer: unknown) => (answer as Envelope<Record<string, unknown>> | null)?.data;

function reportFailure(scene: string, voiceId: unknown, code: unknown, message: unknown): void {
  void reportBusinessException(CLONE_FAILED, {
    scene,
    voiceId,
    errorCode: typeof code === "number" ? code : undefined,
    code: String(code ?? ""),
    message: String(message ?? ""),
  });
}

/** Starts cloning from an uploaded file; the new voice's id, or null (reported). */
export async function startCloning(fileId: string): Promise<string | null> {
  try {
    const id = dataOf(await calls.post(`${apiBase}${CLONE_TASK_PATH}`, { fileId }))?.voiceId;
    if (typeof id === "string" || typeof id === "number") return String(id);
    reportFailure("clone_task", null, "NO_VOICE_ID", "no voice id");
  } catch (error) {
    const record = error as { code?: unknown; message?: unknown } | null;
    reportFailure("clone_task", null, record?.code, record?.message);
  }
  return null;
}

/** One answer of the clone result: an outcome, or null to keep waiting. */
export function cloneOutcomeOf(answer: unknown): CloneOutcome | null {
  const envelope = answer as Envelope<Record<string, unknown>> | null;
  const code = Number(envelope?.code);
  const data = envelope?.data ?? {};
  if (code !== 0)
    return {
      kind: "failed",
      code: String(envelope?.code ?? "UNKNOWN"),
      message: String(envelope?.message ?? ""),
    };
  const status = Number(data.status);
  if (status === STATUS_FAILED) return { kind: "failed", code: "STATUS_FAILED", message: "cloning failed" };
  if (status !== STATUS_PENDING) return null;
  const urls = Array.isArray(data.demoVoiceAudio) ? data.demoVoiceAudio.filter(isServiceAudioUrl) : [];
  if (!urls.length) return { kind: "failed", code: "EMPTY_RESULT", message: "no demo audio" };
  const name = typeof data.defaultTitle === "string" ? data.defaultTitle : "";
  return { kind: "ready", candidates: urls.map((url) => ({ url, name })) };
}

/**
 * Asks for the clone result at once and every 10 s until it is ready or failed (reported), or
 * until the signal ends the wait (resolving null).
 */
export async function waitForClone(
  voiceId: string,
  signal: AbortSignal,
  wait: (ms: number, signal: AbortSignal) => Promise<void> = abortableWait,
): Promise<CloneOutcome | null> {
  while (!signal.aborted) {
    let outcome: CloneOutcome | null;
    try {
      outcome = cloneOutcomeOf(
        await calls.get(`${apiBase}${CLONE_DEMOS_PATH}?voiceId=${encodeURIComponent(voiceId)}`),
      );
    } catch (error) {
      const record = error as { code?: unknown; message?: unknown } | null;
      outcome = {
        kind: "failed",
        code: String(record?.code ?? "REQUEST_FAILED"),
        message: String(record?.message ?? ""),
      };
    }
    if (signal.aborted) return null;
    if (outcome) {
      if (outcome.kind === "failed") reportFailure("clone_task", voiceId, outcome.code, outcome.message);
      return outcome;
    }
    await wait(CLONE_POLL_MS, signal);
  }
  return null;
}

/** The name's refusal: blank names are refused (the field stops at 50 characters). */
export const checkVoiceName = (name: string): Refusal | null =>
  name.trim() ? null : { key: "voice_enter_name" };

/** An uploaded portrait as Base64 without a data-URL prefix, or its refusal (type by its bytes, then size). */
export async function portraitOf(file: Blob): Promise<{ base64: string } | Refusal> {
  const head = new Uint8Array(await file.slice(0, 16).arrayBuffer());
  if (!imageTypeOf(head)) return { key: "common_upload_image_only" };
  if (file.size > MAX_PORTRAIT_BYTES) return { key: "common_upload_image_size" };
  const bytes = new Uint8Array(await file.arrayBuffer());
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000)
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return { base64: btoa(binary) };
}

export interface SaveRequest {
  voiceId: string;
  title: string;
  portrait: string;
  /** The chosen rendition (new and pending voices). */
  demoVoiceAudio?: string;
}

/** Saves a new or pending voice; a failure is reported and rethrown. */
export async function saveClonedVoice(request: SaveRequest): Promise<void> {
  try {
    await calls.post(`${apiBase}${CLONE_PATH}`, {
      demoVoiceAudio: request.demoVoiceAudio ?? "",
      voiceId: request.voiceId,
      title: request.title.slice(0, MAX_NAME_LENGTH),
      portrait: request.portrait,
    });
  } catch (error) {
    const record = error as { code?: unknown; message?: unknown } | null;
    reportFailure("save_metadata", request.voiceId, record?.code, record?.message);
    throw error;
  }
}
