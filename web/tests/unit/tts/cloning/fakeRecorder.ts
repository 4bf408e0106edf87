// A fake microphone and recorder: the supported formats, an opening or construction that fails,
// and the recorder's 1 s ticks given by the test.
import { vi } from "vitest";
import type { RecorderDeps } from "@/tts/cloning/recorder";

export function fakePlatform(
  supported: string[] = ["audio/webm;codecs=opus"],
  opts: { failOpen?: unknown; failNew?: boolean } = {},
) {
  const tracks = [{ stop: vi.fn() }];
  const recorders: FakeRecorder[] = [];
  let tick: (() => void) | null = null;
  class FakeRecorder {
    static isTypeSupported = (type: string) => supported.includes(type);
    state: RecordingState = "inactive";
    ondataavailable: ((event: { data: Blob }) => void) | null = null;
    onstop: (() => void) | null = null;
    constructor(
      readonly stream: unknown,
      readonly options: { mimeType: string },
    ) {
      if (opts.failNew) throw new DOMException("no recorder", "NotSupportedError");
      recorders.push(this);
    }
    get mimeType() {
      return this.options.mimeType;
    }
    start = vi.fn(() => void (this.state = "recording"));
    stop = vi.fn(() => {
      this.state = "inactive";
      this.ondataavailable?.({ data: new Blob(["tail"]) });
      this.onstop?.();
    });
  }
  const getUserMedia = vi.fn(async () => {
    if (opts.failOpen) throw opts.failOpen;
    return { getTracks: () => tracks } as never;
  });
  const deps: RecorderDeps = {
    getUserMedia,
    Recorder: FakeRecorder as never,
    now: () => 1234,
    every: (_ms, next) => {
      tick = next;
      return () => void (tick = null);
    },
  };
  return {
    deps,
    tracks,
    recorders,
    getUserMedia,
    tick: (n = 1) => {
      for (let i = 0; i < n; i++) tick?.();
    },
  };
}
