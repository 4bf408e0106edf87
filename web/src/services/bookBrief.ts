// The service's brief record of one shelf book: the answer's code, and the book's entry (whether
// the service still holds its file) when the answer lists it.
import { apiBase } from "./config";
import { httpClient, type Envelope } from "./httpClient";

export interface BookBrief {
  code: number;
  data: { deletedFile: boolean } | null;
}

export async function fetchBookBrief(bookId: string): Promise<BookBrief> {
  const answer = await httpClient.get<Envelope<Record<string, unknown>[]>>(
    `${apiBase}/bookshelves/books/brief?bookIds=${encodeURIComponent(bookId)}`,
    { silent: true },
  );
  const entry = Array.isArray(answer.data) ? answer.data.find((item) => item?.bookId === bookId) : undefined;
  return { code: Number(answer.code), data: entry ? { deletedFile: Boolean(entry.deletedFile) } : null };
}
