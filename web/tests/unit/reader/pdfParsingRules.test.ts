import { describe, expect, it } from "vitest";
import { failureEffect } from "@/reader/pdf/parsing/failures";
import { MAX_MARKDOWN_CHARS, readTaskPayload } from "@/reader/pdf/parsing/payload";
import { nextWindow, windowKey, windowOf } from "@/reader/pdf/parsing/windows";

describe("page windows", () => {
  it.each([
    [7, 9, "6:8"],
    [7, 8, "6:7"],
    [0, 1, "0:0"],
    [5, undefined, "3:5"],
    [3, 9, "3:5"],
  ])("page %s of %s → %s", (page, count, key) => expect(windowKey(windowOf(page, count)!)).toBe(key));

  it.each([
    [9, 9],
    [-1, 9],
    [1.5, 9],
    [Number.NaN, undefined],
  ])("page %s of %s has no window", (page, count) => expect(windowOf(page, count)).toBeNull());

  it("reads ahead to the next window, none past the end", () => {
    expect(windowKey(nextWindow({ startPage: 3, endPage: 5 }, 9)!)).toBe("6:8");
    expect(nextWindow({ startPage: 6, endPage: 8 }, 9)).toBeNull();
  });
});

describe("failure codes", () => {
  it.each([
    ["220040", undefined, { terminal: true, state: "error", forget: false }],
    ["PDF_PARSE_TASK_FAILED", undefined, { terminal: true, state: "error", forget: false }],
    ["", "failed", { terminal: true, state: "error", forget: false }],
    ["0", "failure", { terminal: true, state: "error", forget: false }],
    ["220034", undefined, { terminal: true, state: "pending", forget: false }],
    ["220041", undefined, { terminal: true, state: "pending", forget: false }],
    ["220036", undefined, { terminal: false, state: "pending", forget: true }],
    ["500", "failed", { terminal: false, state: "pending", forget: false }],
  ])("%s / %s", (code, status, effect) => expect(failureEffect(code, status)).toEqual(effect));
});

const layout = {
  pdf_info: [
    {
      page_idx: 4,
      page_size: [600, 800],
      para_blocks: [{ index: 0, bbox: [1, 2, 3, 4] }, { index: 1 }],
      preproc_blocks: [],
    },
  ],
};
const text = {
  pages: [{ page_index: 4, blocks: [{ source_collection: "content", block_index: 1, markdown: "**Hi**" }] }],
};
const wantPage = {
  page_idx: 4,
  page_size: [600, 800],
  para_blocks: [
    { index: 0, bbox: [1, 2, 3, 4] },
    { index: 1, markdown: "**Hi**" },
  ],
  preproc_blocks: [],
};

describe("task payloads", () => {
  it.each<[string, unknown]>([
    [
      "evidence, snake case",
      { task_id: "t", status: "done", stage: "base", evidence: { middle_json: layout, markdown: text } },
    ],
    [
      "wrapped in data, camel case",
      {
        data: {
          taskId: "t",
          status: "done",
          final: true,
          middle_json: JSON.stringify(layout),
          markdown: text,
        },
      },
    ],
    [
      "inside a result",
      { task: { task_id: "t" }, status: "done", stage: "final", result: { data: { ...layout, ...text } } },
    ],
    [
      "as text",
      JSON.stringify({
        task_id: "t",
        status: "done",
        stage: "base",
        evidence: { middle_json: layout, markdown: text },
      }),
    ],
  ])("%s gives the same page", (_, raw) => {
    const payload = readTaskPayload(raw);
    expect(payload).toMatchObject({ taskId: "t", parsed: true, isError: false, pages: [wantPage] });
  });

  it.each<[string, object, object]>([
    [
      "code",
      { status: "done", stage: "base", code: 220040 },
      { isError: true, parsed: false, code: "220040" },
    ],
    ["zero code", { status: "done", stage: "base", code: "0" }, { isError: false, parsed: true }],
    [
      "error object",
      { error: { code: "220036", message: "m" } },
      { isError: true, code: "220036", message: "m" },
    ],
    ["wrapped response", { response: { data: { code: "220034" } } }, { isError: true, code: "220034" }],
    ["failed status", { status: "failure" }, { isError: true, code: "" }],
    ["running stage", { status: "done", stage: "popo" }, { parsed: false, isContinuation: true }],
    [
      "page range",
      { page_range: { start_page: 3, end_page: 5 } },
      { pageRange: { startPage: 3, endPage: 5 } },
    ],
    [
      "camel page range",
      { pageRange: { startPage: 6, endPage: 7 } },
      { pageRange: { startPage: 6, endPage: 7 } },
    ],
  ])("%s", (_, raw, want) => expect(readTaskPayload(raw)).toMatchObject(want));

  it("reads continuations whose two blocks are known", () => {
    const relations = {
      _format: "mineru-popo-relations",
      blocks: [
        { id: "a", page_idx: 3, path: [0, 2] },
        { id: "b", page_idx: 4, path: [0] },
        { id: "c", page_idx: "4", path: [1] },
      ],
      relations: [
        { type: "continuation", from: "a", to: "b" },
        { type: "continuation", from: "a", to: "c" },
        { type: "other", from: "a", to: "b" },
      ],
    };
    const want = [{ fromPageIndex: 3, fromPath: [0, 2], toPageIndex: 4, toPath: [0] }];
    expect(readTaskPayload({ status: "done", result: { data: relations } })).toMatchObject({
      isContinuation: true,
      continuations: want,
    });
    expect(readTaskPayload({ status: "done", stage: "popo", popo: relations }).continuations).toEqual(want);
  });

  it.each<[string, unknown]>([
    ["lists as objects", { pdf_info: { 0: { page_idx: 0 } } }],
    ["index as text", { pdf_info: [{ page_idx: "4", page_size: [1, 1], para_blocks: [] }] }],
    ["NaN size", { pdf_info: [{ page_idx: 4, page_size: [Number.NaN, 1], para_blocks: [] }] }],
    ["huge index", { pdf_info: [{ page_idx: 1e12, page_size: [1, 1], para_blocks: [] }] }],
    ["negative index", { pdf_info: [{ page_idx: -1, page_size: [1, 1], para_blocks: [] }] }],
    ["no blocks", { pdf_info: [{ page_idx: 1, page_size: [1, 1] }] }],
    ["three-number size", { pdf_info: [{ page_idx: 1, page_size: [1, 1, 1], para_blocks: [] }] }],
  ])("%s gives no page", (_, middle) => {
    expect(readTaskPayload({ status: "done", stage: "base", middle_json: middle }).pages).toEqual([]);
  });

  it("survives junk and deep nesting, and skips a huge markdown block", () => {
    let deep: unknown = {};
    for (let i = 0; i < 10_000; i++) deep = { data: deep, result: deep === null ? 1 : { data: null } };
    for (const raw of [null, 7, "not json", [], deep, { data: [] }, { result: "x", evidence: 3 }])
      expect(() => readTaskPayload(raw)).not.toThrow();
    for (const size of [MAX_MARKDOWN_CHARS + 1, 10 * 1024 * 1024]) {
      const big = "x".repeat(size);
      const markdown = {
        pages: [{ page_index: 4, blocks: [{ source_collection: "content", block_index: 1, markdown: big }] }],
      };
      const page = readTaskPayload({ status: "done", stage: "base", middle_json: layout, markdown })
        .pages[0]!;
      expect(page.para_blocks[1]).toEqual({ index: 1 });
    }
  });
});
