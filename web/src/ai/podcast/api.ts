// The podcast service below "/api/reading/podcasts". Every call fails unless the envelope's code is
// 0 and none shows the page's own error toast: callers report failures by code.
import { apiBase } from "@/services/config";
import { httpClient, type Envelope, type HttpClient } from "@/services/httpClient";
import type { PodcastDetail, PodcastMode, PodcastStatusInfo } from "./types";

export const PODCAST_BASE = `${apiBase}/reading/podcasts`;
export const HISTORY_PAGE_SIZE = 50;

export interface RoleVoice {
  role: "HOST" | "GUEST";
  voiceId: string;
  voiceType?: "PUBLIC" | "CLONED";
}

export interface PodcastOptions {
  canCreate?: boolean;
  unavailableReason?: string;
  modes?: string[];
  languages?: string[];
  languageDefaults?: { languageCode: string; modeDefaults?: { mode: string; roleVoices?: RoleVoice[] }[] }[];
  preference?: { languageCode?: string; mode?: string; roleVoices?: RoleVoice[] };
}

export interface CreateRequest {
  requestId: string;
  bookId: string;
  sessionId: string;
  sequenceId: string;
  mode: PodcastMode;
  languageCode: string;
  prompt: string;
  roleVoices: RoleVoice[];
}

export interface PodcastApi {
  options(bookId: string): Promise<PodcastOptions>;
  create(request: CreateRequest): Promise<PodcastStatusInfo>;
  retry(podcastId: string, requestId: string): Promise<PodcastStatusInfo | undefined>;
  status(podcastIds: string[]): Promise<PodcastStatusInfo[]>;
  active(): Promise<PodcastStatusInfo[]>;
  history(bookId: string, lastId?: string, size?: number): Promise<PodcastStatusInfo[]>;
  inboxIndicator(bookId: string): Promise<boolean>;
  detail(podcastId: string): Promise<PodcastDetail>;
  remove(podcastId: string): Promise<void>;
}

const quiet = { skipGlobalBusinessError: true } as const;
const one = (id: string) => `${PODCAST_BASE}/${encodeURIComponent(id)}`;
const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

/** The service calls; `profile` names the current profile for the single-flight reads. */
export function podcastApi(client: HttpClient = httpClient, profile: () => string = () => ""): PodcastApi {
  const inFlight = new Map<string, Promise<unknown>>();
  const shared = <T>(key: string, run: () => Promise<T>): Promise<T> => {
    const held = inFlight.get(key);
    if (held) return held as Promise<T>;
    const started = run().finally(() => inFlight.delete(key));
    inFlight.set(key, started);
    return started;
  };
  const data = async <T>(answer: Promise<Envelope<T>>): Promise<T> => (await answer).data as T;
  return {
    options: (bookId) => data(client.get(`${PODCAST_BASE}/options`, { ...quiet, params: { bookId } })),
    create: (request) => data(client.post(PODCAST_BASE, request, quiet)),
    retry: (podcastId, requestId) => data(client.post(`${one(podcastId)}/retry`, { requestId }, quiet)),
    status: async (podcastIds) =>
      list<PodcastStatusInfo>(
        (
          await data<{ statuses?: unknown }>(
            client.post(`${PODCAST_BASE}/status/query`, { podcastIds }, quiet),
          )
        )?.statuses,
      ),
    active: async () =>
      list<PodcastStatusInfo>(
        (await data<{ statuses?: unknown }>(client.get(`${PODCAST_BASE}/active`, quiet)))?.statuses,
      ),
    history: (bookId, lastId, size = HISTORY_PAGE_SIZE) =>
      shared(`history|${profile()}|${bookId}|${lastId ?? ""}|${size}`, async () =>
        list<PodcastStatusInfo>(
          (
            await data<{ items?: unknown }>(
              client.get(`${PODCAST_BASE}/history`, { ...quiet, params: { bookId, lastId, size } }),
            )
          )?.items,
        ),
      ),
    inboxIndicator: async (bookId) => {
      const answer = await data<{ hasNewPodcast?: unknown } | boolean>(
        client.get(`${PODCAST_BASE}/inbox/indicator`, { ...quiet, params: { bookId } }),
      );
      return typeof answer === "boolean" ? answer : answer?.hasNewPodcast === true;
    },
    detail: (podcastId) =>
      shared(`detail|${profile()}|${podcastId}`, () =>
        data<PodcastDetail>(client.get(one(podcastId), quiet)),
      ),
    remove: async (podcastId) => {
      await client.delete(one(podcastId), quiet);
    },
  };
}
