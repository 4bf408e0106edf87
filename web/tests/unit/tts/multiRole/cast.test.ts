import { describe, expect, it, vi } from "vitest";
import {
  AVATAR_CACHE_KEY,
  AVATAR_FAILED,
  composeCastAvatar,
  detailAvatarSources,
  planAvatarSources,
} from "@/tts/multiRole/avatar";
import {
  castBindings,
  castLimitReached,
  castVoiceChoices,
  deleteCast,
  loadCastDetail,
  saveCast,
} from "@/tts/multiRole/cast";
import type { CastDetail, VoicePlans } from "@/tts/multiRole/plans";
import { AnalysisProgress, remainingMinutes } from "@/tts/multiRole/progress";
import type { OfferedVoice } from "@/tts/voices/shape";

const plansWith = (ids: string[], selected = { selectedType: "SMART", selectedId: "s" }): VoicePlans => ({
  selected,
  smartPlan: { planId: "s" },
  customPlans: ids.map((planId) => ({ planId, planName: `Cast ${planId}` })),
});

const detail: CastDetail = {
  roleGroups: [
    {
      type: "MAIN",
      items: [
        {
          characterId: "c1",
          name: "Lin",
          voiceType: "PUBLIC",
          voiceId: 3,
          voiceAvatar: "https://a.test/1.png",
        },
        { characterId: "c2", name: "Wu" },
      ],
    },
    {
      type: "OTHER",
      items: [{ characterId: "n", voiceType: "CLONE", voiceId: "9", voiceAvatar: "javascript:x" }],
    },
  ],
};

describe("custom casts", () => {
  it.each([
    [2, ["a", "b"], true],
    [2, ["a"], false],
    [0, ["a", "b", "c"], false],
  ])("a limit of %s with %j casts: refused %s", (limit, ids, refused) =>
    expect(castLimitReached(plansWith(ids), limit)).toBe(refused),
  );

  it.each([
    ["all", "zh-CN", ["cloud-zh", "clone-zh"]],
    ["clone", "zh", ["clone-zh"]],
    ["public", "zh-TW", ["cloud-zh"]],
    ["all", "", ["cloud-zh", "clone-zh", "cloud-en"]],
  ] as const)("offers a character the %s voices of %s", (filter, lang, ids) => {
    const offered = [
      { id: "cloud-zh", kind: "cloud", lang: "zh-CN" },
      { id: "clone-zh", kind: "clone", lang: "zh" },
      { id: "cloud-en", kind: "cloud", lang: "en-US" },
    ] as OfferedVoice[];
    expect(castVoiceChoices(offered, lang, filter).map((v) => v.id)).toEqual(ids);
  });

  it("binds only the characters that have a voice", () =>
    expect(castBindings(detail)).toEqual([
      { characterId: "c1", voiceType: "PUBLIC", voiceId: "3" },
      { characterId: "n", voiceType: "CLONE", voiceId: "9" },
    ]));

  const api = (created: string | undefined, after: VoicePlans) => ({
    create: vi.fn(async () => created),
    update: vi.fn(async () => undefined),
    plans: vi.fn(async () => after),
    select: vi.fn(async () => undefined),
  });

  it.each([
    ["the id the service gave", "c", ["a", "c"], "c"],
    ["the cast not seen before", undefined, ["a", "d"], "d"],
  ])("a new cast is saved and selected by %s", async (_, created, after, selectedId) => {
    const calls = api(created, plansWith(after));
    const outcome = await saveCast({
      api: calls,
      contentResourceId: "cr",
      name: "  Mine ",
      detail,
      plans: plansWith(["a"]),
    });
    expect(calls.create).toHaveBeenCalledWith({
      contentResourceId: "cr",
      planName: "Mine",
      bindings: castBindings(detail),
    });
    expect(calls.select).toHaveBeenCalledWith("cr", "CUSTOM", selectedId);
    expect(outcome).toMatchObject({
      saved: true,
      plans: { selected: { selectedType: "CUSTOM", selectedId } },
    });
  });

  it("keeps the selection before when the saved cast cannot be found, and refuses an empty name", async () => {
    const calls = api(undefined, plansWith(["a"]));
    const outcome = await saveCast({
      api: calls,
      contentResourceId: "cr",
      name: "X",
      detail,
      plans: plansWith(["a"]),
    });
    expect(calls.select).toHaveBeenCalledWith("cr", "SMART", "s");
    expect(outcome).toMatchObject({ saved: true, selected: { selectedType: "SMART" } });
    expect(await saveCast({ api: calls, contentResourceId: "cr", name: "  ", detail, plans: null })).toEqual({
      saved: false,
      reason: "name",
    });
    expect(calls.create).toHaveBeenCalledTimes(1);
  });

  it("updates an edited cast and selects it", async () => {
    const calls = api(undefined, plansWith(["a"]));
    await saveCast({
      api: calls,
      contentResourceId: "cr",
      planId: "a",
      name: "A",
      detail,
      plans: plansWith(["a"]),
    });
    expect(calls.update).toHaveBeenCalledWith(expect.objectContaining({ planId: "a", planName: "A" }));
    expect(calls.create).not.toHaveBeenCalled();
    expect(calls.select).toHaveBeenCalledWith("cr", "CUSTOM", "a");
  });

  it("deleting takes the service's new selection", async () => {
    const remove = vi.fn(async () => ({ selectedType: "SMART", selectedId: "s" }));
    const left = await deleteCast(
      { remove },
      "cr",
      "a",
      plansWith(["a", "b"], { selectedType: "CUSTOM", selectedId: "a" }),
    );
    expect(left.selected).toEqual({ selectedType: "SMART", selectedId: "s" });
    expect(left.customPlans?.map((p) => p.planId)).toEqual(["b"]);
  });

  it("a partial analysis is awaited every 2 s until it succeeds; a new cast asks for the roles", async () => {
    const states = ["PARTIAL_SUCCESS", "SUCCESS"];
    const status = vi.fn(async () => ({ sharedParseStatus: states.shift() }));
    const fetched = vi.fn(async () => detail);
    const wait = vi.fn(async () => undefined);
    const loaded = await loadCastDetail({
      api: { status, detail: fetched },
      contentResourceId: "cr",
      status: { sharedParseStatus: "PARTIAL_RETRY_REQUIRED" },
      wait,
      alive: () => true,
    });
    expect(loaded).toBe(detail);
    expect(wait.mock.calls).toEqual([[2_000], [2_000]]);
    expect(fetched).toHaveBeenCalledWith("cr", "ROLES", "ROLES");
    await loadCastDetail({
      api: { status, detail: fetched },
      contentResourceId: "cr",
      plan: { planId: 5, planType: "CUSTOM" },
      status: { sharedParseStatus: "SUCCESS" },
      alive: () => true,
    });
    expect(fetched).toHaveBeenLastCalledWith("cr", "CUSTOM", "5");
  });
});

describe("cast pictures", () => {
  const voice = (voiceEngine: string, avatar: string) => ({ voiceEngine, avatar }) as OfferedVoice;

  it("draws only safe avatars, at most four, found by the cast's voices", () => {
    const offered = ["a", "b", "c", "d", "e"].map((e) => voice(e, `https://a.test/${e}.png`));
    offered.push(voice("bad", "javascript:alert(1)"));
    const plan = {
      previewScripts: ["bad", "a", "a", "b", "c", "d", "e"].map((voiceEngine) => ({ voiceEngine })),
    };
    expect(planAvatarSources(plan, offered)).toEqual(
      ["a", "b", "c", "d"].map((e) => `https://a.test/${e}.png`),
    );
    expect(detailAvatarSources(detail)).toEqual(["https://a.test/1.png"]);
  });

  const memory = () => {
    const data: Record<string, string> = {};
    return {
      data,
      getItem: (k: string) => data[k] ?? null,
      setItem: (k: string, v: string) => void (data[k] = v),
    };
  };

  it("composes a 144-pixel picture once and keeps it; a failure is kept as failed and not tried again", async () => {
    const storage = memory();
    const drawn: number[][] = [];
    const canvas = () =>
      ({
        width: 0,
        height: 0,
        getContext: () => ({ drawImage: (_: unknown, ...box: number[]) => void drawn.push(box) }),
        toDataURL: () => "data:image/png;base64,AAA",
      }) as unknown as HTMLCanvasElement;
    const load = vi.fn(async () => ({}) as CanvasImageSource);
    const sources = ["https://a.test/1.png", "https://a.test/2.png", "https://a.test/3.png"];
    expect(await composeCastAvatar(sources, { load, canvas, storage })).toBe("data:image/png;base64,AAA");
    expect(drawn).toEqual([
      [0, 0, 72, 72],
      [72, 0, 72, 72],
      [0, 72, 72, 72],
    ]);
    await composeCastAvatar(sources, { load, canvas, storage });
    expect(load).toHaveBeenCalledTimes(3);

    const broken = vi.fn(async () => Promise.reject(new Error("no")));
    expect(await composeCastAvatar(["https://a.test/x.png"], { load: broken, canvas, storage })).toBe(
      AVATAR_FAILED,
    );
    await composeCastAvatar(["https://a.test/x.png"], { load: broken, canvas, storage });
    expect(broken).toHaveBeenCalledTimes(1);
    expect(Object.values(JSON.parse(storage.data[AVATAR_CACHE_KEY]!) as object)).toHaveLength(2);
  });
});

describe("analysis progress", () => {
  it("rises by 3 each tick and 30 at a phase change, never past 90 and never back", () => {
    const progress = new AnalysisProgress();
    progress.update({ sharedParseStatus: "QUEUED", progress: { phase: "queue" } });
    progress.tick();
    progress.tick();
    expect(progress.percent).toBe(6);
    progress.update({ sharedParseStatus: "PROCESSING", progress: { phase: "roles", percent: 2 } });
    expect(progress.percent).toBe(36);
    for (let i = 0; i < 40; i++) progress.tick();
    expect(progress.percent).toBe(90);
    progress.update({ sharedParseStatus: "PROCESSING", progress: { phase: "voices", percent: 10 } });
    expect(progress.percent).toBe(90);
    progress.update({ sharedParseStatus: "SUCCESS" });
    progress.tick();
    expect(progress.percent).toBe(90);
  });

  it.each([
    [undefined, undefined],
    [10, 1],
    [29, 1],
    [45, 1],
    [200, 3],
  ])("%s s left shows %s min", (seconds, minutes) => expect(remainingMinutes(seconds)).toBe(minutes));
});
