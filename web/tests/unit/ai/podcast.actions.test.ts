import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { detailFailure, generatePodcast, retryPodcast } from "@/ai/podcast/actions";
import { podcastApi } from "@/ai/podcast/api";
import { podcastsAvailable } from "@/ai/podcast/availability";
import { markNotEntitled, podcastEntitled } from "@/ai/podcast/entitlement";
import { podcastRuntime } from "@/ai/podcast/install";
import { openPodcastDialog, type OpeningDeps } from "@/ai/podcast/opening";
import type { PodcastTask } from "@/ai/podcast/types";
import { currentUserId } from "@/frame/localCache";
import { setLogSink } from "@/log";
import { createEventBus, eventBus } from "@/services/eventBus";
import type { HttpClient } from "@/services/httpClient";
import {
  entitlementsBookClosed,
  entitlementsBookOpened,
  forgetEntitlements,
  loadBookEntitlements,
  setEntitlementGetter,
  useEntitlementStore,
} from "@/tts/voices/expressive";

const failedTask = (patch: Partial<PodcastTask> = {}): PodcastTask => ({
  localId: "l1",
  podcastId: "p1",
  requestId: "r0",
  title: "T",
  state: "FAILED",
  status: "failed",
  progress: 40,
  generationProgress: 40,
  playable: false,
  durationMs: 0,
  latestSegmentIndex: -1,
  retryAllowed: true,
  unread: false,
  createdAt: 1,
  updatedAt: 1,
  ...patch,
});

function deps() {
  const bus = createEventBus();
  const started: PodcastTask[] = [];
  bus.on("aiPodcastTask:start", (event) => void started.push(event.detail as PodcastTask));
  let next = 0;
  return {
    bus,
    started,
    report: vi.fn(),
    clearToasts: vi.fn(),
    translate: (key: string) => `t:${key}`,
    uuid: () => `u${++next}`,
    now: () => 50,
    api: { create: vi.fn(), retry: vi.fn(), status: vi.fn() },
  };
}

describe("retrying a podcast", () => {
  it("clears its toasts, retries with a new request id, resets and tracks it again", async () => {
    const d = deps();
    d.api.retry.mockResolvedValue({});
    const task = await retryPodcast(failedTask(), d);
    expect(d.clearToasts).toHaveBeenCalledWith("l1");
    expect(d.api.retry).toHaveBeenCalledWith("p1", "u1");
    expect(task).toMatchObject({
      state: "QUEUED",
      status: "pending",
      progress: 0,
      playable: false,
      retryAllowed: false,
      requestId: "u1",
    });
    await vi.waitFor(() => expect(d.started).toEqual([task]));
  });

  it("300003 refreshes the status from the service instead", async () => {
    const d = deps();
    d.api.retry.mockRejectedValue({ code: 300003 });
    d.api.status.mockResolvedValue([{ podcastId: "p1", state: "FAILED", retryAllowed: false }]);
    const task = await retryPodcast(failedTask(), d);
    expect(d.report).toHaveBeenCalledWith({ code: 300003 });
    expect(task).toMatchObject({ state: "FAILED", retryAllowed: false, requestId: "r0" });
  });

  it.each([
    ["without a podcast id", { podcastId: undefined }],
    ["when no retry is allowed", { retryAllowed: false }],
  ])("does nothing %s", async (_name, patch) => {
    const d = deps();
    await retryPodcast(failedTask(patch), d);
    expect(d.api.retry).not.toHaveBeenCalled();
    expect(d.clearToasts).not.toHaveBeenCalled();
  });
});

describe("generating a podcast", () => {
  const book = { bookId: "b1", title: "Book", author: "Ann", cover: "c" };
  const entries = () => ({
    addRequest: vi.fn(async () => ({ localId: "m1", sessionId: "s1", sequenceId: "q1" })),
    addPodcast: vi.fn(async () => undefined),
  });

  it("adds the request, creates with its ids and stores and tracks the pending task", async () => {
    const d = deps();
    const chat = entries();
    d.api.create.mockResolvedValue({ podcastId: "p9", requestId: "u1", state: "QUEUED", title: "" });
    const task = await generatePodcast(
      { mode: "deep", language: "en-US", prompt: " why ", host: { voiceId: "h" } },
      ["en"],
      book,
      chat,
      { ...d, requestText: (prompt) => `ask:${prompt.trim()}` },
    );
    expect(chat.addRequest).toHaveBeenCalledWith("ask:why");
    expect(d.api.create).toHaveBeenCalledWith({
      requestId: "u1",
      bookId: "b1",
      sessionId: "s1",
      sequenceId: "q1",
      mode: "DEEP_DIVE",
      languageCode: "en",
      prompt: "why",
      roleVoices: [{ role: "HOST", voiceId: "h", voiceType: "PUBLIC" }],
    });
    expect(task).toMatchObject({
      localId: "m1",
      podcastId: "p9",
      status: "pending",
      progress: 0,
      title: "t:ai_podcast_title",
      sourceBookTitle: "Book",
      author: "Ann",
      userSessionId: "s1",
      userSequenceId: "q1",
    });
    expect(chat.addPodcast).toHaveBeenCalledWith(task);
    await vi.waitFor(() => expect(d.started).toEqual([task]));
  });

  it("does nothing without the voices and reports a refused create", async () => {
    const d = deps();
    const chat = entries();
    const options = { ...d, requestText: () => "ask" };
    expect(
      await generatePodcast(
        { mode: "dialogue", language: "en", prompt: "", host: { voiceId: "h" } },
        [],
        book,
        chat,
        options,
      ),
    ).toBeNull();
    expect(chat.addRequest).not.toHaveBeenCalled();
    d.api.create.mockRejectedValue({ code: 300005 });
    expect(
      await generatePodcast(
        { mode: "deep", language: "en", prompt: "", host: { voiceId: "h" } },
        [],
        book,
        chat,
        options,
      ),
    ).toBeNull();
    expect(d.report).toHaveBeenCalledWith({ code: 300005 });
    expect(chat.addPodcast).not.toHaveBeenCalled();
  });
});

describe("a failed detail read", () => {
  it.each([
    [200006, true, false],
    [300000, true, true],
    [300002, false, false],
  ])(
    "%d marks the task unavailable (stop tracking %s, reset position %s)",
    (code, stopTracking, resetPosition) => {
      const failure = detailFailure(failedTask({ playable: true, progress: 100 }), { code }, 9);
      expect(failure).toMatchObject({ stopTracking, resetPosition });
      expect(failure.task).toMatchObject({ unavailableCode: code, playable: false, progress: 0 });
    },
  );

  it("other failures leave the task", () => {
    expect(detailFailure(failedTask(), { code: 100000 }, 9).task).toBeNull();
  });
});

describe("the service calls", () => {
  function client() {
    const calls: { method: string; url: string; data?: unknown; config?: Record<string, unknown> }[] = [];
    const answer = (data: unknown) => Promise.resolve({ code: 0, data });
    const http = {
      get: vi.fn((url: string, config?: Record<string, unknown>) => {
        calls.push({ method: "GET", url, config });
        return answer({ statuses: [{ podcastId: "a" }], items: [], hasNewPodcast: true, podcastId: "x" });
      }),
      post: vi.fn((url: string, data?: unknown, config?: Record<string, unknown>) => {
        calls.push({ method: "POST", url, data, config });
        return answer({ statuses: [{ podcastId: "a" }] });
      }),
      delete: vi.fn((url: string, config?: Record<string, unknown>) => {
        calls.push({ method: "DELETE", url, config });
        return answer(null);
      }),
    };
    return { calls, http: http as unknown as HttpClient };
  }

  it("keeps ids one path segment and shows no toast of its own", async () => {
    const { calls, http } = client();
    const api = podcastApi(http);
    await api.detail("../x?y#z");
    await api.retry("../x?y#z", "r");
    await api.remove("../x?y#z");
    expect(await api.status(["a"])).toEqual([{ podcastId: "a" }]);
    expect(await api.inboxIndicator("b")).toBe(true);
    expect(calls.map((call) => `${call.method} ${call.url}`)).toEqual([
      "GET /api/reading/podcasts/..%2Fx%3Fy%23z",
      "POST /api/reading/podcasts/..%2Fx%3Fy%23z/retry",
      "DELETE /api/reading/podcasts/..%2Fx%3Fy%23z",
      "POST /api/reading/podcasts/status/query",
      "GET /api/reading/podcasts/inbox/indicator",
    ]);
    expect(calls.every((call) => call.config?.skipGlobalBusinessError === true)).toBe(true);
  });

  it("shares one history and one detail request in flight per profile and key", async () => {
    const { http } = client();
    let profile = "a";
    const api = podcastApi(http, () => profile);
    await Promise.all([
      api.history("b", undefined, 50),
      api.history("b", undefined, 50),
      api.detail("p"),
      api.detail("p"),
    ]);
    expect(http.get).toHaveBeenCalledTimes(2);
    const first = api.detail("p");
    profile = "b";
    await Promise.all([first, api.detail("p")]);
    expect(http.get).toHaveBeenCalledTimes(4);
  });
});

describe("opening the dialog", () => {
  function opening(patch: Partial<OpeningDeps> = {}) {
    const messages: unknown[] = [];
    const deps: OpeningDeps = {
      isGuest: true,
      bookId: "b1",
      hash: "h1",
      clearEntryDot: vi.fn(),
      pauseReadAloud: vi.fn(),
      shelf: vi.fn(async () => [{ bookId: "b1", sourceS3Id: "s3" }]),
      upload: vi.fn(async (onPercent: (percent: number) => void) => {
        onPercent(10.2);
        onPercent(10.7);
        onPercent(55);
      }),
      options: vi.fn(async () => ({ canCreate: true, modes: ["DIALOGUE"] })),
      message: (message) => void messages.push(message),
      translate: (key) => key,
      report: vi.fn(),
      ...patch,
    };
    return { deps, messages };
  }

  it("a guest's book already on the service opens with the options; read-aloud pauses", async () => {
    const { deps } = opening();
    expect(await openPodcastDialog(deps)).toEqual({ canCreate: true, modes: ["DIALOGUE"] });
    expect(deps.upload).not.toHaveBeenCalled();
    expect(deps.clearEntryDot).toHaveBeenCalled();
    expect(deps.pauseReadAloud).toHaveBeenCalled();
  });

  it("a guest's book not on the service uploads first, by whole per cents", async () => {
    const { deps, messages } = opening({ shelf: async () => [{ bookId: "b1" }] });
    expect(await openPodcastDialog(deps)).not.toBeNull();
    const loading = messages.filter((m) => (m as { msgType: string }).msgType === "loading");
    expect(loading.map((m) => (m as { content: string }).content)).toEqual([
      "library_upload_in_progress 0%",
      "library_upload_in_progress 10%",
      "library_upload_in_progress 55%",
    ]);
  });

  it.each([
    ["a failed shelf listing", { shelf: () => Promise.reject(new Error("x")) }, "common_server_error"],
    [
      "a failed upload",
      { shelf: async () => [], upload: () => Promise.reject(new Error("x")) },
      "common_upload_failed",
    ],
    [
      "an unavailable book",
      { options: async () => ({ canCreate: false, unavailableReason: "BOOK_UNAVAILABLE" }) },
      "ai_podcast_unavailable_book",
    ],
  ])("%s opens nothing and says so", async (_name, patch, key) => {
    const { deps, messages } = opening(patch as Partial<OpeningDeps>);
    expect(await openPodcastDialog(deps)).toBeNull();
    expect(messages.at(-1)).toMatchObject({ content: key });
  });

  it("an account skips the shelf, and a second opening meanwhile is ignored", async () => {
    let release!: () => void;
    const { deps } = opening({
      isGuest: false,
      options: () => new Promise((done) => (release = () => done({ canCreate: true }))),
    });
    const first = openPodcastDialog(deps);
    expect(await openPodcastDialog(deps)).toBeNull();
    release();
    expect(await first).toEqual({ canCreate: true });
    expect(deps.shelf).not.toHaveBeenCalled();
  });
});

describe("the podcast entitlement", () => {
  beforeEach(() => setLogSink(() => undefined));
  afterEach(async () => {
    setEntitlementGetter(null);
    forgetEntitlements();
    entitlementsBookClosed("book");
    localStorage.removeItem("user");
    // A guest's refusal lasts until the user changes.
    await eventBus.dispatch("globalUserChange");
    setLogSink(null);
  });
  const settings = { enabled: true, supportedLanguages: ["en"] };
  const granted = [{ entitlementCode: "AI_PODCAST", valid: true }];
  const choice = { mode: "deep" as const, language: "en", prompt: "", host: { voiceId: "h" } };
  const chat = () => ({
    addRequest: vi.fn(async () => ({ localId: "m1", sessionId: "s1", sequenceId: "q1" })),
    addPodcast: vi.fn(async () => undefined),
  });

  it.each([
    ["entitled", { answer: granted }, true],
    [
      "not entitled: the code present but not valid",
      { answer: [{ entitlementCode: "AI_PODCAST", valid: false }, { entitlementCode: "MULTI_EMOTION_TTS" }] },
      false,
    ],
    ["the entitlement request failed", { answer: new Error("500") }, false],
    ["no answer yet", { answer: "pending" }, false],
    ["250003 during creation", { answer: granted, refused: true }, false],
    ["a guest, who is never asked", { guest: true }, true],
    ["a guest refused with 250003", { guest: true, refused: true }, false],
  ] as const)("%s: the entry is offered: %s", async (_name, row, offered) => {
    const answer = "answer" in row ? row.answer : undefined;
    const getter = vi.fn(() =>
      answer === "pending"
        ? new Promise<never>(() => undefined)
        : answer instanceof Error
          ? Promise.reject(answer)
          : Promise.resolve({ code: 0, data: answer }),
    );
    setEntitlementGetter(getter);
    if (answer === "pending") void loadBookEntitlements("book");
    else if (answer) await loadBookEntitlements("book");
    const messages: unknown[] = [];
    const heard = (event: CustomEvent) => void messages.push(event.detail);
    eventBus.on("globalMessage", heard);
    try {
      if ("refused" in row) {
        const d = deps();
        d.api.create.mockRejectedValue({ code: 250003, message: "no plan" });
        const { report, translate } = podcastRuntime();
        const task = await generatePodcast(choice, ["en"], { bookId: "b1", title: "Book" }, chat(), {
          ...d,
          report,
          translate,
          requestText: () => "ask",
        });
        expect(task).toBeNull();
        await vi.waitFor(() =>
          expect(messages).toEqual([
            { msgType: "error", content: translate("ai_podcast_unavailable_entitlement") },
          ]),
        );
      }
      const guest = "guest" in row;
      expect(podcastsAvailable("en-GB", podcastEntitled(guest), settings)).toBe(offered);
      // The entry reads the one answer asked when the book opened.
      expect(getter).toHaveBeenCalledTimes(answer ? 1 : 0);
    } finally {
      eventBus.off("globalMessage", heard);
    }
  });

  type Answer = "granted" | "none" | "late";
  // Steps: a user signs in ("a", "b") or out ("guest"); the book opens or closes; the service
  // refuses a podcast for want of the entitlement; the late answer comes; the store holds an answer.
  type Step = "a" | "b" | "guest" | "open" | "close" | "refused" | "late answer" | "answered";
  it.each([
    [
      "another account signs in over the open book",
      { a: "granted", b: "none" },
      ["a", "open", "answered", "b", "answered"],
      false,
      2,
    ],
    [
      "an account signs out and another signs in over the open book",
      { a: "none", b: "granted" },
      ["a", "open", "answered", "guest", "b", "answered"],
      true,
      2,
    ],
    [
      "the same account announced again is not asked again",
      { a: "granted" },
      ["a", "open", "answered", "a"],
      true,
      1,
    ],
    [
      "an answer asked before a refusal does not undo it",
      { a: "late" },
      ["a", "open", "refused", "late answer", "answered"],
      false,
      1,
    ],
    [
      "an answer asked after a refusal gives the entry back",
      { a: "granted" },
      ["a", "open", "answered", "refused", "guest", "a", "answered"],
      true,
      2,
    ],
    ["a guest signs in over the open book", { a: "granted" }, ["guest", "open", "a", "answered"], true, 1],
    ["a guest signs in after closing the book", { a: "granted" }, ["guest", "open", "close", "a"], false, 0],
  ] as [string, Partial<Record<"a" | "b", Answer>>, Step[], boolean, number][])(
    "%s",
    async (_name, answers, steps, offered, asks) => {
      const late: (() => void)[] = [];
      const getter = vi.fn(() => {
        const answer = answers[currentUserId() as "a" | "b"];
        const data = answer === "none" ? [] : granted;
        if (answer !== "late") return Promise.resolve({ code: 0, data });
        return new Promise((resolve) => late.push(() => resolve({ code: 0, data })));
      });
      setEntitlementGetter(getter);
      for (const step of steps) {
        if (step === "a" || step === "b" || step === "guest") {
          if (step === "guest") localStorage.removeItem("user");
          else localStorage.setItem("user", JSON.stringify({ userId: step }));
          await eventBus.dispatch("globalUserChange", step === "guest" ? null : { userId: step });
        } else if (step === "open") entitlementsBookOpened("book");
        else if (step === "close") entitlementsBookClosed("book");
        else if (step === "refused") markNotEntitled();
        else if (step === "late answer") late.splice(0).forEach((resolve) => resolve());
        else await vi.waitFor(() => expect(useEntitlementStore.getState().bookKey).toBe("book"));
      }
      expect(podcastsAvailable("en", podcastEntitled(currentUserId() === null), settings)).toBe(offered);
      expect(getter).toHaveBeenCalledTimes(asks);
    },
  );
});
