// The service's PDF-to-EPUB conversion as a stand-in, mounted on the account stand-in: one state
// machine per book that a start puts at "waiting_parse" and each status call moves one scripted
// step on; steps can answer late (an older `updatedAt`), fail (3) or refuse (4). The converted
// EPUB is made in code and served from this origin; the capacity query answers `isFull`. With
// `coverBytes` set, a finished job also names a generated cover served from this origin.
import type { IncomingMessage, ServerResponse } from "node:http";
import type { MountedService } from "./accountService";
import { buildEpub } from "./epub";

export const START_PATH = "/api/bookshelves/books/toepub";
export const CAPACITY_PATH = "/api/bookshelves/books/toepub/status";
const STATUS_PREFIX = "/api/bookshelves/books/toepub/";
const EPUB_PREFIX = "/converted/";

export interface ConversionStep {
  epubStatus: 1 | 2 | 3 | 4;
  status?: "waiting_parse" | "parsing_pdf" | "generating_epub" | string;
  current?: unknown;
  total?: unknown;
  /** Answered with an `updatedAt` older than the newest one sent (a late answer). */
  late?: boolean;
}

interface BookConversion {
  steps: ConversionStep[];
  answer: Record<string, unknown>;
  clock: number;
}

export interface ConversionAnswer {
  status: number;
  envelope?: unknown;
  bytes?: Uint8Array;
  type?: string;
}

/** The default flow: waiting, parsing 3 of 9 and 9 of 9, generating, done. */
export const STEPS_TO_DONE: ConversionStep[] = [
  { epubStatus: 1, status: "waiting_parse" },
  { epubStatus: 1, status: "parsing_pdf", current: 3, total: 9 },
  { epubStatus: 1, status: "parsing_pdf", current: 9, total: 9 },
  { epubStatus: 1, status: "generating_epub" },
  { epubStatus: 2 },
];

export class ConversionService {
  readonly books = new Map<string, BookConversion>();
  /** Each status call: the book and the time it came. */
  readonly statusCalls: { bookId: string; at: number }[] = [];
  readonly starts: string[] = [];
  /** The code a start answers with (0: started). */
  startCode = 0;
  isFull = false;
  /** What the converted file's address serves; an EPUB made in code unless replaced. */
  convertedBytes: Uint8Array | null = null;
  convertedType = "application/epub+zip";
  /** The generated cover a finished job names as `coverUrl` (none while null). */
  coverBytes: Uint8Array | null = null;
  private flows = new Map<string, ConversionStep[]>();

  constructor(
    private readonly origin: () => string,
    private readonly accepts: (headers: Record<string, string>) => unknown,
  ) {}

  /** The steps the next start of `bookId` goes through (the last one repeats). */
  script(bookId: string, steps: ConversionStep[]): void {
    this.flows.set(bookId, steps);
  }

  /** A book the service already converted (or is converting) before the test began. */
  preset(bookId: string, step: ConversionStep): void {
    this.books.set(bookId, { steps: [], clock: 1, answer: this.answerOf(bookId, step, 1) });
  }

  epubUrl(bookId: string): string {
    return `${this.origin()}${EPUB_PREFIX}${encodeURIComponent(bookId)}.epub`;
  }

  async answer(
    method: string,
    path: string,
    body: string,
    headers: Record<string, string>,
  ): Promise<ConversionAnswer | null> {
    if (method === "GET" && path.startsWith(EPUB_PREFIX) && path.endsWith(".png"))
      return this.coverBytes
        ? { status: 200, bytes: this.coverBytes, type: "image/png" }
        : { status: 404, envelope: {} };
    if (method === "GET" && path.startsWith(EPUB_PREFIX)) {
      const bytes = this.convertedBytes ?? (await buildEpub({ title: "Converted", chapters: CHAPTERS }));
      return { status: 200, bytes, type: this.convertedType };
    }
    if (path !== START_PATH && !path.startsWith(STATUS_PREFIX)) return null;
    if (!this.accepts(headers)) return { status: 200, envelope: { code: 200007, message: "token invalid" } };
    if (method === "GET" && path === CAPACITY_PATH)
      return { status: 200, envelope: { code: 0, data: { isFull: this.isFull } } };
    if (method === "POST" && path === START_PATH) {
      const bookId = String((JSON.parse(body || "{}") as { bookId?: unknown }).bookId ?? "");
      this.starts.push(bookId);
      if (this.startCode !== 0)
        return { status: 200, envelope: { code: this.startCode, message: "refused" } };
      const steps = [...(this.flows.get(bookId) ?? STEPS_TO_DONE)];
      const clock = (this.books.get(bookId)?.clock ?? 0) + 1;
      this.books.set(bookId, {
        steps,
        clock,
        answer: this.answerOf(bookId, { epubStatus: 1, status: "waiting_parse" }, clock),
      });
      return { status: 200, envelope: { code: 0, data: null } };
    }
    if (method === "GET") {
      const bookId = decodeURIComponent(path.slice(STATUS_PREFIX.length));
      this.statusCalls.push({ bookId, at: Date.now() });
      const book = this.books.get(bookId);
      if (!book) return { status: 200, envelope: { code: 0, data: { epubStatus: 0 } } };
      // The last step repeats as it was first answered.
      const step = book.steps.length > 1 ? book.steps.shift() : book.steps.pop();
      if (step) {
        if (step.late)
          return { status: 200, envelope: { code: 0, data: this.answerOf(bookId, step, book.clock - 1) } };
        book.clock += 1;
        book.answer = this.answerOf(bookId, step, book.clock);
      }
      return { status: 200, envelope: { code: 0, data: book.answer } };
    }
    return null;
  }

  /** The handler to pass to `AccountService.mount`. */
  mount(): MountedService {
    return (request: IncomingMessage, response: ServerResponse, raw: string) => {
      const url = new URL(request.url ?? "/", "https://localhost");
      const method = request.method ?? "GET";
      if (!url.pathname.startsWith(EPUB_PREFIX) && !url.pathname.startsWith(START_PATH)) return false;
      const headers: Record<string, string> = {};
      for (const [name, value] of Object.entries(request.headers))
        if (value !== undefined) headers[name] = Array.isArray(value) ? value.join(", ") : value;
      void this.answer(method, url.pathname, raw, headers).then((answer) => {
        if (response.destroyed) return;
        if (!answer) {
          response.writeHead(404).end();
          return;
        }
        if (answer.bytes) {
          response.writeHead(answer.status, { "Content-Type": answer.type ?? "application/octet-stream" });
          response.end(Buffer.from(answer.bytes));
          return;
        }
        response.writeHead(answer.status, { "Content-Type": "application/json; charset=utf-8" });
        response.end(JSON.stringify(answer.envelope));
      });
      return true;
    };
  }

  private answerOf(bookId: string, step: ConversionStep, clock: number): Record<string, unknown> {
    const { late: _late, ...fields } = step;
    return {
      ...fields,
      updatedAt: new Date(Date.UTC(2026, 0, 1) + clock * 1000).toISOString(),
      ...(step.epubStatus === 2 ? { epubUrl: this.epubUrl(bookId) } : {}),
      ...(step.epubStatus === 2 && this.coverBytes
        ? { coverUrl: `${this.origin()}${EPUB_PREFIX}${encodeURIComponent(bookId)}.png` }
        : {}),
    };
  }
}

const CHAPTERS = [
  { id: "c1", title: "One", body: "<h1>One</h1><p>The first page of the converted book.</p>" },
  { id: "c2", title: "Two", body: "<h1>Two</h1><p>The second page of the converted book.</p>" },
];
