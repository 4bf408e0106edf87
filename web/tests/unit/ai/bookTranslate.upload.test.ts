import { describe, expect, it, vi } from "vitest";
import { readConfig, type BookTranslateConfig } from "@/ai/bookTranslate/config";
import { canConfirm } from "@/ai/bookTranslate/labels";
import { ensureOnService, type UploadDeps } from "@/ai/bookTranslate/upload";

const BOOK = { hash: "h", bookId: "b1", title: "T" };

function deps(overrides: Partial<UploadDeps> = {}, status: BookTranslateConfig["uploadStatus"] = "idle") {
  const saved: Partial<BookTranslateConfig>[] = [];
  const shown: number[] = [];
  let config = readConfig({ uploadStatus: status }, "en", 0);
  const all: UploadDeps = {
    config: () => config,
    saveConfig: async (patch) => {
      saved.push(patch);
      config = { ...config, ...patch };
    },
    hasRecord: async () => false,
    serviceHasFile: async () => false,
    addBooksMetadata: vi.fn(async () => ({ code: 0 })),
    enqueueUpload: vi.fn(async () => "task"),
    waitForTransfer: async (_id, onProgress) => {
      for (const progress of [0, 12, 33, 34, 77, 100]) onProgress({ progress, total: 100 });
    },
    showProgress: (percent) => shown.push(percent),
    hideProgress: () => undefined,
    showError: vi.fn(),
    ...overrides,
  };
  return { all, saved, shown };
}

describe("putting the book on the service", () => {
  it.each([
    ["an uploaded configuration", {}, "uploaded" as const],
    ["a stored translation record", { hasRecord: async () => true }, "idle" as const],
  ])("asks nothing with %s", async (_name, overrides, status) => {
    const { all, saved } = deps(overrides, status);
    expect(await ensureOnService(BOOK, all)).toBe(true);
    expect(saved).toEqual([]);
    expect(all.enqueueUpload).not.toHaveBeenCalled();
  });

  it("uploads a book the service lost even with a record and an uploaded configuration", async () => {
    const { all } = deps({ hasRecord: async () => true }, "uploaded");
    expect(await ensureOnService(BOOK, all, true)).toBe(true);
    expect(all.enqueueUpload).toHaveBeenCalledTimes(1);
  });

  it("takes the service's copy when its file is there", async () => {
    const { all, saved } = deps({ serviceHasFile: async () => true });
    expect(await ensureOnService(BOOK, all)).toBe(true);
    expect(saved).toEqual([{ uploadStatus: "uploaded", uploadProgress: 100, uploadFileHash: "h" }]);
    expect(all.enqueueUpload).not.toHaveBeenCalled();
  });

  it("uploads once for calls at the same time, showing whole per cents and saving steps of 5", async () => {
    const { all, saved, shown } = deps();
    const [a, b] = await Promise.all([ensureOnService(BOOK, all), ensureOnService(BOOK, all)]);
    expect([a, b]).toEqual([true, true]);
    expect(all.enqueueUpload).toHaveBeenCalledTimes(1);
    expect(all.addBooksMetadata).toHaveBeenCalledWith([
      expect.objectContaining({ bookId: "b1", sourceFileMd5: "h" }),
    ]);
    expect(shown).toEqual([0, 0, 12, 33, 34, 77, 100]);
    expect(saved.map((s) => s.uploadProgress)).toEqual([0, 10, 30, 75, 100, 100]);
    expect(saved.at(-1)).toMatchObject({ uploadStatus: "uploaded", uploadFileHash: "h" });
  });

  it("saves and shows a failure", async () => {
    const { all, saved } = deps({ enqueueUpload: async () => Promise.reject(new Error("disk full")) });
    expect(await ensureOnService(BOOK, all)).toBe(false);
    expect(saved.at(-1)).toEqual({ uploadStatus: "failed", uploadError: "disk full" });
    expect(all.showError).toHaveBeenCalledWith("disk full");
  });
});

describe("confirming the dialog", () => {
  const t = (key: string) =>
    ({ lang_chinese: "Chinese", lang_cantonese: "Chinese", lang_english: "English" })[key] ?? key;
  it.each([
    [undefined, "zh", false],
    ["xx", "zh", false],
    ["en", "en", false],
    ["yue", "zh", false],
    ["en", "zh", true],
  ])("from %s into %s: %s", (source, target, allowed) => {
    expect(canConfirm(source, target, t)).toBe(allowed);
  });
});
