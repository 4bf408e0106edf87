import { describe, expect, it, vi } from "vitest";
import { createDraftStore, type Uploader } from "@/services/feedback/drafts";
import { fitsCanvas, naturalSize, pngName } from "@/services/feedback/svg";

const file = (name: string, size = 4) => new File([new Uint8Array(size)], name, { type: "image/png" });

describe("draft uploads", () => {
  it("uploads one at a time, in order; no file id is a failure; retry sends it again", async () => {
    let active = 0;
    let most = 0;
    const answers = ["id-1", undefined, "id-3", "id-2"];
    const upload: Uploader = vi.fn(async (_file, onProgress) => {
      active += 1;
      most = Math.max(most, active);
      onProgress(5, 10);
      await Promise.resolve();
      active -= 1;
      return answers.shift();
    });
    const failed = vi.fn();
    vi.spyOn(URL, "createObjectURL").mockImplementation(() => `blob:${crypto.randomUUID()}`);
    const drafts = createDraftStore(upload, failed);
    drafts.add("T", [
      { file: file("a.png"), type: "image" },
      { file: file("b.png"), type: "image" },
      { file: file("c.png"), type: "image" },
    ]);
    await vi.waitFor(() =>
      expect(drafts.get("T").attachments.map((a) => a.uploadStatus)).toEqual(["done", "error", "done"]),
    );
    expect(most).toBe(1);
    expect(failed).toHaveBeenCalledTimes(1);
    const failedOne = drafts.get("T").attachments[1]!;
    drafts.retry(failedOne.id);
    await vi.waitFor(() =>
      expect(drafts.get("T").attachments[1]).toMatchObject({
        uploadStatus: "done",
        uploadId: "id-2",
        percent: 100,
      }),
    );
  });

  it("text is cut at 200; removing and disposing abort uploads and release object URLs", async () => {
    const revoked = vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => undefined);
    vi.spyOn(URL, "createObjectURL").mockImplementation(() => "blob:x");
    const signals: AbortSignal[] = [];
    const drafts = createDraftStore(
      (_file, _progress, signal) =>
        new Promise((_resolve, reject) => {
          signals.push(signal);
          signal.addEventListener("abort", () => reject(new Error("aborted")));
        }),
    );
    drafts.setText("__new__", "y".repeat(300));
    expect(drafts.get("__new__").text).toHaveLength(200);
    drafts.add("__new__", [
      { file: file("a.png"), type: "image" },
      { file: file("b.png"), type: "image" },
    ]);
    await vi.waitFor(() => expect(signals).toHaveLength(1));
    drafts.remove("__new__", drafts.get("__new__").attachments[0]!.id);
    expect(signals[0]?.aborted).toBe(true);
    await vi.waitFor(() => expect(signals).toHaveLength(2));
    drafts.dispose();
    expect(signals[1]?.aborted).toBe(true);
    expect(revoked).toHaveBeenCalledTimes(2);
    expect(drafts.get("__new__")).toEqual({ text: "", attachments: [] });
  });
});

describe("SVG conversion helpers", () => {
  it.each([
    [100, 50, "", { width: 100, height: 50 }],
    [0, 0, '<svg viewBox="0 0 30 40">', { width: 30, height: 40 }],
    [0, 0, "<svg>", { width: 200, height: 200 }],
  ])("natural size %d x %d %s", (w, h, text, size) => expect(naturalSize(w, h, text)).toEqual(size));

  it("refuses canvases beyond the engine's limits and names the PNG", () => {
    expect(fitsCanvas(16_384, 16_384)).toBe(true);
    expect(fitsCanvas(16_385, 10)).toBe(false);
    expect(fitsCanvas(16_384, 16_385)).toBe(false);
    expect(pngName("logo.SVG")).toBe("logo.png");
  });
});
