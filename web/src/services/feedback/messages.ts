// Tickets and messages as the service sends them, normalised, merged for display and dated. No
// DOM: the drawer renders what these give.
export type MessageType = "TXT" | "IMG" | "VIDEO";

export interface FeedbackTicket {
  ticketId: string;
  question: string;
  status: "OPEN" | "CLOSED";
  unreadCount: number;
  createdAt: number;
  updatedAt: number;
  lastMessageTime: number;
}

export interface MessageContent {
  txt?: string;
  fileId?: string;
  fileName?: string;
  fileType?: string;
  fileSize?: number;
  attachments?: unknown;
}

export interface FeedbackMessage {
  businessId?: string;
  sessionId?: string;
  messageId: string;
  clientSendTime: number;
  type: MessageType;
  content: MessageContent;
  sendUserId?: string;
  serverReceiveTime?: number;
  senderType: "AGENT" | "USER";
  fileUrl?: string;
  subContent?: FeedbackMessage[];
}

export interface Page<T> {
  items: T[];
  totalCount: number;
  page: number;
  size: number;
  hasMore: boolean;
}

const num = (value: unknown): number => {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
};
const text = (value: unknown): string =>
  typeof value === "string" ? value : value == null ? "" : String(value);

export function normalizeTicket(raw: Record<string, unknown>): FeedbackTicket {
  return {
    ticketId: text(raw.ticketId),
    question: text(raw.question),
    status: raw.status === "CLOSED" ? "CLOSED" : "OPEN",
    unreadCount: num(raw.unreadCount),
    createdAt: num(raw.createdAt),
    updatedAt: num(raw.updatedAt),
    lastMessageTime: num(raw.lastMessageTime),
  };
}

export function normalizeMessage(raw: Record<string, unknown>): FeedbackMessage {
  const type = raw.type === "IMG" || raw.type === "VIDEO" ? raw.type : "TXT";
  const content = (raw.content && typeof raw.content === "object" ? raw.content : {}) as MessageContent;
  const message: FeedbackMessage = {
    messageId: text(raw.messageId),
    clientSendTime: num(raw.clientSendTime),
    type,
    content,
    senderType: raw.senderType === "AGENT" ? "AGENT" : "USER",
  };
  for (const key of ["businessId", "sessionId", "sendUserId"] as const)
    if (raw[key] != null) message[key] = text(raw[key]);
  if (raw.serverReceiveTime != null) message.serverReceiveTime = num(raw.serverReceiveTime);
  if (typeof raw.fileUrl === "string") message.fileUrl = raw.fileUrl.trim().replace(/^`+|`+$/g, "");
  if (Array.isArray(raw.subContent)) message.subContent = raw.subContent as FeedbackMessage[];
  return message;
}

export function normalizePage<T>(
  raw: unknown,
  item: (value: Record<string, unknown>) => T,
  page: number,
  size: number,
): Page<T> {
  const data = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const list = Array.isArray(data.items) ? (data.items as Record<string, unknown>[]) : [];
  const items = list.map(item);
  return {
    items,
    totalCount: num(data.totalCount ?? data.total_count),
    page,
    size,
    hasMore: typeof data.hasMore === "boolean" ? data.hasMore : items.length >= size,
  };
}

/** Page numbers from 1 to 2^53 − 1, sizes from 1 to 100. */
export function clampPaging(
  page: unknown,
  size: unknown,
  defaultSize: number,
): { page: number; size: number } {
  const whole = (value: unknown, fallback: number) => {
    const n = Math.trunc(Number(value));
    return Number.isFinite(n) ? n : fallback;
  };
  return {
    page: Math.min(Number.MAX_SAFE_INTEGER, Math.max(1, whole(page ?? 1, 1))),
    size: Math.min(100, Math.max(1, whole(size ?? defaultSize, defaultSize))),
  };
}

export const MEDIA_ATTACH_WINDOW_MS = 600_000;
const isMedia = (message: FeedbackMessage) => message.type === "IMG" || message.type === "VIDEO";

/** Joins known and new messages into display entries: duplicates dropped, sorted by send time,
 * media attached to the nearest text of the same sender within ten minutes, else to the host of
 * that sender's media within ten minutes, else left as its own entry. */
export function mergeMessages(
  known: readonly FeedbackMessage[],
  incoming: readonly FeedbackMessage[],
): FeedbackMessage[] {
  const byId = new Map<string, FeedbackMessage>();
  for (const message of [...known, ...incoming]) {
    for (const flat of [message, ...(message.subContent ?? [])]) {
      if (!byId.has(flat.messageId)) byId.set(flat.messageId, { ...flat, subContent: undefined });
    }
  }
  const sorted = [...byId.values()].sort((a, b) => a.clientSendTime - b.clientSendTime);
  const texts = sorted.filter((message) => !isMedia(message));
  const hosts = new Map<string, FeedbackMessage>(texts.map((message) => [message.messageId, message]));
  const attached = new Map<string, FeedbackMessage[]>();
  const chosen: { sender: string; time: number; host: string }[] = [];
  const standalone = new Set<string>();
  for (const media of sorted.filter(isMedia)) {
    let best: FeedbackMessage | null = null;
    for (const candidate of texts) {
      if (candidate.senderType !== media.senderType) continue;
      const gap = Math.abs(candidate.clientSendTime - media.clientSendTime);
      if (gap > MEDIA_ATTACH_WINDOW_MS) continue;
      if (!best || gap < Math.abs(best.clientSendTime - media.clientSendTime)) best = candidate;
    }
    let host = best?.messageId;
    if (!host) {
      const earlier = chosen.find(
        (item) =>
          item.sender === media.senderType &&
          Math.abs(item.time - media.clientSendTime) <= MEDIA_ATTACH_WINDOW_MS,
      );
      host = earlier?.host;
    }
    if (!host) {
      standalone.add(media.messageId);
      hosts.set(media.messageId, media);
      continue;
    }
    chosen.push({ sender: media.senderType, time: media.clientSendTime, host });
    attached.set(host, [...(attached.get(host) ?? []), media]);
  }
  return sorted
    .filter((message) => hosts.has(message.messageId))
    .map((message) => {
      const sub = attached.get(message.messageId);
      return sub ? { ...message, subContent: sub } : { ...message, subContent: undefined };
    });
}

/** Times below 10^12 are seconds. */
export function toMillis(time: number): number {
  return time < 1e12 ? time * 1000 : time;
}

const two = (n: number) => String(n).padStart(2, "0");

/** "YYYY.MM.DD  HH:mm" in local time. */
export function formatMessageTime(time: number): string {
  const date = new Date(toMillis(time));
  return `${date.getFullYear()}.${two(date.getMonth() + 1)}.${two(date.getDate())}  ${two(date.getHours())}:${two(date.getMinutes())}`;
}

/** A video's remaining time as "MM:SS"; null while its length is unknown. */
export function formatTimeLeft(duration: number, currentTime: number): string | null {
  if (!Number.isFinite(duration) || duration <= 0) return null;
  const left = Math.max(0, Math.ceil(duration - (Number.isFinite(currentTime) ? currentTime : 0)));
  return `${two(Math.floor(left / 60))}:${two(left % 60)}`;
}

export type RelativeTime =
  | { key: "str_feedback_just_now" }
  | { key: "str_feedback_minutes_ago" | "str_feedback_hours_ago" | "str_feedback_days_ago"; n: number }
  | { date: string };

/** The history's time of a ticket: its last message, else its update, else its creation. */
export function ticketRelativeTime(ticket: FeedbackTicket, now: number): RelativeTime {
  const time = toMillis(ticket.lastMessageTime || ticket.updatedAt || ticket.createdAt);
  const elapsed = Math.max(0, now - time);
  const minutes = Math.floor(elapsed / 60_000);
  if (minutes < 1) return { key: "str_feedback_just_now" };
  if (minutes < 60) return { key: "str_feedback_minutes_ago", n: minutes };
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return { key: "str_feedback_hours_ago", n: hours };
  const days = Math.floor(hours / 24);
  if (days < 30) return { key: "str_feedback_days_ago", n: days };
  const date = new Date(time);
  return { date: `${date.getFullYear()}.${two(date.getMonth() + 1)}.${two(date.getDate())}` };
}

/** A media answer's content type: the response's own when it is an image or video type, else
 * read from the bytes' signature. */
export function sniffMediaType(declared: string | null, bytes: Uint8Array, kind: "image" | "video"): string {
  const type = (declared ?? "").split(";")[0]?.trim().toLowerCase() ?? "";
  if (/^(image|video)\//.test(type) && type !== "image/svg+xml") return type;
  const ascii = (start: number, length: number) => String.fromCharCode(...bytes.slice(start, start + length));
  if (bytes[0] === 0x89 && ascii(1, 3) === "PNG") return "image/png";
  if (bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return "image/jpeg";
  if (ascii(0, 4) === "GIF8") return "image/gif";
  if (ascii(0, 4) === "RIFF" && ascii(8, 4) === "WEBP") return "image/webp";
  if (ascii(4, 4) === "ftyp") {
    const brand = ascii(8, 4);
    if (kind === "image" && (brand === "avif" || brand === "avis")) return "image/avif";
    return "video/mp4";
  }
  if (kind === "video" && bytes[0] === 0x1a && bytes[1] === 0x45 && bytes[2] === 0xdf && bytes[3] === 0xa3)
    return "video/webm";
  return "application/octet-stream";
}
