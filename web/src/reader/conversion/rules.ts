// The text version of a PDF: what its header switch shows in each state, how the service's status
// answers become a progress percentage, the signature of a conversion started on this device, how
// the text version is found among the library records, and the fraction carried between the two.

/** The service's conversion status answer. */
export interface ConversionStatus {
  epubStatus?: number;
  status?: string;
  current?: unknown;
  total?: unknown;
  epubUrl?: string;
  /** The generated cover of an AI layout. */
  coverUrl?: string;
  updatedAt?: unknown;
}

export const EPUB_NOT_CONVERTED = 0;
export const EPUB_CONVERTING = 1;
export const EPUB_DONE = 2;
export const EPUB_FAILED = 3;
export const EPUB_NOT_CONVERTIBLE = 4;

export const STATUS_POLL_MS = 3000;
export const GENERATING_TICK_MS = 5000;
export const DOWNLOAD_TICK_MS = 5000;
export const FAILED_PERCENT = -1;

export type SwitchAction = "convert" | "open" | "back";

/** What the switch shows: a button, a disabled button, a progress circle or the first-use tip. */
export type SwitchView =
  | { kind: "button"; label: string; action: SwitchAction; badge?: boolean }
  | { kind: "disabled"; label: string }
  | {
      kind: "progress";
      label: string;
      percent: number;
      tone: "grey" | "primary";
      params?: Record<string, unknown>;
    }
  | { kind: "tip"; label: string; action: SwitchAction }
  | { kind: "none" };

export interface SwitchInput {
  /** The open book is a text version whose source is a PDF. */
  derivedFromPdf: boolean;
  encrypted: boolean;
  uploading: boolean;
  uploadPercent?: number;
  status: ConversionStatus | null;
  isGuest: boolean;
  hasEpubBookId: boolean;
  tipDismissed: boolean;
  downloading: boolean;
  /** The book config's `transformPercent`. */
  percent: number;
  /** A conversion finished during this session. */
  badge: boolean;
}

/** The text a converting status shows (with the parsing counts while pages are parsed). */
export function statusText(status: ConversionStatus): { label: string; params?: Record<string, unknown> } {
  switch (status.status) {
    case "waiting_parse":
      return { label: "reader_pdf_waiting_parse" };
    case "parsing_pdf":
      return {
        label: "reader_pdf_parsing",
        params: { current: countOf(status.current) ?? 0, total: countOf(status.total) ?? 0 },
      };
    case "generating_epub":
      return { label: "reader_pdf_generating_epub" };
    default:
      return { label: "reader_pdf_converting" };
  }
}

export function switchView(input: SwitchInput): SwitchView {
  if (input.derivedFromPdf) return { kind: "button", label: "reader_pdf_view_as_pdf", action: "back" };
  if (input.encrypted) return { kind: "disabled", label: "reader_pdf_encrypted_cant_convert" };
  if (input.uploading)
    return {
      kind: "progress",
      label: "reader_pdf_uploading",
      percent: input.uploadPercent ?? 0,
      tone: "grey",
    };
  const status = input.status;
  if (!status)
    return input.isGuest
      ? { kind: "button", label: "reader_pdf_convert_to_text", action: "convert" }
      : { kind: "none" };
  switch (status.epubStatus) {
    case EPUB_NOT_CONVERTED: {
      const action: SwitchAction = input.hasEpubBookId ? "open" : "convert";
      if (!input.tipDismissed) return { kind: "tip", label: "reader_pdf_convert_hint", action };
      return {
        kind: "button",
        label: input.hasEpubBookId ? "reader_pdf_view_as_text" : "reader_pdf_convert_to_text",
        action,
      };
    }
    case EPUB_CONVERTING: {
      const text = statusText(status);
      return {
        kind: "progress",
        percent: Math.max(0, input.percent),
        tone: status.status === "waiting_parse" ? "grey" : "primary",
        ...text,
      };
    }
    case EPUB_DONE:
      if (input.downloading)
        return {
          kind: "progress",
          label: "reader_pdf_downloading_epub",
          percent: input.percent,
          tone: "primary",
        };
      return { kind: "button", label: "reader_pdf_view_as_text", action: "open", badge: input.badge };
    case EPUB_FAILED:
      return { kind: "button", label: "reader_pdf_convert_to_text", action: "convert" };
    case EPUB_NOT_CONVERTIBLE:
      return { kind: "disabled", label: "reader_pdf_cant_convert" };
    default:
      return input.isGuest
        ? { kind: "button", label: "reader_pdf_convert_to_text", action: "convert" }
        : { kind: "none" };
  }
}

/** A page count from an answer: a finite number (or numeric text) ≥ 0, else undefined. */
function countOf(value: unknown): number | undefined {
  const number = typeof value === "string" && value.trim() !== "" ? Number(value) : value;
  return typeof number === "number" && Number.isFinite(number) && number >= 0 ? number : undefined;
}

const timeOf = (value: unknown): number => {
  if (typeof value === "number" && Number.isFinite(value)) return value;
  const parsed = typeof value === "string" ? Date.parse(value) : Number.NaN;
  return Number.isFinite(parsed) ? parsed : Number.NaN;
};

const clampPercent = (value: number): number => Math.min(100, Math.max(0, Math.round(value)));

export type ProgressOutcome = "progress" | "done" | "failed" | "notSupport" | "ignored";

/**
 * Turns the status answers of one conversion into `transformPercent`. While the EPUB is being
 * generated the value creeps up by one every 5 s to 96 so the user sees the work go on.
 */
export class ConversionProgress {
  #percent: number;
  #newest = Number.NEGATIVE_INFINITY;
  #timer: ReturnType<typeof setInterval> | undefined;
  #publish: (percent: number) => void;

  constructor(initial: number, publish: (percent: number) => void) {
    this.#percent = Number.isFinite(initial) ? initial : 0;
    this.#publish = publish;
  }

  get percent(): number {
    return this.#percent;
  }

  /** A new conversion starts: older answers no longer count as stale. */
  restart(): void {
    this.#newest = Number.NEGATIVE_INFINITY;
    this.#stopCreep();
    this.#set(0);
  }

  apply(answer: ConversionStatus): ProgressOutcome {
    const status = answer.epubStatus;
    if (status === EPUB_CONVERTING) {
      const at = timeOf(answer.updatedAt);
      if (Number.isFinite(at)) {
        if (at < this.#newest) return "ignored";
        this.#newest = at;
      }
      this.#converting(answer);
      return "progress";
    }
    this.#stopCreep();
    if (status === EPUB_DONE) {
      this.#set(100);
      return "done";
    }
    if (status === EPUB_FAILED || status === EPUB_NOT_CONVERTIBLE) {
      if (this.#percent === FAILED_PERCENT) return "ignored";
      this.#percent = FAILED_PERCENT;
      this.#publish(FAILED_PERCENT);
      return status === EPUB_FAILED ? "failed" : "notSupport";
    }
    return "ignored";
  }

  dispose(): void {
    this.#stopCreep();
  }

  #converting(answer: ConversionStatus): void {
    const stored = Math.max(0, this.#percent);
    switch (answer.status) {
      case "waiting_parse":
        this.#stopCreep();
        this.#set(0);
        return;
      case "parsing_pdf": {
        this.#stopCreep();
        const current = countOf(answer.current);
        const total = countOf(answer.total);
        this.#set(current !== undefined && total ? Math.min(90, (current / total) * 90) : 0);
        return;
      }
      case "generating_epub":
        this.#set(Math.max(91, stored));
        this.#timer ??= setInterval(() => {
          if (this.#percent >= 96) this.#stopCreep();
          else this.#set(this.#percent + 1);
        }, GENERATING_TICK_MS);
        return;
      default:
        this.#stopCreep();
        this.#set(Math.min(95, stored + 1));
    }
  }

  #set(value: number): void {
    this.#percent = clampPercent(value);
    this.#publish(this.#percent);
  }

  #stopCreep(): void {
    clearInterval(this.#timer);
    this.#timer = undefined;
  }
}

/** The signature of a conversion started here, matched when it completes. */
export function completionSignature(book: {
  bookId?: string | null;
  hash: string;
  createdAt?: unknown;
  uploadedAt?: unknown;
}): string {
  const part = (value: unknown) => (value === undefined || value === null ? "" : String(value));
  return [part(book.bookId), book.hash, part(book.createdAt), part(book.uploadedAt)].join("|");
}

/** The key of the pending and shown maps: the PDF's `bookId`, else its hash. */
export const completionKey = (book: { bookId?: string | null; hash: string }): string =>
  book.bookId || book.hash;

export interface LinkedRecord {
  hash: string;
  bookId?: string | null;
  format?: string;
  sourceBookId?: string | null;
  epubBookId?: string | null;
  lastReadBookHash?: string | null;
}

const isEpub = (record: LinkedRecord) => String(record.format ?? "").toUpperCase() === "EPUB";

/** The text version of `pdf` among `records`, in the order of how sure each link is. */
export function findTextVersion<T extends LinkedRecord>(
  pdf: LinkedRecord,
  records: readonly T[],
): T | undefined {
  const candidates = records.filter((record) => isEpub(record) && record.hash !== pdf.hash);
  const has = (value: string | null | undefined): value is string =>
    typeof value === "string" && value !== "";
  const rules: ((record: T) => boolean)[] = [
    (record) =>
      has(record.sourceBookId) && (record.sourceBookId === pdf.bookId || record.sourceBookId === pdf.hash),
    (record) => has(pdf.lastReadBookHash) && record.hash === pdf.lastReadBookHash,
    (record) => has(pdf.epubBookId) && (record.bookId === pdf.epubBookId || record.hash === pdf.epubBookId),
    (record) => has(pdf.bookId) && record.bookId === pdf.bookId,
  ];
  for (const rule of rules) {
    const found = candidates.find(rule);
    if (found) return found;
  }
  return undefined;
}

/** The PDF record behind a text version: non-derived PDFs whose `bookId` or hash is the source key. */
export function sourcePdfCandidates<T extends LinkedRecord>(sourceKey: string, records: readonly T[]): T[] {
  return records.filter(
    (record) =>
      !record.sourceBookId &&
      String(record.format ?? "").toUpperCase() === "PDF" &&
      (record.bookId === sourceKey || record.hash === sourceKey),
  );
}

/** The fraction carried to the other version: the config's, else the book's, when in [0, 1]. */
export function carriedFraction(configFraction: unknown, bookFraction: unknown): number | null {
  const fraction = configFraction ?? bookFraction;
  return typeof fraction === "number" && fraction >= 0 && fraction <= 1 ? fraction : null;
}

/** The five bytes every PDF file begins with ("%PDF-"). */
export function hasPdfSignature(bytes: Uint8Array): boolean {
  const signature = [0x25, 0x50, 0x44, 0x46, 0x2d];
  return bytes.length >= 5 && signature.every((byte, index) => bytes[index] === byte);
}

/** Only http(s) addresses are fetched for a converted or source file. */
export function isFetchableUrl(url: unknown): url is string {
  if (typeof url !== "string") return false;
  try {
    const protocol = new URL(url).protocol;
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}
