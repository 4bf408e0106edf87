// The cloud voice list of the account service, in two layers. The request layer: concurrent
// callers share one request, and a finished list is reused for 10 s. The voice client on top keeps
// the list for 120 s: within that age it is returned at once; an older list is still returned at
// once while one background request refreshes it. An answer other than code 0 is an empty list
// (marked not `ok`, so that nothing is concluded from its emptiness).
import { apiBase } from "@/services/config";
import { httpClient, type Envelope } from "@/services/httpClient";
import type { CloudVoice } from "./store";

export const VOICE_LIST_REUSE_MS = 10_000;
export const VOICE_CLIENT_AGE_MS = 120_000;
export const VOICE_LIST_PATH = "/users/v2/voices";

type Fetcher = (url: string) => Promise<Envelope<unknown>>;

/** A loaded list; `ok` when the service answered code 0 with a list. */
export interface VoiceListAnswer {
  list: CloudVoice[];
  ok: boolean;
}

let pending: Promise<VoiceListAnswer> | null = null;
let cached: { answer: VoiceListAnswer; at: number } | null = null;
let held: { answer: VoiceListAnswer; at: number } | null = null;
let refreshing: Promise<VoiceListAnswer> | null = null;
let fetcher: Fetcher = (url) => httpClient.get<Envelope<unknown>>(url);

/** Replaces the request (tests). */
export function setVoiceListFetcher(next: Fetcher | null): void {
  fetcher = next ?? ((url) => httpClient.get<Envelope<unknown>>(url));
  clearVoiceListRequestCache();
  clearVoiceClientCache();
}

export function clearVoiceListRequestCache(): void {
  pending = null;
  cached = null;
}

/** Forgets the voice client's list. */
export function clearVoiceClientCache(): void {
  held = null;
  refreshing = null;
}

const asAnswer = (answer: Envelope<unknown> | undefined): VoiceListAnswer =>
  answer && Number(answer.code) === 0 && Array.isArray(answer.data)
    ? {
        list: answer.data.filter((v): v is CloudVoice => typeof v === "object" && v !== null),
        ok: true,
      }
    : { list: [], ok: false };

/** The request layer's answer; a failed request rejects. */
export function fetchCloudVoiceList(now: () => number = Date.now): Promise<VoiceListAnswer> {
  if (cached && now() - cached.at < VOICE_LIST_REUSE_MS) return Promise.resolve(cached.answer);
  if (pending) return pending;
  const request = fetcher(`${apiBase}${VOICE_LIST_PATH}`)
    .then((raw) => {
      const answer = asAnswer(raw);
      if (pending === request) cached = { answer, at: now() };
      return answer;
    })
    .finally(() => {
      if (pending === request) pending = null;
    });
  pending = request;
  return request;
}

/** The cloud voices; a failed request rejects (the caller decides what a failure means). */
export function fetchCloudVoices(now: () => number = Date.now): Promise<CloudVoice[]> {
  return fetchCloudVoiceList(now).then((answer) => answer.list);
}

/** The voice client's list (120 s, refreshed behind when older). */
export function getCloudVoices(now: () => number = Date.now): Promise<VoiceListAnswer> {
  const refresh = () => {
    refreshing ??= fetchCloudVoiceList(now)
      .then((answer) => {
        held = { answer, at: now() };
        return answer;
      })
      .finally(() => (refreshing = null));
    return refreshing;
  };
  if (!held) return refresh();
  if (now() - held.at >= VOICE_CLIENT_AGE_MS) void refresh().catch(() => undefined);
  return Promise.resolve(held.answer);
}
