import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLogSink } from "@/log";
import { chooseBookVoice, syncBookVoice, type VoiceFields } from "@/tts/panel/voiceSync";

function make(local: VoiceFields, remote: unknown[]) {
  const config: VoiceFields = { ...local };
  const saved: unknown[] = [];
  return {
    config,
    saved,
    deps: {
      getCustomizations: async () => ({ code: 0, data: remote }),
      saveCustomizations: async (_id: string, items: unknown[]) => void saved.push(...items),
      config: { get: () => config, patch: (patch: VoiceFields) => Object.assign(config, patch) },
    },
  };
}

beforeEach(() => setLogSink(() => undefined));
afterEach(() => {
  setLogSink(null);
  vi.useRealTimers();
});

describe("the book's voice in step with the service", () => {
  it.each([
    [
      "the service's newer value is taken",
      { ttsVoiceEngine: "a", ttsVoiceUpdatedAt: 1 },
      [{ key: "voice", value: "b", updatedAt: 2 }],
      "b",
      [],
    ],
    [
      "a newer local voice is sent",
      { ttsVoiceEngine: "a", ttsVoiceUpdatedAt: 3 },
      [{ key: "voice", value: "b", updatedAt: 2 }],
      "a",
      [{ key: "voice", value: "a", updatedAt: 3 }],
    ],
    [
      "without a service value the local one is sent",
      { ttsVoiceEngine: "a", ttsVoiceUpdatedAt: 3 },
      [{ key: "font", value: "x" }],
      "a",
      [{ key: "voice", value: "a", updatedAt: 3 }],
    ],
    ["a local voice without a time is not sent", { ttsVoiceEngine: "a" }, [], undefined, []],
  ])("%s", async (_name, local, remote, expected, sent) => {
    const t = make(local, remote);
    expect(await syncBookVoice("book", t.deps)).toBe(expected);
    expect(t.saved).toEqual(sent);
    if (expected === "b")
      expect(t.config).toMatchObject({ ttsVoiceId: "b", ttsVoiceEngine: "b", ttsVoiceUpdatedAt: 2 });
  });

  it("sends a chosen voice 2 s later, and not the voice already in step", async () => {
    vi.useFakeTimers();
    const t = make({}, []);
    const synced = { value: "b" as string | undefined };
    chooseBookVoice("book", { id: "1", engine: "b" }, 5, t.deps, synced);
    chooseBookVoice("book", { id: "2", engine: "c" }, 6, t.deps, synced);
    expect(t.config).toEqual({ ttsVoiceId: "2", ttsVoiceEngine: "c", ttsVoiceUpdatedAt: 6 });
    await vi.advanceTimersByTimeAsync(1_999);
    expect(t.saved).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.saved).toEqual([{ key: "voice", value: "c", updatedAt: 6 }]);
    expect(synced.value).toBe("c");
  });
});
