// Reading a parse task's payload (an event's data or an answer) in every shape the service sends:
// snake or camel case, the record at the top or wrapped in `data`, layouts as `middle_json` or as
// a result's `pdf_info`, text as `markdown` or as a result's pages. Anything malformed gives no page
// or a skipped block, never an exception.
import type { PageWindow } from "./windows";

type Json = Record<string, unknown>;

export interface ParsedPage {
  page_idx: number;
  page_size: [number, number];
  para_blocks: Json[];
  preproc_blocks: Json[];
}

export interface Continuation {
  fromPageIndex: number;
  fromPath: unknown[];
  toPageIndex: number;
  toPath: unknown[];
}

export interface TaskPayload {
  taskId?: string;
  status?: string;
  stage?: string;
  code: string;
  message?: string;
  isError: boolean;
  /** The payload's pages count as parsed. */
  parsed: boolean;
  /** A paragraph-continuation result (its own stage). */
  isContinuation: boolean;
  pageRange?: PageWindow;
  pages: ParsedPage[];
  continuations?: Continuation[];
}

/** A markdown text longer than this is left off its block. */
export const MAX_MARKDOWN_CHARS = 1_000_000;
const MAX_PAGE_INDEX = 1_000_000;

const isObject = (value: unknown): value is Json =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const objectOf = (value: unknown): Json | undefined => (isObject(value) ? value : undefined);
const textOf = (value: unknown): string | undefined =>
  typeof value === "string"
    ? value
    : typeof value === "number" && Number.isFinite(value)
      ? String(value)
      : undefined;
const isPageIndex = (value: unknown): value is number =>
  typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= MAX_PAGE_INDEX;
const first = (...values: unknown[]): unknown =>
  values.find((value) => value !== undefined && value !== null);

function parseJson(value: unknown): unknown {
  if (typeof value !== "string") return value;
  try {
    return JSON.parse(value) as unknown;
  } catch {
    return undefined;
  }
}

function pageRangeOf(value: unknown): PageWindow | undefined {
  const range = objectOf(value);
  if (!range) return undefined;
  const startPage = first(range.start_page, range.startPage);
  const endPage = first(range.end_page, range.endPage);
  return isPageIndex(startPage) && isPageIndex(endPage) && endPage >= startPage
    ? { startPage, endPage }
    : undefined;
}

function blocksOf(value: unknown): Json[] | null {
  return Array.isArray(value) ? value.filter(isObject) : null;
}

function layoutPages(record: Json): Json[] {
  const evidence = objectOf(record.evidence);
  const middle = objectOf(parseJson(first(evidence?.middle_json, record.middle_json)));
  const result = objectOf(record.result);
  const resultData = objectOf(parseJson(result?.data));
  const info = first(middle?.pdf_info, resultData?.pdf_info);
  return Array.isArray(info) ? info.filter(isObject) : [];
}

/** Markdown per page index and block index, from the text result's pages. */
function markdownOf(record: Json): Map<number, Map<number, string>> {
  const out = new Map<number, Map<number, string>>();
  const evidence = objectOf(record.evidence);
  const result = objectOf(record.result);
  const direct = parseJson(first(evidence?.markdown, record.markdown));
  const pages =
    (Array.isArray(direct) ? direct : objectOf(direct)?.pages) ?? objectOf(parseJson(result?.data))?.pages;
  if (!Array.isArray(pages)) return out;
  for (const page of pages) {
    const entry = objectOf(page);
    if (!entry || !isPageIndex(entry.page_index) || !Array.isArray(entry.blocks)) continue;
    const blocks = out.get(entry.page_index) ?? new Map<number, string>();
    for (const block of entry.blocks) {
      const item = objectOf(block);
      if (!item || item.source_collection !== "content" || !isPageIndex(item.block_index)) continue;
      if (typeof item.markdown !== "string" || item.markdown.length > MAX_MARKDOWN_CHARS) continue;
      blocks.set(item.block_index, item.markdown);
    }
    out.set(entry.page_index, blocks);
  }
  return out;
}

function withMarkdown(blocks: Json[], markdown: Map<number, string> | undefined): Json[] {
  if (!markdown) return blocks;
  return blocks.map((block, position) => {
    const index = isPageIndex(block.index) ? block.index : position;
    const text = markdown.get(index);
    return text === undefined ? block : { ...block, markdown: text };
  });
}

function pagesOf(record: Json): ParsedPage[] {
  const markdown = markdownOf(record);
  const pages: ParsedPage[] = [];
  for (const page of layoutPages(record)) {
    const size = page.page_size;
    const para = blocksOf(page.para_blocks);
    const preproc = blocksOf(page.preproc_blocks);
    if (!isPageIndex(page.page_idx) || !Array.isArray(size) || size.length !== 2) continue;
    if (!size.every((n) => typeof n === "number" && Number.isFinite(n))) continue;
    if (!para && !preproc) continue;
    const text = markdown.get(page.page_idx);
    pages.push({
      page_idx: page.page_idx,
      page_size: [size[0] as number, size[1] as number],
      para_blocks: withMarkdown(para ?? [], text),
      preproc_blocks: withMarkdown(preproc ?? [], text),
    });
  }
  return pages;
}

function continuationsOf(record: Json): Continuation[] | undefined {
  const result = objectOf(record.result);
  const data = objectOf(parseJson(result?.data));
  const source = data?._format === "mineru-popo-relations" ? data : objectOf(parseJson(record.popo));
  if (!source) return undefined;
  const blocks = new Map<string, { page: number; path: unknown[] }>();
  for (const block of Array.isArray(source.blocks) ? source.blocks : []) {
    const item = objectOf(block);
    const id = textOf(item?.id);
    if (item && id !== undefined && isPageIndex(item.page_idx) && Array.isArray(item.path))
      blocks.set(id, { page: item.page_idx, path: item.path });
  }
  const out: Continuation[] = [];
  for (const relation of Array.isArray(source.relations) ? source.relations : []) {
    const item = objectOf(relation);
    if (item?.type !== "continuation") continue;
    const from = blocks.get(textOf(item.from) ?? "");
    const to = blocks.get(textOf(item.to) ?? "");
    if (from && to)
      out.push({ fromPageIndex: from.page, fromPath: from.path, toPageIndex: to.page, toPath: to.path });
  }
  return out;
}

export function readTaskPayload(raw: unknown): TaskPayload {
  const outer = objectOf(parseJson(raw)) ?? {};
  const inner = objectOf(outer.data);
  const record =
    inner && (inner.task_id ?? inner.taskId ?? inner.status ?? inner.result ?? inner.task) !== undefined
      ? inner
      : outer;
  const task = objectOf(record.task);
  const error = record.error ?? outer.error;
  const errorObject = objectOf(error);
  const wrapped = objectOf(
    objectOf(objectOf(record.response)?.data) ?? objectOf(objectOf(outer.response)?.data),
  );
  const code =
    textOf(
      first(
        record.code,
        record.error_code,
        errorObject?.code,
        errorObject?.error_code,
        wrapped?.code,
        outer.code,
      ),
    ) ?? "";
  const status = textOf(first(record.status, task?.status));
  const stage = textOf(first(record.stage, task?.stage));
  const final = record.final === true || task?.final === true;
  const hasError = error !== undefined && error !== null && error !== false && error !== "";
  const isError =
    (code !== "" && code !== "0") ||
    hasError ||
    status === "error" ||
    status === "failed" ||
    status === "failure";
  const stageParsed = stage === "base" || stage === "final" || final;
  const result = objectOf(record.result);
  const isContinuation =
    stage === "popo" || objectOf(parseJson(result?.data))?._format === "mineru-popo-relations";
  return {
    taskId: textOf(first(record.task_id, record.taskId, task?.task_id, task?.taskId)),
    status,
    stage,
    code,
    message: textOf(first(record.message, errorObject?.message, wrapped?.message, outer.message)),
    isError,
    parsed: status === "done" && !isError && stageParsed,
    isContinuation,
    pageRange: pageRangeOf(first(record.page_range, record.pageRange, task?.page_range, task?.pageRange)),
    pages: isContinuation ? [] : pagesOf(record),
    continuations: continuationsOf(record),
  };
}
