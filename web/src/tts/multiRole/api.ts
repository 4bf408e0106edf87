// The account service's multi-role calls.
import { apiBase } from "@/services/config";
import { httpClient, type Envelope } from "@/services/httpClient";
import type { MultiRoleStatus, VoicePlans } from "./plans";

export const STATUS_PATH = "/multi-role/books/status";
export const PLANS_PATH = "/multi-role/books/voice-plans";
export const SELECT_PATH = "/multi-role/books/voice-selection/update";
export const SSML_PATH = "/multi-role/books/ssml";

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
  select(contentResourceId: string, selectedType: string, selectedId: string): Promise<void>;
  /** The batch as SSML; undefined when the service gave none. */
  convert(request: ConvertRequest): Promise<string | undefined>;
}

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
  select: async (contentResourceId, selectedType, selectedId) => {
    await httpClient.post(`${apiBase}${SELECT_PATH}`, { contentResourceId, selectedType, selectedId });
  },
  convert: async (request) => {
    const data = dataOf<{ ssml?: unknown }>(
      await httpClient.post<Envelope<unknown>>(`${apiBase}${SSML_PATH}`, request),
    );
    return typeof data?.ssml === "string" && data.ssml !== "" ? data.ssml : undefined;
  },
};
