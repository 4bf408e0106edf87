// The pronunciation correction report on a selected passage: the service's issue types, and the
// report built from the selection (its text cleaned, the text of the nodes it starts and ends in),
// the book and the engine id of the voice last used for it.
import { apiBase } from "@/services/config";
import { httpClient, type Envelope } from "@/services/httpClient";

export const CORRECTION_TYPES_PATH = "/reading/corrections/errors";
export const CORRECTION_PATH = "/reading/corrections";
export const OTHER_TYPE = "other";
export const DETAIL_LIMIT = 100;
/** What joins the chosen types' names. */
export const TYPE_SEPARATOR = "，";

export interface CorrectionType {
  code: string;
  name: string;
}

export interface CorrectionReport {
  error: string;
  errorDetail: string;
  text: string;
  relevantText: string;
  audioModel: string;
  bookId: string;
}

export interface CorrectionCalls {
  get(url: string): Promise<unknown>;
  post(url: string, body: CorrectionReport): Promise<unknown>;
}

const httpCalls: CorrectionCalls = {
  get: (url) => httpClient.get(url),
  post: (url, body) => httpClient.post(url, body),
};
let calls = httpCalls;

/** Replaces the calls (tests). */
export function setCorrectionCalls(next: CorrectionCalls | null): void {
  calls = next ?? httpCalls;
}

/** The issue types: a list, or an envelope's list, of {code, name}. */
export async function fetchCorrectionTypes(): Promise<CorrectionType[]> {
  const answer = await calls.get(`${apiBase}${CORRECTION_TYPES_PATH}`);
  const raw = Array.isArray(answer) ? answer : (answer as Envelope | null)?.data;
  if (!Array.isArray(raw)) return [];
  return raw.flatMap((item) => {
    const record = item as Record<string, unknown> | null;
    if (!record || (typeof record.code !== "string" && typeof record.code !== "number")) return [];
    return [
      {
        code: String(record.code),
        name: typeof record.name === "string" ? record.name : String(record.code),
      },
    ];
  });
}

/** The selection's text: tags removed, CR LF made two blanks, a lone CR or LF one, leading blanks removed. */
export function reportText(selection: string): string {
  return selection
    .replace(/<[^>]*>/g, "")
    .replace(/\r\n/g, "  ")
    .replace(/[\r\n]/g, " ")
    .replace(/^\s+/, "");
}

/** The text of the node the range starts in, and of the one it ends in when that is another. */
export function relevantTextOf(range: Pick<Range, "startContainer" | "endContainer">): string {
  const start = range.startContainer.textContent ?? "";
  return range.endContainer === range.startContainer ? start : start + (range.endContainer.textContent ?? "");
}

export interface ReportInput {
  types: readonly CorrectionType[];
  detail: string;
  selection: string;
  range: Pick<Range, "startContainer" | "endContainer">;
  audioModel: string;
  book: { bookId?: unknown; sourceBookId?: unknown } | null | undefined;
}

export function buildCorrectionReport(input: ReportInput): CorrectionReport {
  const other = input.types.some((t) => t.code === OTHER_TYPE);
  const id = (value: unknown) =>
    typeof value === "string" || typeof value === "number" ? String(value) : "";
  return {
    error: input.types.map((t) => t.name).join(TYPE_SEPARATOR),
    errorDetail: other ? input.detail.slice(0, DETAIL_LIMIT) : "",
    text: reportText(input.selection),
    relevantText: relevantTextOf(input.range),
    audioModel: input.audioModel,
    bookId: id(input.book?.sourceBookId) || id(input.book?.bookId),
  };
}

/** Sends the report; resolves when the service took it (code 0). */
export async function submitCorrection(report: CorrectionReport): Promise<void> {
  await calls.post(`${apiBase}${CORRECTION_PATH}`, report);
}
