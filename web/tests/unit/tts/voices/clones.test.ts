import { afterEach, describe, expect, it, vi } from "vitest";
import { setLogSink } from "@/log";
import {
  cloneLimit,
  countLabel,
  limitReached,
  replacementVoice,
  setCloneListFetcher,
  useCloneStore,
} from "@/tts/voices/clones";
import type { OfferedVoice } from "@/tts/voices/shape";

const clone = (voiceId: number, title: string) => ({
  voiceId,
  ttsId: `t${voiceId}`,
  title,
  portrait: `p${voiceId}`,
  status: 1,
});

afterEach(() => {
  setCloneListFetcher(null);
  setLogSink(null);
});

describe("the cloned-voice store", () => {
  it("updates with the held values for what is missing, deletes by id, reloading after each", async () => {
    const lists = [
      [clone(1, "Mine"), clone(2, "Other")],
      [clone(1, "Renamed"), clone(2, "Other")],
      [clone(1, "Renamed")],
    ];
    const list = vi.fn(async () => ({ code: 0, data: lists.shift() }));
    const update = vi.fn(async () => ({ code: 0 }));
    const remove = vi.fn(async () => ({ code: 0 }));
    setCloneListFetcher({ list, update, remove });
    const store = useCloneStore.getState();
    await store.fetchVoices();
    await store.updateVoice(1, { title: "Renamed" });
    expect(update).toHaveBeenCalledWith("/api/listening/voices/clones", {
      voiceId: 1,
      title: "Renamed",
      portrait: "p1",
    });
    expect(useCloneStore.getState().voices.map((v) => v.title)).toEqual(["Renamed", "Other"]);
    await store.removeVoice("2");
    expect(remove).toHaveBeenCalledWith("/api/listening/voices/clones", { voiceId: 2 });
    expect(list).toHaveBeenCalledTimes(3);
  });

  it("keeps the held list when a reload fails or answers another code; a new voice goes first", async () => {
    setLogSink(() => undefined);
    const answers = [{ code: 0, data: [clone(1, "Mine")] }, { code: 3 }, new Error("500")];
    setCloneListFetcher(async () => {
      const next = answers.shift();
      if (next instanceof Error) throw next;
      return next as never;
    });
    const store = useCloneStore.getState();
    await store.fetchVoices();
    for (let i = 0; i < 2; i++) {
      await store.fetchVoices(true);
      expect(useCloneStore.getState()).toMatchObject({ voices: [{ title: "Mine" }], loadedOk: true });
    }
    store.addVoice(clone(5, "New"));
    expect(useCloneStore.getState().voices.map((v) => v.voiceId)).toEqual([5, 1]);
  });
});

describe("clone limits", () => {
  it.each([
    ["a guest", null, 3],
    ["a guest record", { guestId: "g" }, 3],
    ["an account without a limit named", { userId: 7 }, 3],
    ["an account with 5", { userId: 7, maxCloneVoice: 5 }, 5],
    ["an account without limit", { userId: "7", maxCloneVoice: -1 }, null],
  ])("%s", (_name, user, limit) => {
    expect(cloneLimit(user)).toBe(limit);
  });

  it("is reached at the limit, never without one; the label shows count/limit when limited", () => {
    expect([limitReached(2, 3), limitReached(3, 3), limitReached(99, null)]).toEqual([false, true, false]);
    expect([countLabel(2, 3), countLabel(2, null)]).toEqual(["2/3", ""]);
  });
});

describe("the voice after the current one is deleted", () => {
  const voice = (kind: OfferedVoice["kind"], id: string, lang: string) =>
    ({ kind, id, lang, name: id, voiceEngine: id, voiceType: "", textures: [], scenes: [] }) as OfferedVoice;
  it("is one of the same language, else any other", () => {
    const deleted = voice("clone", "9", "en-US");
    const fr = voice("cloud", "1", "fr-FR");
    const en = voice("cloud", "2", "en-GB");
    expect(replacementVoice(deleted, [deleted, fr, en])).toBe(en);
    expect(replacementVoice(deleted, [deleted, fr])).toBe(fr);
    expect(replacementVoice(deleted, [deleted])).toBeUndefined();
  });
});
