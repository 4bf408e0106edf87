// The account service's multi-role calls.
import { apiBase } from "@/services/config";
import { httpClient, type Envelope } from "@/services/httpClient";
import type { CastDetail, MultiRoleStatus, VoicePlans } from "./plans";

export const STATUS_PATH = "/multi-role/books/status";
export const PLANS_PATH = "/multi-role/books/voice-plans";
export const SELECT_PATH = "/multi-role/books/voice-selection/update";
export const SSML_PATH = "/multi-role/books/ssml";
export const ENABLE_PATH = "/multi-role/books/enable";
export const DETAIL_PATH = "/multi-role/books/voice-plan-detail";
export const CREATE_PATH = "/multi-role/books/voice-plan/create";
export const UPDATE_PATH = "/multi-role/books/voice-plan/update";
export const DELETE_PATH = "/multi-role/books/voice-plan/delete";

export interface CastBinding {
  characterId: string;
  voiceType: string;
  voiceId: string;
}

export interface CastWrite {
  contentResourceId: string;
  planName: string;
  bindings: CastBinding[];
}

export interface ConvertRequest {
  contentResourceId: string;
  lang: string;
  position: number;
  text: string;
  planType: "CUSTOM" | "SMART";
  planId: string;
  sa: boolean;
}

export interface MultiRoleApi {
  status(key: { contentResourceId?: string; bookId?: string }): Promise<MultiRoleStatus | null>;
  plans(contentResourceId: string): Promise<VoicePlans | null>;
  /** Starts the analysis of a book; its status. */
  enable(request: {
    contentResourceId?: string;
    bookId?: string;
    lang: string;
    position: string;
  }): Promise<MultiRoleStatus | null>;
  select(contentResourceId: string, selectedType: string, selectedId: string): Promise<void>;
  /** The batch as SSML; undefined when the service gave none. */
  convert(request: ConvertRequest): Promise<string | undefined>;
  /** A cast's characters and their voices ("ROLES" for both: a new cast). */
  detail(contentResourceId: string, planType: string, planId: string): Promise<CastDetail>;
  /** The new cast's id when the service gives it. */
  create(cast: CastWrite): Promise<string | undefined>;
  update(cast: CastWrite & { planId: string }): Promise<void>;
  /** The service's selection after the deletion. */
  remove(contentResourceId: string, planId: string): Promise<VoicePlans["selected"] | null>;
}

/** A refused or failed call: the envelope's code, or the transport's error. */
export class MultiRoleCallError extends Error {
  constructor(readonly code: unknown) {
    super(`multi-role call failed: ${String(code)}`);
  }
}

const required = <T>(answer: Envelope<unknown> | undefined): T => {
  if (!answer || Number(answer.code) !== 0) throw new MultiRoleCallError(answer?.code);
  return (answer.data ?? {}) as T;
};

const dataOf = <T>(answer: Envelope<unknown> | undefined): T | null =>
  answer && Number(answer.code) === 0 && answer.data && typeof answer.data === "object"
    ? (answer.data as T)
    : null;

export const multiRoleApi: MultiRoleApi = {
  status: async (key) => {
    const params = key.contentResourceId
      ? { contentResourceId: key.contentResourceId }
      : { bookId: key.bookId };
    return dataOf<MultiRoleStatus>(
      await httpClient
        .get<Envelope<unknown>>(`${apiBase}${STATUS_PATH}`, { params, silent: true })
        .catch(() => undefined),
    );
  },
  plans: async (contentResourceId) =>
    dataOf<VoicePlans>(
      await httpClient
        .get<Envelope<unknown>>(`${apiBase}${PLANS_PATH}`, { params: { contentResourceId }, silent: true })
        .catch(() => undefined),
    ),
  enable: async (request) =>
    required<MultiRoleStatus>(await httpClient.post<Envelope<unknown>>(`${apiBase}${ENABLE_PATH}`, request)),
  select: async (contentResourceId, selectedType, selectedId) => {
    await httpClient.post(`${apiBase}${SELECT_PATH}`, { contentResourceId, selectedType, selectedId });
  },
  convert: async (request) => {
    const data = dataOf<{ ssml?: unknown }>(
      await httpClient.post<Envelope<unknown>>(`${apiBase}${SSML_PATH}`, request),
    );
    return typeof data?.ssml === "string" && data.ssml !== "" ? data.ssml : undefined;
  },
  detail: async (contentResourceId, planType, planId) =>
    required<CastDetail>(
      await httpClient.get<Envelope<unknown>>(`${apiBase}${DETAIL_PATH}`, {
        params: { contentResourceId, planType, planId },
      }),
    ),
  create: async (cast) => {
    const data = required<{ planId?: unknown } | null>(
      await httpClient.post<Envelope<unknown>>(`${apiBase}${CREATE_PATH}`, cast),
    );
    const id = data && typeof data === "object" ? data.planId : undefined;
    return typeof id === "string" || typeof id === "number" ? String(id) : undefined;
  },
  update: async (cast) => {
    required(await httpClient.post<Envelope<unknown>>(`${apiBase}${UPDATE_PATH}`, cast));
  },
  remove: async (contentResourceId, planId) => {
    const data = required<{ selected?: VoicePlans["selected"] } | null>(
      await httpClient.post<Envelope<unknown>>(`${apiBase}${DELETE_PATH}`, { contentResourceId, planId }),
    );
    return data?.selected ?? null;
  },
};
