// The book translation call: the marked text of up to 50 paragraphs, by CFI.
import { apiBase } from "@/services/config";
import { httpClient, type Envelope, type HttpClient } from "@/services/httpClient";
import type { TranslatedParagraph } from "./run";

export const BOOK_TRANSLATE_PATH = `${apiBase}/translate/book/v1/translate`;
export const MISSING_BOOK_MESSAGE = "[book-translate] bookId and bookFileType are required";
export const EMPTY_ANSWER_MESSAGE = "[book-translate] translate response paragraphs is empty";

export interface BookTranslateRequest {
  bookId: string;
  bookFileType: string;
  bookLang?: string;
  toLang?: string;
  paragraphs: { cfi: string; text: string }[];
}

export class BookTranslateError extends Error {
  constructor(
    message: string,
    readonly code: string = "BOOK_TRANSLATE_FAILED",
  ) {
    super(message);
  }
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

export async function translateBookParagraphs(
  request: BookTranslateRequest,
  client: HttpClient = httpClient,
): Promise<TranslatedParagraph[]> {
  if (!request.bookId || !request.bookFileType) throw new BookTranslateError(MISSING_BOOK_MESSAGE);
  let envelope: Envelope<{ paragraphs?: unknown }>;
  try {
    envelope = await client.post<Envelope<{ paragraphs?: unknown }>>(
      BOOK_TRANSLATE_PATH,
      { ...request, bookLang: request.bookLang || "zh", toLang: request.toLang || "en" },
      { skipGlobalBusinessError: true },
    );
  } catch (error) {
    const code = (error as { code?: unknown } | null)?.code;
    throw new BookTranslateError(
      "book translation request failed",
      code === undefined ? undefined : String(code),
    );
  }
  const paragraphs = envelope?.data?.paragraphs;
  if (!Array.isArray(paragraphs) || paragraphs.length === 0)
    throw new BookTranslateError(EMPTY_ANSWER_MESSAGE);
  return paragraphs.map((entry) => {
    const item = (typeof entry === "object" && entry !== null ? entry : {}) as Record<string, unknown>;
    return { cfi: text(item.cfi), translation: text(item.translation) };
  });
}
