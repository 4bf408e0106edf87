import { describe, expect, it, vi } from "vitest";
import { cleanBase64, EMPTY_ACCUMULATOR, PcmAudioAccumulator } from "@/tts/engine/accumulator";
import { SynthesisStreamScheduler } from "@/tts/engine/scheduler";

const bytes = Uint8Array.from({ length: 255 }, (_, index) => index);
const standard = Buffer.from(bytes).toString("base64");

describe("sentence audio", () => {
  it("decodes URL-safe Base64 with quotes, line breaks and junk to the standard form's bytes", () => {
    const messy = `"${standard.replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "").slice(0, 40)}\r\n\`${standard.slice(40).replace(/=+$/, "")} é*"`;
    expect(cleanBase64(messy)).toBe(standard);
    const messyPieces = new PcmAudioAccumulator();
    messyPieces.append(messy);
    const clean = new PcmAudioAccumulator();
    clean.append(standard);
    expect(messyPieces.finish()).toEqual(clean.finish());
  });

  it("gives raw PCM a 16 kHz mono header and passes a WAV file through", () => {
    const pcm = new PcmAudioAccumulator();
    pcm.append(Buffer.from(bytes.subarray(0, 100)).toString("base64"));
    pcm.append(Buffer.from(bytes.subarray(100)).toString("base64"));
    const wav = Buffer.from(pcm.finish()!);
    expect(wav.length).toBe(44 + 255);
    expect([wav.toString("latin1", 0, 4), wav.readUInt32LE(4), wav.toString("latin1", 8, 16)]).toEqual([
      "RIFF",
      36 + 255,
      "WAVEfmt ",
    ]);
    expect([wav.readUInt16LE(20), wav.readUInt16LE(22), wav.readUInt32LE(24), wav.readUInt32LE(28)]).toEqual([
      1, 1, 16000, 32000,
    ]);
    expect([
      wav.readUInt16LE(32),
      wav.readUInt16LE(34),
      wav.toString("latin1", 36, 40),
      wav.readUInt32LE(40),
    ]).toEqual([2, 16, "data", 255]);
    expect(wav.subarray(44)).toEqual(Buffer.from(bytes));
    const riff = new PcmAudioAccumulator();
    riff.append(wav.toString("base64"));
    expect(Buffer.from(riff.finish()!)).toEqual(wav);
  });

  it("yields no audio for an empty sentence, with a warning", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const empty = new PcmAudioAccumulator();
    empty.append("");
    expect(empty.finish()).toBeNull();
    expect(empty.finishBase64()).toBe("");
    expect(warn).toHaveBeenCalledWith(EMPTY_ACCUMULATOR);
  });
});

describe("stream scheduler", () => {
  it("runs entries one at a time in order, holds them while suspended and drops a cancelled one", async () => {
    const aborted = vi.fn();
    const scheduler = new SynthesisStreamScheduler(aborted);
    const order: number[] = [];
    const first = await scheduler.acquire();
    const queued = new AbortController();
    const dropped = scheduler.acquire(queued.signal).catch((error: Error) => error.name);
    const second = scheduler.acquire().then((entry) => (order.push(entry.id), entry));
    queued.abort();
    expect(await dropped).toBe("AbortError");
    scheduler.suspend();
    scheduler.release(first);
    await Promise.resolve();
    expect(order).toEqual([]);
    scheduler.resume();
    const active = await second;
    expect(order).toEqual([3]);
    active.controller.abort();
    expect(aborted).toHaveBeenCalledTimes(1);
  });

  it("wakes every submission waiter on resume and cancels everything on cancel", async () => {
    const scheduler = new SynthesisStreamScheduler();
    scheduler.suspend();
    const waits = [scheduler.waitForSubmission(), scheduler.waitForSubmission()];
    scheduler.resume();
    await expect(Promise.all(waits)).resolves.toEqual([undefined, undefined]);
    const active = await scheduler.acquire();
    const pending = scheduler.acquire().catch((error: Error) => error.message);
    scheduler.cancel();
    expect(active.controller.signal.aborted).toBe(true);
    expect(await pending).toBe("Stream cancelled");
  });
});
