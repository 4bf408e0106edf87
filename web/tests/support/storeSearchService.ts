// The book-search calls of the account service, mounted on its origin: stores, the keyword, AI
// and title streams, tips, covers, and adding a found copy to the shelf with the status the
// service reports for it on each poll. A copy that becomes ready is handed to `onReady`, where
// the file and sync stand-ins take the book over.
import type { IncomingMessage, ServerResponse } from "node:http";
import { sseEvent } from "./accountService";

export interface StandInStore {
  id: string;
  name: string;
}

export interface StandInCopy {
  title: string;
  author: string;
  storeId: string;
  s3Id?: string;
  detailUrl?: string;
  cover?: string;
  format?: string;
  description?: string;
  publisher?: string;
  year?: string;
}

export interface StoreSearchOptions {
  stores: StandInStore[];
  userStores?: string[];
  size?: number;
  /** Queries the AI says are plain titles or authors. */
  keywordQueries: string[];
  /** The keyword results of each store. */
  keywordResults: Record<string, StandInCopy[]>;
  ai: {
    process: string[];
    overall: string;
    suggestions: string[];
    results: { title: string; author: string; recommendedWords?: string }[];
  };
  /** Title search answers by title. */
  titles: Record<string, StandInCopy[]>;
  tips: unknown;
  /** The statuses each poll of a copy's book gives, by `s3Id` (the last one repeats). */
  statuses: Record<string, number[]>;
  /**
   * Whether a keyword stream over several stores holds the rest until `openGates`, and the AI
   * stream all after its explanation (default true).
   */
  holdStores?: boolean;
  /** Takes a copy that became ready; its answer's fields join the ready shelf record. */
  onReady?: (bookId: string, copy: StandInCopy) => Record<string, unknown> | void;
}

export const STAND_IN_COVER =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

interface Added {
  bookId: string;
  s3Id: string;
  polls: number;
  ready: boolean;
}

function json(response: ServerResponse, data: unknown, code: number | string = 0): true {
  response.writeHead(200, { "content-type": "application/json" });
  response.end(JSON.stringify({ code, message: "ok", data }));
  return true;
}

export function createStoreSearchService(options: StoreSearchOptions) {
  const titleSearches: { title: string; author: string; stores: string; at: number }[] = [];
  const saved: { stores: string[]; size: number }[] = [];
  const added: Added[] = [];
  const gates: (() => void)[] = [];
  let userStores = options.userStores ?? [];
  let size = options.size ?? 10;
  let nextBook = 1;

  const copyOf = (s3Id: string) =>
    [...Object.values(options.titles).flat(), ...Object.values(options.keywordResults).flat()].find(
      (copy) => copy.s3Id === s3Id,
    );

  function stream(response: ServerResponse, events: { event: string; data: unknown }[], gate = -1): void {
    response.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    const write = (from: number, to: number) => {
      for (const { event, data } of events.slice(from, to))
        response.write(sseEvent({ event, data: typeof data === "string" ? data : JSON.stringify(data) }));
    };
    if (gate < 0) {
      write(0, events.length);
      response.end();
      return;
    }
    write(0, gate);
    gates.push(() => {
      if (response.destroyed) return;
      write(gate, events.length);
      response.end();
    });
  }

  function handle(request: IncomingMessage, response: ServerResponse, raw: string): boolean {
    const url = new URL(request.url ?? "/", "http://127.0.0.1");
    const method = request.method ?? "GET";
    const query = Object.fromEntries(url.searchParams);
    const path = url.pathname;
    if (path === "/api/stores" && method === "GET")
      return json(response, { stores: options.stores, userStores, size });
    if (path === "/api/stores" && method === "POST") {
      const body = JSON.parse(raw || "{}") as { stores: string[]; size: number };
      saved.push(body);
      userStores = body.stores;
      size = body.size;
      return json(response, null, "0");
    }
    if (path === "/api/stores/books/aisearch/tips" && method === "GET") return json(response, options.tips);
    if (path === "/api/stores/books/coversearch" && method === "GET")
      return json(response, query.title ? STAND_IN_COVER : "");
    if (path === "/api/stores/books/recommendations" && method === "GET") {
      const description = query.description ?? "";
      if (options.keywordQueries.includes(description)) {
        stream(response, [{ event: "KEYWORD_QUERY", data: description }]);
        return true;
      }
      const { ai } = options;
      stream(
        response,
        [
          ...ai.process.map((text) => ({ event: "AI_QUERY_PROCESS", data: text })),
          { event: "AI_QUERY_OVERALL", data: ai.overall },
          { event: "AI_QUERY_EXTRA", data: { suggestions: ai.suggestions } },
          { event: "AI_QUERY_RESULT", data: ai.results },
          { event: "END", data: "" },
        ],
        options.holdStores !== false ? ai.process.length : -1,
      );
      return true;
    }
    if (path === "/api/stores/books" && method === "GET") {
      const stores = (query.stores ?? "").split(",").filter(Boolean);
      // The first store answers at once, the rest when the test opens the gate.
      const events = stores.map((store) => ({ event: "BOOK", data: options.keywordResults[store] ?? [] }));
      const held = stores.length > 1 && options.holdStores !== false;
      stream(response, [...events, { event: "END", data: "" }], held ? 1 : -1);
      return true;
    }
    if (path === "/api/stores/books/advancedsearch" && method === "GET") {
      const title = query.title ?? "";
      titleSearches.push({ title, author: query.author ?? "", stores: query.stores ?? "", at: Date.now() });
      stream(response, [
        ...(options.titles[title] ?? []).map((copy) => ({ event: "BOOK", data: copy })),
        { event: "END", data: "" },
      ]);
      return true;
    }
    if (path === "/api/bookshelves/books" && method === "POST") {
      const body = JSON.parse(raw || "{}") as { source?: number; s3Id?: string[] };
      const s3Id = body.s3Id?.[0] ?? "";
      if (body.source !== 3 || !copyOf(s3Id)) return json(response, null, 400);
      const bookId = `found-${nextBook++}`;
      added.push({ bookId, s3Id, polls: 0, ready: false });
      return json(response, [{ bookId }]);
    }
    const shelf = /^\/api\/bookshelves\/books\/([^/]+)$/.exec(path);
    const book =
      shelf && method === "GET"
        ? added.find((entry) => entry.bookId === decodeURIComponent(shelf[1]!))
        : undefined;
    if (book && !book.ready) {
      const statuses = options.statuses[book.s3Id] ?? [1];
      const status = statuses[Math.min(book.polls, statuses.length - 1)] ?? 1;
      book.polls += 1;
      const copy = copyOf(book.s3Id)!;
      let ready: Record<string, unknown> = {};
      if (status === 1) {
        book.ready = true;
        ready = options.onReady?.(book.bookId, copy) ?? {};
      }
      return json(response, {
        bookId: book.bookId,
        title: copy.title,
        author: copy.author,
        format: copy.format,
        ...ready,
        status,
      });
    }
    return false;
  }

  return {
    handle,
    titleSearches,
    saved,
    added,
    /** Lets every held keyword stream send its other stores and end. */
    openGates() {
      for (const gate of gates.splice(0)) gate();
    },
    heldStreams: () => gates.length,
  };
}

export type StoreSearchService = ReturnType<typeof createStoreSearchService>;
