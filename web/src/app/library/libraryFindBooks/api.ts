// The plain service calls of book search and of the detail page.
import { apiBase, httpClient, type Envelope } from "@/services";
import { settingsOfAnswer, type StoreSettings } from "./storeSettings";

const QUIET = { silent: true } as const;

export async function fetchStoreSettings(): Promise<StoreSettings | null> {
  const answer = await httpClient.get<Envelope>(`${apiBase}/stores`, QUIET);
  return settingsOfAnswer(answer.data);
}

export function saveStoreSettings(body: { stores: string[]; size: number }): Promise<Envelope> {
  return httpClient.post<Envelope>(`${apiBase}/stores`, body, QUIET);
}

export async function fetchTips(): Promise<unknown> {
  const answer = await httpClient.get<Envelope>(`${apiBase}/stores/books/aisearch/tips`, QUIET);
  return answer.data;
}

export async function lookupCover(title: string): Promise<string | null> {
  const answer = await httpClient.get<Envelope>(`${apiBase}/stores/books/coversearch`, {
    ...QUIET,
    params: { title },
  });
  return typeof answer.data === "string" && answer.data !== "" ? answer.data : null;
}

/** Adds the service's copy to the shelf; the new book's id. */
export async function addToShelf(s3Id: string): Promise<string> {
  const answer = await httpClient.post<Envelope<{ bookId?: unknown }[]>>(
    `${apiBase}/bookshelves/books`,
    { source: 3, s3Id: [s3Id] },
    QUIET,
  );
  const bookId = Array.isArray(answer.data) ? answer.data[0]?.bookId : undefined;
  if ((typeof bookId !== "string" || bookId === "") && typeof bookId !== "number")
    throw new Error("the shelf gave no book id");
  return String(bookId);
}

export async function fetchShelfBook(bookId: string): Promise<Record<string, unknown>> {
  const answer = await httpClient.get<Envelope<Record<string, unknown>>>(
    `${apiBase}/bookshelves/books/${encodeURIComponent(bookId)}`,
    QUIET,
  );
  return typeof answer.data === "object" && answer.data !== null ? answer.data : {};
}
