import { describe, expect, it, vi } from "vitest";
import { podcastsAvailable } from "@/ai/podcast/availability";
import {
  createPayload,
  cutPrompt,
  initialChoice,
  outputLanguages,
  pickLanguage,
  unavailableKey,
} from "@/ai/podcast/creation";
import { podcastErrorCode, podcastErrorKey, reportPodcastError } from "@/ai/podcast/errors";
import { podcastSettings, setPodcastSettings } from "@/ai/podcast/settings";
import { isActive, mergeStatus, statusFromState, taskFromStatus } from "@/ai/podcast/tasks";
import type { PodcastTask } from "@/ai/podcast/types";
import { createEventBus } from "@/services/eventBus";
import { serviceError } from "@/services/errors";

const task = (patch: Partial<PodcastTask> = {}): PodcastTask => ({
  localId: "l1",
  podcastId: "p1",
  title: "T",
  status: "pending",
  state: "GENERATING",
  progress: 30,
  generationProgress: 40,
  playable: false,
  durationMs: 5_000,
  latestSegmentIndex: 2,
  retryAllowed: false,
  unread: false,
  createdAt: 1,
  updatedAt: 1,
  ...patch,
});

describe("task status", () => {
  it.each([
    ["FAILED", true, "failed"],
    ["SUCCESS", false, "success"],
    ["PLAYABLE_GENERATING", false, "partial"],
    ["GENERATING", true, "partial"],
    ["GENERATING", false, "pending"],
    ["QUEUED", false, "pending"],
    [undefined, false, "pending"],
  ] as const)("%s (playable %s) is %s", (state, playable, status) => {
    expect(statusFromState(state, playable)).toBe(status);
  });

  it.each([
    [{ state: "QUEUED" }, true],
    [{ state: "PLAYABLE_GENERATING" }, true],
    [{ state: "SUCCESS", status: "partial" }, false],
    [{ state: "FAILED" }, false],
    [{ state: undefined, status: "partial" }, true],
    [{ state: undefined, status: "success" }, false],
  ] as const)("%o active: %s", (patch, active) => {
    expect(isActive(task(patch as Partial<PodcastTask>))).toBe(active);
  });
});

describe("merging a status", () => {
  it("raises, never lowers, and becomes playable once", () => {
    const first = mergeStatus(
      task(),
      {
        podcastId: "p1",
        state: "PLAYABLE_GENERATING",
        readinessProgress: 10,
        generationProgress: 20,
        generatedDurationMs: 1_000,
        latestSegmentIndex: 1,
        coverUrl: "https://cdn.example/c.png",
        retryAllowed: true,
      },
      9,
    );
    expect(first.becamePlayable).toBe(true);
    expect(first.task).toMatchObject({
      status: "partial",
      playable: true,
      unread: true,
      progress: 100,
      generationProgress: 40,
      durationMs: 5_000,
      latestSegmentIndex: 2,
      cover: "https://cdn.example/c.png",
      retryAllowed: true,
    });
    const again = mergeStatus(first.task, { podcastId: "p1", state: "FAILED" }, 10);
    expect(again.becamePlayable).toBe(false);
    expect(again.task).toMatchObject({ state: "SUCCESS", status: "success", playable: true });
  });

  it.each([
    ["readiness raises progress", { readinessProgress: 55 }, { progress: 55, playable: false }],
    ["readiness never lowers", { readinessProgress: 5 }, { progress: 30 }],
    ["cover only once playable", { coverUrl: "https://x/c.png" }, { cover: undefined }],
    ["unknown state changes nothing", { state: "EXPLODED" }, { state: "GENERATING", status: "pending" }],
    [
      "failure without playing",
      { state: "FAILED", retryAllowed: true },
      { status: "failed", retryAllowed: true },
    ],
  ])("%s", (_name, status, expected) => {
    expect(mergeStatus(task(), { podcastId: "p1", ...status }, 2).task).toMatchObject(expected);
  });

  it("takes no cover that is not http(s) and clears the unavailable code when playable", () => {
    const merged = mergeStatus(
      task({ unavailableCode: 300002 }),
      { podcastId: "p1", playable: true, coverUrl: "javascript:alert(1)" },
      2,
    ).task;
    expect(merged.cover).toBeUndefined();
    expect(merged.unavailableCode).toBeUndefined();
  });

  it("a podcast first seen on the service gets the given title and its id as local id", () => {
    expect(taskFromStatus({ podcastId: "p9", state: "QUEUED" }, "Podcast", 5)).toMatchObject({
      localId: "p9",
      podcastId: "p9",
      title: "Podcast",
      status: "pending",
    });
  });
});

describe("error codes", () => {
  it.each([
    ["an envelope", { code: 300001, message: "x" }, 300001, "ai_podcast_unavailable_active"],
    ["a string code", { code: "210002" }, 210002, "ai_podcast_error_book_unavailable"],
    ["a response", { response: { code: 300005 } }, 300005, "ai_podcast_error_language_unsupported"],
    ["an HTTP body", { response: { data: { code: 300007 } } }, 300007, "ai_podcast_error_request_expired"],
    [
      "an expired account login",
      serviceError("AUTH_REAUTH_REQUIRED", "x"),
      200000,
      "ai_podcast_error_login_expired",
    ],
    ["an unknown code", { code: 999 }, 999, "ai_podcast_error_service_unavailable"],
    [
      "a platform timeout",
      new DOMException("t", "TimeoutError"),
      undefined,
      "ai_podcast_error_service_unavailable",
    ],
    ["nothing", "boom", undefined, "ai_podcast_error_service_unavailable"],
  ])("%s", (_name, error, code, key) => {
    expect(podcastErrorCode(error)).toBe(code);
    expect(podcastErrorKey(podcastErrorCode(error))).toBe(key);
  });

  it("shows the text; 200000 also sends the logout and 250003 marks no entitlement", async () => {
    const bus = createEventBus();
    const messages: unknown[] = [];
    const logout = vi.fn();
    bus.on("globalMessage", (event) => void messages.push(event.detail));
    bus.on("globalLogout", logout);
    const markNotEntitled = vi.fn();
    const deps = { bus, translate: (key: string) => `t:${key}`, markNotEntitled };
    reportPodcastError({ code: 200000 }, deps);
    reportPodcastError({ code: 250003 }, deps);
    await vi.waitFor(() => expect(messages).toHaveLength(2));
    expect(messages[0]).toEqual({ msgType: "error", content: "t:ai_podcast_error_login_expired" });
    expect(logout).toHaveBeenCalledTimes(1);
    expect(markNotEntitled).toHaveBeenCalledTimes(1);
  });
});

describe("settings and availability", () => {
  it.each([
    [{ enabled: true, supportedLanguages: ["zh", "en"] }, "en-GB", true],
    [{ enabled: true, supportedLanguages: ["zh-CN"] }, "zh", true],
    [{ enabled: true, supportedLanguages: ["zh"] }, "fr", false],
    [{ enabled: false, supportedLanguages: ["en"] }, "en", false],
    [{ enabled: true, supportedLanguages: ["en"] }, null, false],
    ["nonsense", "en", false],
  ])("%o with a book in %s: %s", (config, language, available) => {
    setPodcastSettings(config);
    expect(podcastsAvailable(language, true)).toBe(available);
  });

  it("follows the service configuration", async () => {
    const { refreshServiceConfigs } = await import("@/services/serviceConfigs");
    await import("@/ai/podcast/install");
    const { httpClient } = await import("@/services/httpClient");
    vi.spyOn(httpClient, "get").mockResolvedValue({
      code: 0,
      data: { podcast: { enabled: true, supportedLanguages: ["ja"] } },
    });
    await refreshServiceConfigs();
    expect(podcastSettings()).toEqual({ enabled: true, supportedLanguages: ["ja"] });
  });
});

describe("creation choices", () => {
  it.each([
    [{ canCreate: true }, null],
    [{ canCreate: false, unavailableReason: "ACTIVE_UNPLAYABLE_TASK" }, "ai_podcast_unavailable_active"],
    [{ canCreate: false, unavailableReason: "BOOK_UNAVAILABLE" }, "ai_podcast_unavailable_book"],
    [{ canCreate: false, unavailableReason: "DEFAULT_VOICE_UNAVAILABLE" }, "ai_podcast_unavailable_voice"],
    [{ canCreate: false, unavailableReason: "SOMETHING" }, "ai_podcast_unavailable_entitlement"],
    [{}, "ai_podcast_unavailable_entitlement"],
  ])("options %o warn with %s", (options, key) => {
    expect(unavailableKey(options)).toBe(key);
  });

  it.each([
    [["en", "zh-CN"], ["zh-CN", "en"], "zh-CN"],
    [["en-US", "zh-CN"], ["zh-TW"], "zh-CN"],
    [["en-US", "zh-CN"], ["de"], "en-US"],
    [["en-US", "en-GB"], ["fr", "en-GB"], "en-GB"],
    [[], ["en"], undefined],
  ])("from %o for %o: %s", (available, wanted, chosen) => {
    expect(pickLanguage(available, wanted)).toBe(chosen);
  });

  const options = {
    canCreate: true,
    languages: ["en", "zh"],
    languageDefaults: [
      {
        languageCode: "en",
        modeDefaults: [
          {
            mode: "DIALOGUE",
            roleVoices: [
              { role: "HOST" as const, voiceId: "h" },
              { role: "GUEST" as const, voiceId: "g" },
            ],
          },
          { mode: "DEEP_DIVE", roleVoices: [{ role: "HOST" as const, voiceId: "d" }] },
        ],
      },
    ],
  };

  it("opens with the preference when its mode matches, else the language's defaults", () => {
    const all = () => true;
    expect(
      initialChoice(
        {
          ...options,
          preference: {
            languageCode: "en",
            mode: "DIALOGUE",
            roleVoices: [
              { role: "HOST", voiceId: "p" },
              { role: "GUEST", voiceId: "q" },
            ],
          },
        },
        ["zh"],
        all,
        [],
      ),
    ).toEqual({
      language: "en",
      mode: "dialogue",
      voices: { dialogue: { host: "p", guest: "q" }, deep: { host: "d" } },
    });
    expect(initialChoice(options, ["en-GB"], all, [])).toEqual({
      language: "en",
      mode: "deep",
      voices: { dialogue: { host: "h", guest: "g" }, deep: { host: "d" } },
    });
  });

  it("replaces an unavailable default with the book's and the recent voices", () => {
    const choice = initialChoice(options, ["en"], (id) => ["book", "recent"].includes(id), [
      "gone",
      "book",
      "recent",
    ]);
    expect(choice.voices).toEqual({ dialogue: { host: "book", guest: "recent" }, deep: { host: "book" } });
  });

  it("orders the output languages by book voice, book, interface, then the fixed list", () => {
    const voices = ["fr-FR", "de-DE", "en-US", "zh-CN", "ja-JP", "es-ES", "en-GB"];
    const allowed = ["en", "zh", "de", "fr", "es"];
    expect(outputLanguages(voices, allowed, ["de-DE", "fr", null])).toEqual([
      "de-DE",
      "fr-FR",
      "en-US",
      "zh-CN",
      "es-ES",
    ]);
    expect(outputLanguages(voices, allowed, [undefined, undefined, "es"])).toEqual([
      "es-ES",
      "en-US",
      "zh-CN",
      "de-DE",
      "fr-FR",
    ]);
  });

  it("cuts 600 characters of instructions to 500", () => {
    expect(cutPrompt("あ".repeat(600))).toHaveLength(500);
  });

  it.each([
    [
      "dialogue",
      {
        mode: "dialogue",
        language: "en-US",
        prompt: "  be brief  ",
        host: { voiceId: "h" },
        guest: { voiceId: "g", cloned: true },
      },
      {
        mode: "DIALOGUE",
        languageCode: "en",
        prompt: "be brief",
        roleVoices: [
          { role: "HOST", voiceId: "h", voiceType: "PUBLIC" },
          { role: "GUEST", voiceId: "g", voiceType: "CLONED" },
        ],
      },
    ],
    [
      "lecture",
      { mode: "deep", language: "ja", prompt: "", host: { voiceId: "h" }, guest: { voiceId: "g" } },
      {
        mode: "DEEP_DIVE",
        languageCode: "ja",
        prompt: "",
        roleVoices: [{ role: "HOST", voiceId: "h", voiceType: "PUBLIC" }],
      },
    ],
    [
      "dialogue without a guest",
      { mode: "dialogue", language: "en", prompt: "", host: { voiceId: "h" } },
      null,
    ],
    ["no host", { mode: "deep", language: "en", prompt: "" }, null],
  ] as const)("the %s request", (_name, choice, expected) => {
    const ids = { requestId: "r", bookId: "b", sessionId: "s", sequenceId: "q" };
    const payload = createPayload(choice as never, ["en", "zh"], ids);
    expect(payload).toEqual(expected && { ...ids, ...expected });
  });
});
