// The search streams of the service: their addresses (every value through URLSearchParams) and
// one opener over the page's event-stream client, which the tests replace.
import { apiBase, PlatformEventSource } from "@/services";

export const KEYWORD_STREAM = "/stores/books";
export const AI_STREAM = "/stores/books/recommendations";
export const TITLE_STREAM = "/stores/books/advancedsearch";

export const SEARCH_EVENTS = [
  "BOOK",
  "END",
  "KEYWORD_QUERY",
  "AI_QUERY_PROCESS",
  "AI_QUERY_OVERALL",
  "AI_QUERY_EXTRA",
  "AI_QUERY_RESULT",
] as const;
export type SearchEventType = (typeof SEARCH_EVENTS)[number];

export function streamUrl(path: string, params: Record<string, string | number>): string {
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(params)) query.set(name, String(value));
  return `${apiBase}${path}?${query.toString()}`;
}

export const keywordStreamUrl = (query: string, stores: readonly string[], size: number) =>
  streamUrl(KEYWORD_STREAM, { query, stores: stores.join(","), size });

export const aiStreamUrl = (description: string) => streamUrl(AI_STREAM, { description });

export const titleStreamUrl = (title: string, author: string, stores: readonly string[], size: number) =>
  streamUrl(TITLE_STREAM, { title, author, stores: stores.join(","), size });

export interface StreamHandlers {
  onEvent: (type: SearchEventType, data: string) => void;
  onError: (cause: unknown) => void;
}

/** Opens a stream; the answer closes it, after which no handler is called. */
export type OpenStream = (url: string, handlers: StreamHandlers) => () => void;

export const openSearchStream: OpenStream = (url, handlers) => {
  let open = true;
  const source = new PlatformEventSource(url);
  for (const type of SEARCH_EVENTS)
    source.addEventListener(type, (event) => {
      if (open) handlers.onEvent(type, String((event as MessageEvent).data ?? ""));
    });
  source.onerror = (event) => {
    if (!open) return;
    open = false;
    source.close();
    handlers.onError(event.cause);
  };
  return () => {
    open = false;
    source.close();
  };
};
