// A stand-in of the account service's sharing paths: the sensitive check (books marked restricted
// by the test), share create, detail and add-to-shelf, the delete pre-check (books in a live share
// are "BOOK_SHARED"), and WeChat's signing with a stand-in page script served beside it. `handle`
// answers one request of any server that mounts it; `tap`, mounted first, records every request
// of that server in one ordered list, so tests check the order of calls across stand-ins.
import type { IncomingMessage, ServerResponse } from "node:http";

export interface RecordedRequest {
  method: string;
  path: string;
  query: Record<string, string>;
  body: unknown;
}

export interface SharedBookEntry {
  bookId: string;
  title: string;
  author?: string;
  coverUrl?: string;
}

interface Share {
  shareId: string;
  title: string;
  descrption: string;
  bookIds: string[];
}

/** The stand-in of WeChat's page script: `config` succeeds or fails as the service decides. */
export const WECHAT_SCRIPT_PATH = "/wechat-sdk.js";
export function wechatScript(serviceOrigin: string): string {
  return `window.wx = {
  _ready: [], _error: [],
  ready(f) { this._ready.push(f); },
  error(f) { this._error.push(f); },
  config(o) {
    fetch(${JSON.stringify(serviceOrigin + WECHAT_SCRIPT_PATH)} + "?config=" + encodeURIComponent(JSON.stringify(o)))
      .then((r) => r.text())
      .then((t) => (t === "ok" ? this._ready : this._error).forEach((f) => f(t)));
  },
};`;
}

const parse = (raw: string): unknown => {
  if (!raw) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return raw;
  }
};

export function createShareService(options: { linkOrigin: () => string; serviceOrigin: () => string }) {
  const books = new Map<string, SharedBookEntry>();
  const shares = new Map<string, Share>();
  const restricted = new Set<string>();
  const requests: RecordedRequest[] = [];
  const all: RecordedRequest[] = [];
  const added: { shareId: string; bookIds: string[] }[] = [];
  const wechatConfigs: { at: number; config: Record<string, unknown> }[] = [];
  let wechatFailures = 0;
  let next = 1;

  const ok = (data: unknown) => ({ code: 0, message: "ok", data });

  type Route = (body: unknown, query: Record<string, string>) => unknown;
  const routes: [string, string, Route][] = [
    [
      "POST",
      "/api/sensitive/check",
      (body) => {
        const items = body as { bookId: string; title: string }[];
        // A book the service meets first here is known by the title the check names.
        for (const item of items)
          if (!books.has(item.bookId)) books.set(item.bookId, { bookId: item.bookId, title: item.title });
        return ok(
          items.map((item) => ({
            bookId: item.bookId,
            complianceStatus: restricted.has(String(item.bookId)),
          })),
        );
      },
    ],
    [
      "POST",
      "/api/share/create",
      (body) => {
        const bookIds = ((body as { bookIds?: unknown[] }).bookIds ?? []).map(String);
        const shareId = `share-${next++}`;
        shares.set(shareId, { shareId, title: "Shared books", descrption: "", bookIds });
        return ok({ info: { shareId }, url: `${options.linkOrigin()}/s/${encodeURIComponent(shareId)}` });
      },
    ],
    [
      "GET",
      "/api/share/detail",
      (_body, query) => {
        const share = shares.get(query.shareId ?? "");
        if (!share) return { code: 404, message: "no such share" };
        return ok({
          shareId: share.shareId,
          title: share.title,
          descrption: share.descrption,
          books: share.bookIds.flatMap((id) => {
            const book = books.get(id);
            return book ? [book] : [];
          }),
        });
      },
    ],
    [
      "POST",
      "/api/share/addToShelf",
      (body) => {
        const request = body as { shareId: string; bookIds: string[] };
        const share = shares.get(request.shareId);
        if (!share) return { code: 404, message: "no such share" };
        const ids = request.bookIds.filter((id) => share.bookIds.includes(id));
        added.push({ shareId: request.shareId, bookIds: ids });
        return ok(ids.map((bookId) => ({ bookId, title: books.get(bookId)?.title ?? "" })));
      },
    ],
    [
      "POST",
      "/api/bookshelves/books/pre-check",
      (body) => {
        const ids = ((body as { bookIds?: unknown[] }).bookIds ?? []).map(String);
        const live = new Set([...shares.values()].flatMap((share) => share.bookIds));
        const shared = ids.filter((id) => live.has(id));
        return ok({
          canDeleteAll: shared.length === 0,
          cannotDeleteReasons: shared.length > 0 ? [{ reason: "BOOK_SHARED", bookIds: shared }] : [],
        });
      },
    ],
    [
      "POST",
      "/api/wechat/jssdk/getSign",
      (body) =>
        ok({
          appId: "wx-stand-in",
          timestamp: 1_700_000_000,
          nonceStr: "nonce",
          sign: `signed:${String((body as { url?: unknown }).url)}`,
        }),
    ],
  ];

  const record = (request: IncomingMessage, raw: string): RecordedRequest => {
    const url = new URL(request.url ?? "/", "http://127.0.0.1");
    return {
      method: request.method ?? "GET",
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      body: (request.headers["content-type"] ?? "").startsWith("multipart/") ? undefined : parse(raw),
    };
  };

  const send = (request: IncomingMessage, response: ServerResponse, type: string, body: string) => {
    response.setHeader("Access-Control-Allow-Origin", request.headers.origin ?? "*");
    response.writeHead(200, { "content-type": type });
    response.end(body);
  };

  return {
    /** Mounted before every other stand-in: records the request and leaves it to them. */
    tap(request: IncomingMessage, _response: ServerResponse, raw: string): boolean {
      if (request.method !== "OPTIONS") all.push(record(request, raw));
      return false;
    },
    handle(request: IncomingMessage, response: ServerResponse, raw: string): boolean {
      const entry = record(request, raw);
      if (entry.method === "GET" && entry.path === WECHAT_SCRIPT_PATH) {
        if (entry.query.config === undefined) {
          send(request, response, "text/javascript", wechatScript(options.serviceOrigin()));
        } else {
          wechatConfigs.push({
            at: Date.now(),
            config: JSON.parse(entry.query.config) as Record<string, unknown>,
          });
          const failing = wechatFailures > 0;
          if (failing) wechatFailures -= 1;
          send(request, response, "text/plain", failing ? "failed" : "ok");
        }
        return true;
      }
      const route = routes.find(([method, path]) => method === entry.method && path === entry.path);
      if (!route) return false;
      requests.push(entry);
      send(request, response, "application/json", JSON.stringify(route[2](entry.body, entry.query)));
      return true;
    },
    /** The sharing requests, in order. */
    requests,
    /** Every request the mounting server saw (with `tap` mounted), in order. */
    all,
    added,
    wechatConfigs,
    /** Books the service knows, as the detail lists them. */
    addBooks(entries: SharedBookEntry[]) {
      for (const entry of entries) books.set(entry.bookId, entry);
    },
    removeBooks(ids: string[]) {
      for (const id of ids) books.delete(id);
    },
    restrict(ids: string[]) {
      for (const id of ids) restricted.add(id);
    },
    /** A share made by the test, with any id it likes. */
    addShare(shareId: string, bookIds: string[], title = "Shared books") {
      shares.set(shareId, { shareId, title, descrption: "", bookIds });
    },
    /** The next `times` WeChat configurations fail. */
    failWechat(times: number) {
      wechatFailures = times;
    },
  };
}

export type ShareService = ReturnType<typeof createShareService>;
