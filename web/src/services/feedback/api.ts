// The ticket calls of the support service and `submitFeedback`. Loads never throw: a failure is
// printed and gives an empty page.
import { logger } from "@/log";
import { apiBase } from "../config";
import { httpClient, type Envelope, type HttpClient } from "../httpClient";
import { routedFetch } from "../routedFetch";
import type { uploadFeedbackLogs } from "./logArchive";
import {
  clampPaging,
  normalizeMessage,
  normalizePage,
  normalizeTicket,
  sniffMediaType,
  type FeedbackMessage,
  type FeedbackTicket,
  type Page,
} from "./messages";

export const TICKET_PAGE_SIZE = 10;
export const MESSAGE_PAGE_SIZE = 10;
export const FEEDBACK_TEXT_REQUIRED = "请填写反馈内容";
export const FEEDBACK_SUBMIT_FAILED = "提交失败，请稍后重试";
export const LOG_EXPORT_FAILED_CONSOLE = "[ERROR][反馈] 日志导出失败";
export const MEDIA_DOWNLOAD_PATH = "/zxkf/messaging/file/v1/download";
const quiet = { skipGlobalBusinessError: true } as const;

const emptyPage = <T>(page: number, size: number): Page<T> => ({
  items: [],
  totalCount: 0,
  page,
  size,
  hasMore: false,
});

export async function listTickets(
  page?: number,
  size?: number,
  client: HttpClient = httpClient,
): Promise<Page<FeedbackTicket>> {
  const paging = clampPaging(page, size, 20);
  try {
    const envelope = await client.get<Envelope>(`${apiBase}/users/tickets`, { params: paging, ...quiet });
    return normalizePage(envelope.data, normalizeTicket, paging.page, paging.size);
  } catch (error) {
    console.error("feedback ticket list failed", error);
    return emptyPage(paging.page, paging.size);
  }
}

export async function listMessages(
  ticketId: string,
  page?: number,
  size?: number,
  client: HttpClient = httpClient,
): Promise<Page<FeedbackMessage>> {
  const paging = clampPaging(page, size, MESSAGE_PAGE_SIZE);
  try {
    const envelope = await client.get<Envelope>(
      `${apiBase}/users/tickets/${encodeURIComponent(ticketId)}/messages`,
      { params: paging },
    );
    return normalizePage(envelope.data, normalizeMessage, paging.page, paging.size);
  } catch (error) {
    console.error("feedback messages failed", error);
    return emptyPage(paging.page, paging.size);
  }
}

/** The unread total; an error or a non-zero envelope code gives 0, and so does a negative count. */
export async function fetchUnreadTotal(client: HttpClient = httpClient): Promise<number> {
  try {
    const envelope = await client.get<Envelope<number | { total?: number }>>(
      `${apiBase}/users/tickets/unread-count`,
      {
        ...quiet,
      },
    );
    if (envelope?.code !== undefined && String(envelope.code) !== "0") return 0;
    const data = envelope?.data;
    const total = Number(typeof data === "object" && data !== null ? data.total : data);
    return Number.isFinite(total) && total > 0 ? Math.trunc(total) : 0;
  } catch {
    return 0;
  }
}

export interface FeedbackSubmission {
  question: string;
  images?: string[];
  videos?: string[];
  ticketId?: string;
}

export type SubmitResult = { ok: true; ticketId: string } | { ok: false; message: string };

export interface SubmitDeps {
  client?: HttpClient;
  uploadLogs?: () => Promise<unknown>;
  now?: () => number;
}

const messageOf = (value: unknown): string | undefined => {
  const record = value as { message?: unknown; msg?: unknown } | null;
  const text = record?.message ?? record?.msg;
  return typeof text === "string" && text ? text : undefined;
};

// The log archive (with its zip writer) loads with the first ticket, not with the page.
const uploadLogsWhenAsked: typeof uploadFeedbackLogs = async (deps) =>
  (await import("./logArchive")).uploadFeedbackLogs(deps);

/** Starts the log archive without waiting, then opens a ticket or adds details to `ticketId`. */
export async function submitFeedback(
  { question, images = [], videos = [], ticketId }: FeedbackSubmission,
  { client = httpClient, uploadLogs = uploadLogsWhenAsked, now = Date.now }: SubmitDeps = {},
): Promise<SubmitResult> {
  const text = question.trim();
  if (!text) return { ok: false, message: FEEDBACK_TEXT_REQUIRED };
  const append = ticketId !== undefined;
  if (append && !ticketId) return { ok: false, message: FEEDBACK_SUBMIT_FAILED };
  void Promise.resolve()
    .then(uploadLogs)
    .then(
      (uploaded) => {
        if (uploaded === false) console.error(LOG_EXPORT_FAILED_CONSOLE);
      },
      (error: unknown) => console.error(LOG_EXPORT_FAILED_CONSOLE, error),
    );
  const operationId = crypto.randomUUID();
  const startedAt = now();
  const elapsedMs = () => Math.round(now() - startedAt);
  logger.info("feedback.submit_started", { operationId, kind: append ? "APPEND" : "CREATE" });
  const body = {
    question: text,
    ...(images.length ? { images } : {}),
    ...(videos.length ? { videos } : {}),
  };
  try {
    const url = append
      ? `${apiBase}/users/tickets/${encodeURIComponent(ticketId)}/append`
      : `${apiBase}/users/tickets/new`;
    const envelope = await client.post<Envelope>(url, body, quiet);
    const data = envelope?.data;
    const newId = !append && typeof data === "string" && data ? data : null;
    if (newId || (append && data === true)) {
      logger.info("feedback.submit_succeeded", { operationId, elapsedMs: elapsedMs() });
      return { ok: true, ticketId: newId ?? (ticketId as string) };
    }
    logger.error("feedback.submit_failed", {
      operationId,
      errorCode: "INVALID_RESPONSE",
      elapsedMs: elapsedMs(),
    });
    return { ok: false, message: messageOf(envelope) ?? FEEDBACK_SUBMIT_FAILED };
  } catch (error) {
    const record = error as { code?: unknown; status?: unknown } | null;
    logger.error("feedback.submit_failed", {
      operationId,
      errorCode: record?.code != null && record.code !== "" ? String(record.code) : "REQUEST_FAILED",
      status: typeof record?.status === "number" ? record.status : null,
      elapsedMs: elapsedMs(),
    });
    return { ok: false, message: messageOf(error) ?? FEEDBACK_SUBMIT_FAILED };
  }
}

export function mediaDownloadUrl(messageId: string, fileId: string): string {
  return `${MEDIA_DOWNLOAD_PATH}?messageId=${encodeURIComponent(messageId)}&fileId=${encodeURIComponent(fileId)}`;
}

/** A message's media as a local object URL of an image or video type; anything else (an SVG or
 * HTML answer) is refused, so that no document of the service's making runs as this page. */
export async function fetchMediaObjectUrl(
  messageId: string,
  fileId: string,
  kind: "image" | "video",
  fetcher: typeof fetch = routedFetch,
): Promise<string> {
  const response = await fetcher(mediaDownloadUrl(messageId, fileId));
  if (!response.ok) throw new Error(`Feedback media HTTP ${response.status}`);
  const bytes = new Uint8Array(await response.arrayBuffer());
  const type = sniffMediaType(response.headers.get("content-type"), bytes, kind);
  if (!type.startsWith(kind === "image" ? "image/" : "video/"))
    throw new Error("Feedback media is not an image or a video");
  return URL.createObjectURL(new Blob([bytes], { type }));
}
