import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLogSink } from "@/log";
import {
  fetchCloudVoices,
  getCloudVoices,
  setVoiceListFetcher,
  VOICE_CLIENT_AGE_MS,
  VOICE_LIST_REUSE_MS,
} from "@/tts/voices/list";
import { loadVoiceLists, readSystemVoices, useVoiceStore } from "@/tts/voices/store";

const voice = { name: "Ava", voiceEngine: "en-ava", lang: "en-US" };

beforeEach(() => setLogSink(() => undefined));
afterEach(() => {
  setVoiceListFetcher(null);
  setLogSink(null);
});

describe("cloud voice list", () => {
  it("shares one request, reuses the list for 10 s, then asks again", async () => {
    const fetcher = vi.fn(async () => ({ code: 0, data: [voice] }));
    setVoiceListFetcher(fetcher);
    let now = 1_000;
    const clock = () => now;
    const [a, b] = await Promise.all([fetchCloudVoices(clock), fetchCloudVoices(clock)]);
    expect([a, b]).toEqual([[voice], [voice]]);
    expect(fetcher).toHaveBeenCalledWith("/api/users/v2/voices");
    now += VOICE_LIST_REUSE_MS - 1;
    await fetchCloudVoices(clock);
    expect(fetcher).toHaveBeenCalledTimes(1);
    now += 1;
    await fetchCloudVoices(clock);
    expect(fetcher).toHaveBeenCalledTimes(2);
  });

  it("the voice client returns its list at once; older than 120 s it is refreshed behind", async () => {
    const lists = [[voice], [{ ...voice, name: "Newer" }]];
    const fetcher = vi.fn(async () => ({ code: 0, data: lists.shift() }));
    setVoiceListFetcher(fetcher);
    let now = 0;
    const clock = () => now;
    expect((await getCloudVoices(clock)).list[0]!.name).toBe("Ava");
    now += VOICE_CLIENT_AGE_MS - 1;
    expect((await getCloudVoices(clock)).list[0]!.name).toBe("Ava");
    expect(fetcher).toHaveBeenCalledTimes(1);
    now += 1;
    // Old: still answered at once with the old list while one request refreshes it.
    const [a, b] = await Promise.all([getCloudVoices(clock), getCloudVoices(clock)]);
    expect([a.list[0]!.name, b.list[0]!.name]).toEqual(["Ava", "Ava"]);
    await vi.waitFor(() => expect(fetcher).toHaveBeenCalledTimes(2));
    await vi.waitFor(async () => expect((await getCloudVoices(clock)).list[0]!.name).toBe("Newer"));
    expect(fetcher).toHaveBeenCalledTimes(2);
  });

  it("the voice client marks a non-zero code as not whole", async () => {
    setVoiceListFetcher(async () => ({ code: 1, data: [] }));
    expect(await getCloudVoices()).toEqual({ list: [], ok: false });
  });

  it.each([
    ["a non-zero code", { code: 401, data: [voice] }],
    ["data that is no list", { code: 0, data: { voice } }],
  ])("gives an empty list for %s", async (_name, answer) => {
    setVoiceListFetcher(async () => answer);
    expect(await fetchCloudVoices()).toEqual([]);
  });

  it("loads both kinds once; a failed cloud list leaves it empty and marks the failure", async () => {
    const fetcher = vi.fn(async () => {
      throw new Error("offline");
    });
    setVoiceListFetcher(fetcher);
    const synth = {
      getVoices: () =>
        [{ name: "Flite", lang: "en-US", voiceURI: "", localService: false }] as SpeechSynthesisVoice[],
    };
    await Promise.all([loadVoiceLists(synth), loadVoiceLists(synth)]);
    await loadVoiceLists(synth);
    expect(fetcher).toHaveBeenCalledTimes(1);
    expect(useVoiceStore.getState()).toMatchObject({
      edgeVoices: [],
      edgeLoaded: true,
      edgeFailed: true,
      webLoaded: true,
      webVoices: [{ name: "Flite", voiceURI: "Flite", localService: true }],
    });
    expect(
      readSystemVoices({
        getVoices: () =>
          [
            { name: "A", lang: "en", voiceURI: "a", localService: true },
            { name: "B", lang: "en", voiceURI: "b", localService: false },
          ] as SpeechSynthesisVoice[],
      }).map((v) => v.localService),
    ).toEqual([true, false]);
  });
});
