import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLogSink } from "@/log";
import { GUEST_DATABASE } from "@/services/appServiceFactory";
import { setCloneListFetcher, useCloneStore } from "@/tts/voices/clones";
import { setVoiceListFetcher } from "@/tts/voices/list";
import {
  FAVORITES_PATH,
  GUEST_RECENT_LIMIT,
  LIST_RELOAD_MS,
  RECENT_PATH,
  RECENT_THROTTLE_MS,
  VoicePreferences,
  type LocalPreferences,
} from "@/tts/voices/preferences";
import { pruneGuestPreferences } from "@/tts/voices/prune";
import { loadVoiceLists, useVoiceStore } from "@/tts/voices/store";

function harness(user = "u1") {
  const state = { user, now: 10_000 };
  let local: LocalPreferences = { favorites: [], recent: [] };
  const calls: string[] = [];
  const remote: Record<string, unknown> = {};
  const failing = new Set<string>();
  const answer = async (call: string, path: string) => {
    calls.push(call);
    if (failing.has(path)) throw new Error("500");
    return remote[path] ?? { code: 0, data: [] };
  };
  const prefs = new VoicePreferences({
    user: () => state.user,
    get: (path) => answer(`GET ${path}`, path),
    post: (path, body) => answer(`POST ${path} ${JSON.stringify(body)}`, path),
    remove: (path) => answer(`DELETE ${path}`, path),
    loadLocal: async () => structuredClone(local),
    saveLocal: async (next) => {
      local = structuredClone(next);
    },
    now: () => state.now,
  });
  return {
    prefs,
    state,
    calls,
    remote,
    failing,
    local: () => local,
    setLocal: (p: LocalPreferences) => (local = p),
  };
}

const entry = (voiceId: string, voiceType = "PUBLIC") => ({ voiceId, voiceType, addedAt: 1 });

beforeEach(() => setLogSink(() => undefined));
afterEach(() => {
  setLogSink(null);
  setVoiceListFetcher(null);
  setCloneListFetcher(null);
  useVoiceStore.setState({
    webVoices: [],
    edgeVoices: [],
    webLoaded: false,
    edgeLoaded: false,
    edgeOk: false,
  });
});

describe("favourites and recent voices", () => {
  it("loads each list at most once per 5 s unless forced, one request at a time", async () => {
    const h = harness();
    h.remote[FAVORITES_PATH] = { code: 0, data: [entry("3"), { voiceId: "x" }] };
    await Promise.all([h.prefs.load(), h.prefs.load()]);
    expect(h.calls.filter((c) => c.startsWith("GET"))).toHaveLength(2);
    expect(h.prefs.store.getState().favorites).toEqual([entry("3")]);
    h.state.now += LIST_RELOAD_MS - 1;
    await h.prefs.load();
    expect(h.calls.filter((c) => c.startsWith("GET"))).toHaveLength(2);
    await h.prefs.load(true);
    expect(h.calls.filter((c) => c.startsWith("GET"))).toHaveLength(4);
    h.state.now += LIST_RELOAD_MS;
    await h.prefs.load();
    expect(h.calls.filter((c) => c.startsWith("GET"))).toHaveLength(6);
  });

  it("an account adds with POST and removes with DELETE of the encoded key", async () => {
    const h = harness();
    expect(await h.prefs.toggleFavorite("CLONE:a/b")).toBe("added");
    expect(h.prefs.isFavorite("CLONE:a/b")).toBe(true);
    expect(await h.prefs.toggleFavorite("CLONE:a/b")).toBe("removed");
    expect(h.calls).toEqual([
      `POST ${FAVORITES_PATH} {"voices":[{"voiceType":"CLONE","voiceId":"a/b"}]}`,
      `DELETE ${FAVORITES_PATH}/CLONE/a%2Fb`,
    ]);
  });

  it("one toggle per key at a time", async () => {
    const h = harness();
    const [a, b] = await Promise.all([
      h.prefs.toggleFavorite("PUBLIC:1"),
      h.prefs.toggleFavorite("PUBLIC:1"),
    ]);
    expect([a, b]).toEqual(["added", "busy"]);
  });

  it("a guest's favourite moves to the front of the local list", async () => {
    const h = harness(GUEST_DATABASE);
    h.setLocal({ favorites: [entry("1"), entry("2")], recent: [] });
    await h.prefs.load();
    await h.prefs.toggleFavorite("PUBLIC:2");
    await h.prefs.toggleFavorite("PUBLIC:2");
    expect(h.local().favorites.map((e) => (e as { voiceId: string }).voiceId)).toEqual(["2", "1"]);
    expect(h.calls).toEqual([]);
  });

  it("reports a voice as recent once per 1.5 s per key; a guest keeps 20", async () => {
    const h = harness(GUEST_DATABASE);
    expect(await h.prefs.reportRecent("PUBLIC:1")).toBe(true);
    h.state.now += RECENT_THROTTLE_MS - 1;
    expect(await h.prefs.reportRecent("PUBLIC:1")).toBe(false);
    expect(await h.prefs.reportRecent(undefined)).toBe(false);
    for (let i = 2; i <= 25; i++) await h.prefs.reportRecent(`PUBLIC:${i}`);
    h.state.now += 1;
    expect(await h.prefs.reportRecent("PUBLIC:1")).toBe(true);
    const recent = h.local().recent as { voiceId: string }[];
    expect(recent).toHaveLength(GUEST_RECENT_LIMIT);
    expect(recent[0]!.voiceId).toBe("1");
    expect(new Set(recent.map((e) => e.voiceId)).size).toBe(GUEST_RECENT_LIMIT);
  });

  it("an account posts recent voices and reloads the list next time", async () => {
    const h = harness();
    await h.prefs.load();
    await h.prefs.reportRecent("PUBLIC:4");
    await h.prefs.load();
    expect(h.calls.filter((c) => c.includes(RECENT_PATH))).toEqual([
      `GET ${RECENT_PATH}`,
      `POST ${RECENT_PATH} {"voices":[{"voiceType":"PUBLIC","voiceId":"4"}]}`,
      `GET ${RECENT_PATH}`,
    ]);
  });

  it("on sign-in posts the guest's lists, one request each, keeping only a failed part", async () => {
    const h = harness(GUEST_DATABASE);
    h.setLocal({ favorites: [entry("1")], recent: [entry("2"), entry("3", "CLONE")] });
    await h.prefs.load();
    h.state.user = "u1";
    h.failing.add(RECENT_PATH);
    await h.prefs.load();
    expect(h.calls.filter((c) => c.startsWith("POST"))).toEqual([
      `POST ${FAVORITES_PATH} {"voices":[{"voiceId":"1","voiceType":"PUBLIC"}]}`,
      `POST ${RECENT_PATH} {"voices":[{"voiceId":"2","voiceType":"PUBLIC"},{"voiceId":"3","voiceType":"CLONE"}]}`,
    ]);
    expect(h.local().favorites).toEqual([]);
    expect(h.local().recent).toHaveLength(2);
  });

  it("local changes are applied one after another", async () => {
    const h = harness(GUEST_DATABASE);
    await Promise.all([
      h.prefs.toggleFavorite("PUBLIC:1"),
      h.prefs.toggleFavorite("PUBLIC:2"),
      h.prefs.reportRecent("PUBLIC:3"),
    ]);
    expect(h.local().favorites).toHaveLength(2);
    expect(h.local().recent).toHaveLength(1);
  });
});

describe("guest pruning", () => {
  const synth = { getVoices: () => [] as SpeechSynthesisVoice[] };
  const stored = () => ({
    favorites: [entry("1"), entry("2"), entry("7", "CLONE")],
    recent: [entry("2"), entry("8", "CLONE")],
  });
  const clones = { code: 0, data: [{ voiceId: 7, ttsId: "t7", title: "Mine", lang: "en", status: 1 }] };

  it.each([
    [
      "a failed cloud list (500)",
      "cloud",
      () => Promise.reject(new Error("Request failed with status code 500")),
    ],
    ["a cloud list with code 1", "cloud", async () => ({ code: 1, data: [] })],
    [
      "a failed clone list (500)",
      "clones",
      () => Promise.reject(new Error("Request failed with status code 500")),
    ],
    ["a clone list with code 1", "clones", async () => ({ code: 1, data: [] })],
  ])("%s keeps every entry", async (_name, which, failed) => {
    const h = harness(GUEST_DATABASE);
    h.setLocal(stored());
    setVoiceListFetcher(which === "cloud" ? failed : async () => ({ code: 0, data: [] }));
    setCloneListFetcher(which === "clones" ? failed : async () => clones);
    await loadVoiceLists(synth);
    await useCloneStore.getState().fetchVoices();
    expect(await pruneGuestPreferences(h.prefs)).toBe(false);
    expect(h.local()).toEqual(stored());
  });

  it("whole lists lacking a voice remove its entries", async () => {
    const h = harness(GUEST_DATABASE);
    h.setLocal(stored());
    setVoiceListFetcher(async () => ({
      code: 0,
      data: [{ id: 1, name: "One", voiceEngine: "e1", lang: "en-US", voiceType: "PUBLIC" }],
    }));
    setCloneListFetcher(async () => clones);
    await loadVoiceLists(synth);
    await useCloneStore.getState().fetchVoices();
    expect(await pruneGuestPreferences(h.prefs)).toBe(true);
    expect(h.local()).toEqual({ favorites: [entry("1"), entry("7", "CLONE")], recent: [] });
  });

  it("never prunes an account's lists", async () => {
    const h = harness("u1");
    setVoiceListFetcher(async () => ({ code: 0, data: [] }));
    setCloneListFetcher(async () => ({ code: 0, data: [] }));
    await loadVoiceLists(synth);
    await useCloneStore.getState().fetchVoices();
    h.setLocal(stored());
    expect(await pruneGuestPreferences(h.prefs)).toBe(false);
    expect(h.local()).toEqual(stored());
  });
});
