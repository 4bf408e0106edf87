import { afterEach, describe, expect, it, vi } from "vitest";
import { followUpload, UPLOAD_DEFERRED, type TaskState } from "@/store/import/uploadWait";

afterEach(() => vi.useRealTimers());

function watch(states: TaskState[], done: Promise<unknown> = new Promise(() => {})) {
  let at = 0;
  let notify = () => {};
  return {
    watch: {
      done,
      state: async () => states[Math.min(at, states.length - 1)]!,
      subscribe: (changed: () => void) => {
        notify = changed;
        return () => {
          notify = () => {};
        };
      },
    },
    next: () => {
      at += 1;
      notify();
    },
  };
}

describe("following an upload", () => {
  it("ends with the upload", async () => {
    let finish: () => void = () => {};
    const { watch: w } = watch(["running"], new Promise<void>((resolve) => (finish = resolve)));
    const followed = followUpload(w);
    finish();
    await expect(followed).resolves.toBeUndefined();
  });

  it("fails when the queue puts the upload back for a retry", async () => {
    const { watch: w, next } = watch(["running", "retry"]);
    const followed = followUpload(w);
    await Promise.resolve();
    next();
    await expect(followed).rejects.toThrow(UPLOAD_DEFERRED);
  });

  it("fails with the upload's own failure", async () => {
    const { watch: w } = watch(["running"], Promise.reject(new Error("Upload failed")));
    await expect(followUpload(w)).rejects.toThrow("Upload failed");
  });

  it("stops following an upload that has not started within the idle time, and not one that runs", async () => {
    vi.useFakeTimers();
    const idle = followUpload(watch(["pending"]).watch, { idleMs: 10_000 });
    let ended = false;
    const running = followUpload(watch(["running"]).watch, { idleMs: 10_000 }).then(() => (ended = true));
    await vi.advanceTimersByTimeAsync(10_000);
    await expect(idle).resolves.toBeUndefined();
    expect(ended).toBe(false);
    void running;
  });
});
