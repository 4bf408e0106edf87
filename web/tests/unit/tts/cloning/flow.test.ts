import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLogSink, type LogSink } from "@/log";
import {
  CLONE_POLL_MS,
  MAX_REFERENCE_BYTES,
  checkReferenceFile,
  checkVoiceName,
  cloneOutcomeOf,
  portraitOf,
  saveClonedVoice,
  setCloneServiceCalls,
  startCloning,
  waitForClone,
} from "@/tts/cloning/flow";

let records: Parameters<LogSink>[0][] = [];
beforeEach(() => {
  records = [];
  setLogSink((record) => void records.push(record));
});
afterEach(() => {
  setCloneServiceCalls(null);
  setLogSink(null);
});
const failures = () => records.filter((r) => r.event === "app.business_exception");

describe("the reference file", () => {
  it.each([
    ["voice.WAV", 2_000_000, null],
    ["clip.mkv", MAX_REFERENCE_BYTES, null],
    ["voice.wav", MAX_REFERENCE_BYTES + 1, "voice_upload_size_limit"],
    ["voice.ogg", 10, "library_import_unsupported_format"],
    ["voice", 10, "library_import_unsupported_format"],
  ])("%s of %d bytes", (name, size, key) => {
    expect(checkReferenceFile({ name, size })?.key ?? null).toBe(key);
  });

  it("names the seven formats in the refusal", () => {
    expect(checkReferenceFile({ name: "a.ogg", size: 1 })?.values).toEqual({
      formats: "mp3, m4a, wav, flac, mp4, mov, mkv",
    });
  });
});

describe("cloning", () => {
  it.each([
    ["generating waits", { code: 0, data: { status: 2 } }, null],
    [
      "ready gives the renditions under the default title",
      {
        code: 0,
        data: { status: 4, demoVoiceAudio: ["https://a/1.wav", "https://a/2.wav"], defaultTitle: "Mine" },
      },
      {
        kind: "ready",
        candidates: [
          { url: "https://a/1.wav", name: "Mine" },
          { url: "https://a/2.wav", name: "Mine" },
        ],
      },
    ],
    [
      "ready without a rendition fails",
      { code: 0, data: { status: 4, demoVoiceAudio: [] } },
      { kind: "failed", code: "EMPTY_RESULT" },
    ],
    [
      "renditions not over https are dropped",
      {
        code: 0,
        data: {
          status: 4,
          demoVoiceAudio: ["http://a/1.wav", "data:audio/wav;base64,AAAA", "https://a/2.wav"],
        },
      },
      { kind: "ready", candidates: [{ url: "https://a/2.wav", name: "" }] },
    ],
    [
      "ready with only unsafe renditions fails",
      { code: 0, data: { status: 4, demoVoiceAudio: ["javascript:alert(1)"] } },
      { kind: "failed", code: "EMPTY_RESULT" },
    ],
    ["status 3 fails", { code: 0, data: { status: 3 } }, { kind: "failed" }],
    ["another code fails", { code: 5, message: "no" }, { kind: "failed", code: "5" }],
  ])("%s", (_name, answer, outcome) => {
    const got = cloneOutcomeOf(answer);
    if (outcome === null) expect(got).toBeNull();
    else expect(got).toMatchObject(outcome);
  });

  it("asks at once and every 10 s until the result comes; a failure is reported", async () => {
    const answers = [
      { code: 0, data: { status: 2 } },
      { code: 0, data: { status: 2 } },
      { code: 0, data: { status: 3 } },
    ];
    const get = vi.fn(async () => answers.shift());
    setCloneServiceCalls({ get, post: vi.fn() });
    const waits: number[] = [];
    const outcome = await waitForClone(
      "v 1",
      new AbortController().signal,
      async (ms) => void waits.push(ms),
    );
    expect(outcome).toMatchObject({ kind: "failed" });
    expect(get).toHaveBeenCalledWith("/api/listening/voices/clones/demos?voiceId=v%201");
    expect(waits).toEqual([CLONE_POLL_MS, CLONE_POLL_MS]);
    expect(failures()).toHaveLength(1);
    expect(failures()[0]!.metadata).toMatchObject({ eventType: "CLONE_FAILED" });
  });

  it("stops asking when the wait is ended", async () => {
    const abort = new AbortController();
    setCloneServiceCalls({ get: async () => ({ code: 0, data: { status: 2 } }), post: vi.fn() });
    const outcome = await waitForClone("v", abort.signal, async () => abort.abort());
    expect(outcome).toBeNull();
    expect(failures()).toHaveLength(0);
  });

  it("starts with the file id; an answer without a voice id fails", async () => {
    const post = vi.fn(async () => ({ code: 0, data: { voiceId: 77 } }));
    setCloneServiceCalls({ get: vi.fn(), post });
    expect(await startCloning("f1")).toBe("77");
    expect(post).toHaveBeenCalledWith("/api/listening/voices/clones/tasks", { fileId: "f1" });
    post.mockResolvedValueOnce({ code: 0, data: {} } as never);
    expect(await startCloning("f1")).toBeNull();
    expect(failures()).toHaveLength(1);
  });
});

describe("saving", () => {
  it("refuses a blank name", () => {
    expect(checkVoiceName("  ")?.key).toBe("voice_enter_name");
    expect(checkVoiceName("Mine")).toBeNull();
  });

  it("takes an image by its bytes up to 2 MiB, as Base64 without a prefix", async () => {
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]);
    expect(await portraitOf(new Blob([png], { type: "text/html" }))).toEqual({
      base64: Buffer.from(png).toString("base64"),
    });
    expect(await portraitOf(new Blob(["<svg/>"], { type: "image/png" }))).toEqual({
      key: "common_upload_image_only",
    });
    const big = new Uint8Array(2_097_153);
    big.set(png);
    expect(await portraitOf(new Blob([big]))).toEqual({ key: "common_upload_image_size" });
  });

  it("posts the chosen rendition with the name cut to 50; a failure is reported and thrown", async () => {
    const post = vi.fn(async () => ({ code: 0 }));
    setCloneServiceCalls({ get: vi.fn(), post });
    await saveClonedVoice({
      voiceId: "7",
      title: "x".repeat(60),
      portrait: "https://p/1.png",
      demoVoiceAudio: "https://a/1.wav",
    });
    expect(post).toHaveBeenCalledWith("/api/listening/voices/clones", {
      demoVoiceAudio: "https://a/1.wav",
      voiceId: "7",
      title: "x".repeat(50),
      portrait: "https://p/1.png",
    });
    post.mockRejectedValueOnce({ code: 9, message: "no" } as never);
    await expect(saveClonedVoice({ voiceId: "7", title: "a", portrait: "" })).rejects.toMatchObject({
      code: 9,
    });
    expect(failures()).toHaveLength(1);
  });
});
