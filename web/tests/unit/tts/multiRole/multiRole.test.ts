import { describe, expect, it, vi } from "vitest";
import { loadBookMultiRole } from "@/tts/multiRole/bookStatus";
import {
  characterPreviewSsml,
  planPreviewSsml,
  planVoice,
  selectedPlan,
  type VoicePlans,
} from "@/tts/multiRole/plans";
import { createSsmlTransformer, STALE_SSML } from "@/tts/multiRole/transform";
import {
  NO_POSITION,
  chooseCast,
  enableBookMultiRole,
  forgetMultiRoleBooks,
  multiRoleStart,
  openBookMultiRole,
} from "@/tts/multiRole/session";
import {
  applyMultiRoleConfig,
  setMultiRoleBook,
  setMultiRoleEntitlement,
  useMultiRoleStore,
} from "@/tts/multiRole/store";

const smart = { planId: "s", previewScripts: [{ text: "Hi", voiceEngine: "en-guy", lang: "en" }] };
const custom = { planId: 7, previewScripts: [{ text: "Yo", voiceEngine: "zh-yun", lang: "" }] };
const plans = (selectedType: string, selectedId: string | number = ""): VoicePlans => ({
  selected: { selectedType, selectedId },
  smartPlan: smart,
  customPlans: [custom],
});

describe("casts", () => {
  it.each([
    ["SMART", "", smart],
    ["custom", "7", custom],
    ["CUSTOM", "8", null],
    ["NONE", "", null],
  ])("%s %s selects its cast", (type, id, plan) => expect(selectedPlan(plans(type, id))).toBe(plan));

  it("starts with the first preview voice, its language widened (none: zh-CN)", () => {
    expect(planVoice(smart)).toEqual({ voiceEngine: "en-guy", lang: "en-US", name: "en-guy" });
    expect(planVoice(custom)?.lang).toBe("zh-CN");
    expect(planVoice({ previewScripts: [{ text: "no engine" }] })).toBeNull();
  });

  it("previews the first two scripts with text and an engine, escaped", () => {
    const plan = {
      previewScripts: [
        { text: "", voiceEngine: "a" },
        { text: 'Tom & "Jerry" <b>', voiceEngine: 'x"y' },
        { text: "no engine" },
        { text: "second", voiceEngine: "b" },
        { text: "third", voiceEngine: "c" },
      ],
    };
    expect(planPreviewSsml(plan)).toBe(
      '<speak><voice name="x&quot;y">Tom &amp; &quot;Jerry&quot; &lt;b&gt;</voice><voice name="b">second</voice></speak>',
    );
    expect(characterPreviewSsml("e", "1 < 2")).toBe('<speak><voice name="e">1 &lt; 2</voice></speak>');
  });
});

describe("multi-role batches", () => {
  const setup = (over: Partial<Parameters<typeof createSsmlTransformer>[0]> = {}) => {
    const convert = vi.fn(async (r: { text: string }) => `<speak>${r.text}</speak>`);
    let current = true;
    const transform = createSsmlTransformer({
      contentResourceId: "cr",
      plans: plans("CUSTOM", 7),
      lang: "en-US",
      startPosition: 40,
      emotion: () => true,
      current: () => current,
      convert,
      ...over,
    });
    return { convert, transform, leave: () => (current = false) };
  };

  it("sends each batch at the running position, with the cast and the expressive switch", async () => {
    const t = setup();
    expect(await t.transform("One two.")).toBe("<speak>One two.</speak>");
    await t.transform("Three.");
    expect(t.convert.mock.calls.map(([r]) => r)).toEqual([
      {
        contentResourceId: "cr",
        lang: "en",
        position: 40,
        text: "One two.",
        planType: "CUSTOM",
        planId: "7",
        sa: true,
      },
      expect.objectContaining({ position: 48, text: "Three." }),
    ]);
  });

  it("cuts a batch to the multi-role chunk and returns the cut text when no SSML comes", async () => {
    const long = Array.from({ length: 300 }, (_, i) => `Sentence number ${i} is here.`).join(" ");
    const t = setup({ convert: vi.fn(async () => undefined) });
    const sent = await t.transform(long);
    expect(sent.length).toBeLessThan(long.length);
    expect(long.startsWith(sent)).toBe(true);
    expect(sent.split(/\s+/).length).toBeLessThanOrEqual(1_000);
  });

  it.each([
    ["no content resource", { contentResourceId: undefined }],
    ["no cast selected", { plans: plans("NONE") }],
  ])("leaves the text as it is with %s", async (_, over) => {
    const t = setup(over);
    expect(await t.transform("Plain.")).toBe("Plain.");
    expect(t.convert).not.toHaveBeenCalled();
  });

  it("drops a conversion that comes back after the session changed", async () => {
    const t = setup();
    const pending = t.transform("Late.");
    t.leave();
    await expect(pending).rejects.toThrow(STALE_SSML);
  });
});

describe("a book's multi-role state", () => {
  const run = (over: Partial<Parameters<typeof loadBookMultiRole>[0]> = {}, states: string[] = []) => {
    const saved: object[] = [];
    const shown: object[] = [];
    const status = vi.fn(async (_key: object) => ({
      contentResourceId: "cr",
      sharedParseStatus: states.shift(),
    }));
    const wait = vi.fn(async () => undefined);
    return {
      saved,
      shown,
      status,
      wait,
      result: loadBookMultiRole({
        bookId: "b",
        stored: {},
        api: { status, plans: async () => plans("SMART") },
        save: (p) => void saved.push(p),
        show: (s) => void shown.push(s),
        wait,
        alive: () => true,
        ...over,
      }),
    };
  };

  it("uses a kept usable status without asking, and keeps casts that changed", async () => {
    const t = run({
      stored: { status: { contentResourceId: "cr", sharedParseStatus: "success" }, plans: plans("NONE") },
    });
    expect((await t.result).plans).toEqual(plans("SMART"));
    expect(t.status).not.toHaveBeenCalled();
    expect(t.saved).toEqual([{ multiRoleVoicePlans: plans("SMART") }]);
    expect(t.shown.map((s) => (s as { plans: VoicePlans }).plans)).toEqual([plans("NONE"), plans("SMART")]);
  });

  it("asks again every 2 s while the analysis runs, then keeps the usable status", async () => {
    const t = run({}, ["QUEUED", "PROCESSING", "PARTIAL_SUCCESS"]);
    const loaded = await t.result;
    expect(t.status.mock.calls.map(([key]) => key)).toEqual([
      { bookId: "b" },
      { contentResourceId: "cr" },
      { contentResourceId: "cr" },
    ]);
    expect(t.wait.mock.calls).toEqual([[2_000], [2_000]]);
    expect(t.saved).toEqual([
      { contentResourceId: "cr" },
      { multiRoleStatus: { contentResourceId: "cr", sharedParseStatus: "PARTIAL_SUCCESS" } },
      { multiRoleVoicePlans: plans("SMART") },
    ]);
    expect(loaded).toMatchObject({ contentResourceId: "cr", plans: plans("SMART") });
  });

  it("brings no casts for a failed analysis", async () => {
    const t = run({}, ["FAILED"]);
    expect((await t.result).plans).toBeNull();
    expect(t.wait).not.toHaveBeenCalled();
  });
});

describe("multi-role starts", () => {
  const open = async (selected: string, storage: Record<string, string> = {}) => {
    applyMultiRoleConfig({ enabled: true, wsTtsHost: " wss://roles.test " });
    setMultiRoleEntitlement(true);
    setMultiRoleBook({ isBookEligible: true });
    forgetMultiRoleBooks();
    const close = openBookMultiRole("b", {
      stored: { status: { contentResourceId: "cr", sharedParseStatus: "SUCCESS" } },
      api: { status: vi.fn(), plans: async () => plans(selected) },
      save: () => undefined,
    });
    await vi.waitFor(() => expect(useMultiRoleStore.getState().statusLoading).toBe(false));
    const start = multiRoleStart("b", {
      lang: "en",
      emotion: () => false,
      storage: { getItem: (key) => storage[key] ?? null },
    });
    return { start, close };
  };

  it.each([
    ["a selected cast", "SMART", {}, true],
    ["no cast, though remembered as on", "NONE", { "multiRoleReadingEnabled:b": "true" }, false],
    ["no cast", "NONE", {}, false],
  ])("%s: multi-role %s", async (_, selected, storage, multi) => {
    const { start, close } = await open(selected, storage);
    expect(start !== null).toBe(multi);
    if (start) expect([start.host, start.voice.lang]).toEqual(["wss://roles.test", "en-US"]);
    close();
  });

  it("is off for everyone without the entitlement", async () => {
    const { close } = await open("SMART");
    setMultiRoleEntitlement(false);
    expect(useMultiRoleStore.getState()).toMatchObject({ enabled: false, readingEnabled: false });
    expect(multiRoleStart("b", { lang: "en", emotion: () => false })).toBeNull();
    close();
  });
});

describe("enabling and choosing casts", () => {
  const open = (states: string[], more: Partial<Parameters<typeof openBookMultiRole>[1]> = {}) => {
    applyMultiRoleConfig({ enabled: true });
    setMultiRoleEntitlement(true);
    setMultiRoleBook({ isBookEligible: true });
    forgetMultiRoleBooks();
    const api = {
      status: vi.fn(async () => ({
        contentResourceId: "cr",
        sharedParseStatus: states.shift() ?? "SUCCESS",
      })),
      plans: vi.fn(async () => plans("SMART")),
      enable: vi.fn(async (_request: { bookId?: string; contentResourceId?: string }) => ({
        contentResourceId: "cr",
        sharedParseStatus: "QUEUED",
      })),
      select: vi.fn(async () => undefined),
    };
    const close = openBookMultiRole("b", {
      bookId: "b",
      stored: {},
      api,
      save: () => undefined,
      ...more,
    });
    return { api, close };
  };

  it.each([
    ["a book the service knows no content of is put on it first", undefined, ["source", "enable:up"]],
    ["a book with a content resource is analysed at once", "cr0", ["enable:cr0"]],
  ])("%s", async (_, contentResourceId, order) => {
    const calls: string[] = [];
    const ensureSource = vi.fn(async () => {
      calls.push("source");
      return "up";
    });
    const { api, close } = open([""], { contentResourceId, ensureSource });
    api.enable.mockImplementation(async (request: { bookId?: string; contentResourceId?: string }) => {
      calls.push(`enable:${request.contentResourceId ?? request.bookId}`);
      return { contentResourceId: "cr", sharedParseStatus: "SUCCESS" };
    });
    await vi.waitFor(() => expect(useMultiRoleStore.getState().statusLoading).toBe(false));
    await enableBookMultiRole("b", { lang: "zh", position: "epubcfi(/6/2)", storage: { setItem: () => {} } });
    expect(calls).toEqual(order);
    close();
  });

  it("does not ask for the analysis when the book's upload fails", async () => {
    const { api, close } = open([""], { ensureSource: () => Promise.reject(new Error("upload failed")) });
    await vi.waitFor(() => expect(useMultiRoleStore.getState().statusLoading).toBe(false));
    await expect(enableBookMultiRole("b", { lang: "zh", position: "epubcfi(/6/2)" })).rejects.toThrow(
      "upload failed",
    );
    expect(api.enable).not.toHaveBeenCalled();
    expect(useMultiRoleStore.getState().enableLoading).toBe(false);
    close();
  });

  it("enables from the reading position, follows the analysis and turns multi-role reading on", async () => {
    const { api, close } = open([""]);
    await vi.waitFor(() => expect(useMultiRoleStore.getState().statusLoading).toBe(false));
    await expect(enableBookMultiRole("b", { lang: "zh-CN", position: undefined })).rejects.toThrow(
      NO_POSITION,
    );
    await enableBookMultiRole("b", {
      lang: "zh-CN",
      position: "epubcfi(/6/2)",
      storage: { setItem: () => {} },
    });
    expect(api.enable).toHaveBeenCalledWith({ bookId: "b", lang: "zh", position: "epubcfi(/6/2)" });
    await vi.waitFor(() => expect(useMultiRoleStore.getState().plans).toEqual(plans("SMART")), {
      timeout: 5_000,
    });
    expect(useMultiRoleStore.getState()).toMatchObject({
      readingEnabled: true,
      status: { sharedParseStatus: "SUCCESS" },
    });
    expect(api.status).toHaveBeenLastCalledWith({ contentResourceId: "cr" });
    close();
  });

  it("sends a chosen cast once when chosen again within 600 ms", async () => {
    const { api, close } = open([]);
    await vi.waitFor(() => expect(useMultiRoleStore.getState().statusLoading).toBe(false));
    const storage = { setItem: vi.fn() };
    expect(await chooseCast("b", "CUSTOM", "7", { now: () => 1_000, storage })).toBe(true);
    expect(await chooseCast("b", "CUSTOM", "7", { now: () => 1_500, storage })).toBe(false);
    expect(await chooseCast("b", "CUSTOM", "7", { now: () => 1_700, storage })).toBe(true);
    expect(api.select).toHaveBeenCalledTimes(2);
    expect(api.select).toHaveBeenCalledWith("cr", "CUSTOM", "7");
    expect(useMultiRoleStore.getState()).toMatchObject({
      readingEnabled: true,
      plans: { selected: { selectedId: "7" } },
    });
    expect(storage.setItem).toHaveBeenCalledWith("multiRoleReadingEnabled:b", "true");
    close();
  });
});
