import { describe, expect, it, vi } from "vitest";
import { ensureSourceOnService, type BriefAnswer } from "@/tts/multiRole/source";

const book = { bookId: "b1", hash: "h1", title: "T", author: "A", groupId: "g" };

const setup = (brief: () => Promise<BriefAnswer>) => {
  const calls: string[] = [];
  const percents: number[] = [];
  const deps = {
    brief: vi.fn(brief),
    addBooksMetadata: vi.fn(async (books: Record<string, unknown>[]) => {
      calls.push(`meta:${String(books[0]?.bookId)}`);
    }),
    uploadBook: vi.fn(async () => {
      calls.push("upload");
      return "task";
    }),
    waitForTransfer: vi.fn(
      async (taskId: string, onProgress: (p: { progress: number; total: number }) => void) => {
        calls.push(`wait:${taskId}`);
        for (const progress of [0, 10, 10, 55, 200]) onProgress({ progress, total: 200 });
      },
    ),
    percent: (p: number) => percents.push(p),
  };
  return { deps, calls, percents };
};

describe("the book's file before its analysis", () => {
  it("is left alone when the service has it", async () => {
    const t = setup(async () => ({ code: 0, data: { deletedFile: false } }));
    expect(await ensureSourceOnService(book, t.deps)).toBe(false);
    expect(t.deps.brief).toHaveBeenCalledWith("b1");
    expect(t.calls).toEqual([]);
  });

  it.each<[string, () => Promise<BriefAnswer>]>([
    ["the lookup fails", () => Promise.reject(new Error("offline"))],
    ["the lookup is refused", async () => ({ code: 1, data: { deletedFile: false } })],
    ["no entry comes", async () => ({ code: 0, data: null })],
    ["the file is deleted", async () => ({ code: 0, data: { deletedFile: true } })],
  ])("is uploaded when %s: entry, then file, followed with its progress", async (_, brief) => {
    const t = setup(brief);
    expect(await ensureSourceOnService(book, t.deps)).toBe(true);
    expect(t.calls).toEqual(["meta:b1", "upload", "wait:task"]);
    expect(t.deps.addBooksMetadata).toHaveBeenCalledWith([
      { bookId: "b1", sourceFileMd5: "h1", title: "T", author: "A", groupId: "g" },
    ]);
    expect(t.percents).toEqual([0, 5, 27, 100]);
  });

  it("uploads a book the service has no id for without asking or adding an entry", async () => {
    const t = setup(async () => ({ code: 0, data: {} }));
    expect(await ensureSourceOnService({ hash: "h2", title: "U" }, t.deps)).toBe(true);
    expect(t.deps.brief).not.toHaveBeenCalled();
    expect(t.calls).toEqual(["upload", "wait:task"]);
  });

  it("fails with the upload", async () => {
    const t = setup(async () => ({ code: 0, data: null }));
    t.deps.waitForTransfer.mockRejectedValueOnce(new Error("Upload deferred"));
    await expect(ensureSourceOnService(book, t.deps)).rejects.toThrow("Upload deferred");
  });
});
