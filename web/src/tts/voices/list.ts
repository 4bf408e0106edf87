// The cloud voice list of the account service: concurrent callers share one request, and a finished
// list is reused for 10 s. An answer other than code 0 is an empty list.
import { apiBase } from "@/services/config";
import { httpClient, type Envelope } from "@/services/httpClient";
import type { CloudVoice } from "./store";

export const VOICE_LIST_REUSE_MS = 10_000;
export const VOICE_LIST_PATH = "/users/v2/voices";

type Fetcher = (url: string) => Promise<Envelope<unknown>>;

let pending: Promise<CloudVoice[]> | null = null;
let cached: { list: CloudVoice[]; at: number } | null = null;
let fetcher: Fetcher = (url) => httpClient.get<Envelope<unknown>>(url);

/** Replaces the request (tests). */
export function setVoiceListFetcher(next: Fetcher | null): void {
  fetcher = next ?? ((url) => httpClient.get<Envelope<unknown>>(url));
  clearVoiceListRequestCache();
}

export function clearVoiceListRequestCache(): void {
  pending = null;
  cached = null;
}

const asVoices = (answer: Envelope<unknown> | undefined): CloudVoice[] =>
  answer && Number(answer.code) === 0 && Array.isArray(answer.data)
    ? answer.data.filter((v): v is CloudVoice => typeof v === "object" && v !== null)
    : [];

/** The cloud voices; a failed request rejects (the caller decides what a failure means). */
export function fetchCloudVoices(now: () => number = Date.now): Promise<CloudVoice[]> {
  if (cached && now() - cached.at < VOICE_LIST_REUSE_MS) return Promise.resolve(cached.list);
  if (pending) return pending;
  const request = fetcher(`${apiBase}${VOICE_LIST_PATH}`)
    .then((answer) => {
      const list = asVoices(answer);
      if (pending === request) cached = { list, at: now() };
      return list;
    })
    .finally(() => {
      if (pending === request) pending = null;
    });
  pending = request;
  return request;
}
