import { act, render } from "@testing-library/react";
import { App } from "antd";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  COVER_POLL_MS,
  CoverEditDialog,
  type CoverEditPorts,
} from "@/app/library/components/CoverEditDialog";
import { candidatesOf, type CoverQuery } from "@/app/library/components/coverCandidates";
import type { LibraryBook } from "@/store/shelf";

const book = { hash: "h", bookId: "b-1", title: "Cover", format: "EPUB" } as unknown as LibraryBook;

describe("cover candidates", () => {
  it.each<[string, CoverQuery | null, [string, string, boolean][]]>([
    ["no answer yet", null, []],
    [
      "default, the uploaded current cover, then the recommendations",
      {
        defaultCover: { url: "https://c/default.jpg" },
        currentCover: { source: "UPLOAD", url: "https://c/mine.jpg" },
        candidateList: [
          { thumbnailUrl: "https://c/r1.jpg", candidateId: "r1" },
          { coverUrl: "https://c/r2.jpg", id: "r2" },
        ],
      },
      [
        ["https://c/default.jpg", "DEFAULT", false],
        ["https://c/mine.jpg", "UPLOAD", true],
        ["https://c/r1.jpg", "RECOMMEND", false],
        ["https://c/r2.jpg", "RECOMMEND", false],
      ],
    ],
    [
      "the current recommendation by its id; repeats and unsafe addresses left out",
      {
        defaultCover: { url: "javascript:alert(1)" },
        currentCover: { source: "RECOMMEND", candidateId: "r2" },
        candidateList: [
          { thumbnailUrl: "https://c/r1.jpg", candidateId: "r1" },
          { thumbnailUrl: "https://c/r1.jpg", candidateId: "r1b" },
          { thumbnailUrl: "https://c/r2.jpg", candidateId: "r2" },
          { thumbnailUrl: "file:///etc/passwd", candidateId: "r3" },
          { candidateId: "r4" },
        ],
      },
      [
        ["https://c/r1.jpg", "RECOMMEND", false],
        ["https://c/r2.jpg", "RECOMMEND", true],
      ],
    ],
  ])("%s", (_case, query, expected) => {
    expect(candidatesOf(query).map((c) => [c.url, c.source, c.current])).toEqual(expected);
  });
});

describe("cover editor", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("asks again every 5 s while covers are generated, and never after the dialog closed", async () => {
    const query = vi.fn(async (): Promise<CoverQuery> => ({ status: "GENERATING" }));
    const ports: CoverEditPorts = {
      query,
      uploadCrop: async () => "",
      select: async () => undefined,
      apply: async () => undefined,
    };
    const view = render(
      <App>
        <CoverEditDialog book={book} ports={ports} onClose={() => undefined} />
      </App>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(query).toHaveBeenCalledTimes(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(COVER_POLL_MS * 2);
    });
    expect(query).toHaveBeenCalledTimes(3);
    view.unmount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(COVER_POLL_MS * 4);
    });
    expect(query).toHaveBeenCalledTimes(3);
  });

  it("stops asking once the covers are ready", async () => {
    const query = vi
      .fn<() => Promise<CoverQuery>>()
      .mockResolvedValueOnce({ status: "GENERATING" })
      .mockResolvedValue({ status: "SUCCESS", candidateList: [] });
    render(
      <App>
        <CoverEditDialog
          book={book}
          ports={{
            query,
            uploadCrop: async () => "",
            select: async () => undefined,
            apply: async () => undefined,
          }}
          onClose={() => undefined}
        />
      </App>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(COVER_POLL_MS * 4);
    });
    expect(query).toHaveBeenCalledTimes(2);
  });
});
