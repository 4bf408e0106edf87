// A stateful stand-in of the support service's ticket calls, mounted on the account-service
// stand-in's origin: the ticket list, a ticket's messages (reading them marks the ticket read),
// the unread total, a new ticket and added details (the uploaded image and video ids become media
// messages), and the media download, which serves the bytes the file stand-in received for an
// upload id or the bytes of a scripted reply. The test scripts the support team's replies. Only
// requests with an account token the account stand-in accepts are answered.
import type { IncomingMessage, ServerResponse } from "node:http";
import type { MountedService } from "./accountService";

export const TICKETS_PATH = "/api/users/tickets";
export const MEDIA_PATH = "/zxkf/messaging/file/v1/download";

export interface StandInMessage {
  messageId: string;
  sessionId: string;
  clientSendTime: number;
  serverReceiveTime: number;
  type: "TXT" | "IMG" | "VIDEO";
  content: { txt?: string; fileId?: string; fileName?: string; fileType?: string };
  senderType: "AGENT" | "USER";
}

export interface StandInTicket {
  ticketId: string;
  question: string;
  status: "OPEN" | "CLOSED";
  unreadCount: number;
  createdAt: number;
  updatedAt: number;
  lastMessageTime: number;
  messages: StandInMessage[];
  images: string[];
  videos: string[];
}

export interface FeedbackServiceOptions {
  /** Whether the request's headers carry an account token the account stand-in accepts. */
  signedIn: (headers: IncomingMessage["headers"]) => boolean;
  /** The bytes uploaded under a file id (the file stand-in's store), if any. */
  uploaded: (fileId: string) => Buffer | undefined;
  now?: () => number;
}

const clampPage = (value: string | null, fallback: number, max: number) => {
  const n = Math.trunc(Number(value ?? fallback));
  return Number.isFinite(n) ? Math.min(Math.max(n, 1), max) : fallback;
};

export function createFeedbackService({ signedIn, uploaded, now = Date.now }: FeedbackServiceOptions) {
  const tickets = new Map<string, StandInTicket>();
  const media = new Map<string, { bytes: Buffer; type: string }>();
  let next = 1;

  const send = (response: ServerResponse, data: unknown, code: number | string = 0) => {
    response.writeHead(200, { "content-type": "application/json" });
    response.end(JSON.stringify({ code, message: code === 0 ? "ok" : "refused", data }));
  };
  const page = <T>(all: T[], url: URL, fallbackSize: number) => {
    const pageNo = clampPage(url.searchParams.get("page"), 1, Number.MAX_SAFE_INTEGER);
    const size = clampPage(url.searchParams.get("size"), fallbackSize, 100);
    const items = all.slice((pageNo - 1) * size, pageNo * size);
    return { items, totalCount: all.length, page: pageNo, size, hasMore: pageNo * size < all.length };
  };
  const message = (
    ticket: StandInTicket,
    senderType: StandInMessage["senderType"],
    type: StandInMessage["type"],
    content: StandInMessage["content"],
  ): StandInMessage => {
    const at = now();
    const added: StandInMessage = {
      messageId: `m${next++}`,
      sessionId: ticket.ticketId,
      clientSendTime: at,
      serverReceiveTime: at,
      type,
      content,
      senderType,
    };
    ticket.messages.push(added);
    ticket.updatedAt = at;
    ticket.lastMessageTime = at;
    return added;
  };
  const addUserPost = (ticket: StandInTicket, body: Record<string, unknown>) => {
    message(ticket, "USER", "TXT", { txt: String(body.question ?? "") });
    const ids = (value: unknown) => (Array.isArray(value) ? value.map(String) : []);
    for (const [kind, list] of [
      ["IMG", ids(body.images)],
      ["VIDEO", ids(body.videos)],
    ] as const) {
      for (const fileId of list) message(ticket, "USER", kind, { fileId, fileName: fileId });
      (kind === "IMG" ? ticket.images : ticket.videos).push(...list);
    }
  };

  const handle: MountedService = (request, response, body) => {
    const url = new URL(request.url ?? "/", "https://localhost");
    const path = url.pathname;
    if (path !== MEDIA_PATH && path !== TICKETS_PATH && !path.startsWith(`${TICKETS_PATH}/`)) return false;
    if (!signedIn(request.headers)) {
      send(response, null, 200000);
      return true;
    }
    const method = request.method ?? "GET";
    if (path === MEDIA_PATH && method === "GET") {
      const fileId = url.searchParams.get("fileId") ?? "";
      const found = media.get(fileId) ?? {
        bytes: uploaded(fileId),
        type: "application/octet-stream",
      };
      if (!found.bytes) response.writeHead(404).end();
      else {
        response.writeHead(200, { "content-type": found.type, "content-length": String(found.bytes.length) });
        response.end(found.bytes);
      }
      return true;
    }
    const sorted = () => [...tickets.values()].sort((a, b) => b.updatedAt - a.updatedAt);
    if (path === TICKETS_PATH && method === "GET") {
      send(
        response,
        page(
          sorted().map(({ messages: _m, images: _i, videos: _v, ...ticket }) => ticket),
          url,
          20,
        ),
      );
      return true;
    }
    if (path === `${TICKETS_PATH}/unread-count` && method === "GET") {
      send(response, { total: sorted().reduce((sum, ticket) => sum + ticket.unreadCount, 0) });
      return true;
    }
    if (path === `${TICKETS_PATH}/new` && method === "POST") {
      const request = JSON.parse(body || "{}") as Record<string, unknown>;
      const at = now();
      const ticket: StandInTicket = {
        ticketId: `t${next++}`,
        question: String(request.question ?? ""),
        status: "OPEN",
        unreadCount: 0,
        createdAt: at,
        updatedAt: at,
        lastMessageTime: at,
        messages: [],
        images: [],
        videos: [],
      };
      tickets.set(ticket.ticketId, ticket);
      addUserPost(ticket, request);
      send(response, ticket.ticketId);
      return true;
    }
    const own = /^\/api\/users\/tickets\/([^/]+)\/(messages|append)$/.exec(path);
    const ticket = own ? tickets.get(decodeURIComponent(own[1]!)) : undefined;
    if (!own || !ticket) {
      send(response, null, 404);
      return true;
    }
    if (own[2] === "messages" && method === "GET") {
      // The service counts a ticket's replies as read once its messages were fetched.
      ticket.unreadCount = 0;
      send(response, page(ticket.messages, url, 10));
      return true;
    }
    if (own[2] === "append" && method === "POST") {
      addUserPost(ticket, JSON.parse(body || "{}") as Record<string, unknown>);
      send(response, true);
      return true;
    }
    return false;
  };

  return {
    handle,
    tickets,
    /** The support team answers `ticketId` with a text (counted unread until its messages are read). */
    reply(ticketId: string, txt: string): StandInMessage {
      const ticket = tickets.get(ticketId);
      if (!ticket) throw new Error(`no ticket ${ticketId}`);
      ticket.unreadCount += 1;
      return message(ticket, "AGENT", "TXT", { txt });
    },
    /** The support team answers with a media message whose download serves `bytes` as `type`. */
    replyMedia(ticketId: string, kind: "IMG" | "VIDEO", bytes: Buffer, type: string): StandInMessage {
      const ticket = tickets.get(ticketId);
      if (!ticket) throw new Error(`no ticket ${ticketId}`);
      const fileId = `media-${next++}`;
      media.set(fileId, { bytes, type });
      ticket.unreadCount += 1;
      return message(ticket, "AGENT", kind, { fileId, fileName: fileId });
    },
    unreadTotal: () => [...tickets.values()].reduce((sum, ticket) => sum + ticket.unreadCount, 0),
  };
}

export type FeedbackService = ReturnType<typeof createFeedbackService>;
