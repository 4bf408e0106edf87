import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLogSink } from "@/log";
import { eventBus } from "@/services";
import { useReadAloudStatusStore } from "@/tts/statusStore";
import {
  EMOTION_CACHE_KEY,
  applyEmotionSetting,
  forgetEntitlements,
  grantedBy,
  loadBookEntitlements,
  setEntitlementGetter,
  switchEmotion,
  useEntitlementStore,
} from "@/tts/voices/expressive";
import { getLocalCacheItem } from "@/frame/localCache";

const status = () => useReadAloudStatusStore.getState();

beforeEach(() => {
  setLogSink(() => undefined);
  localStorage.clear();
  useReadAloudStatusStore.setState({
    hasEmotionEntitlement: false,
    isBookEligible: false,
    emotionEnhanceEnabled: false,
    ttsPreload: false,
  });
});
afterEach(() => {
  setEntitlementGetter(null);
  forgetEntitlements();
  setLogSink(null);
});

describe("entitlements", () => {
  it.each([
    [
      "all three",
      [
        { entitlementCode: "MULTI_EMOTION_TTS" },
        { entitlementCode: "MULTI_ROLE_TTS" },
        { entitlementCode: "AI_PODCAST", valid: true },
      ],
      [true, true, true],
    ],
    [
      "present but not valid still grants emotion and multi-role",
      [
        { entitlementCode: "MULTI_EMOTION_TTS", valid: false },
        { entitlementCode: "MULTI_ROLE_TTS", valid: false },
      ],
      [true, true, false],
    ],
    ["a podcast code without valid true", [{ entitlementCode: "AI_PODCAST" }], [false, false, false]],
    ["none", [], [false, false, false]],
  ])("%s", (_name, list, [emotion, multiRole, podcast]) => {
    expect(grantedBy(list)).toEqual({ emotion, multiRole, podcast });
  });

  it("asks the three codes once per book; a failure or a non-list answer means none", async () => {
    const getter = vi.fn(async () => ({ code: 0, data: [{ entitlementCode: "MULTI_EMOTION_TTS" }] }));
    setEntitlementGetter(getter);
    await Promise.all([loadBookEntitlements("b1"), loadBookEntitlements("b1")]);
    expect(getter).toHaveBeenCalledTimes(1);
    expect(getter).toHaveBeenCalledWith(
      "/api/entitlements?codes=MULTI_EMOTION_TTS,MULTI_ROLE_TTS,AI_PODCAST",
    );
    expect(useEntitlementStore.getState()).toMatchObject({ emotion: true, multiRole: false, bookKey: "b1" });
    expect(status().hasEmotionEntitlement).toBe(true);

    for (const answer of [() => Promise.reject(new Error("500")), async () => ({ code: 7 })]) {
      setEntitlementGetter(answer);
      await loadBookEntitlements(`other-${String(Math.random())}`);
      expect(status().hasEmotionEntitlement).toBe(false);
    }
  });
});

describe("the expressive switch", () => {
  it("is in force only with the kept choice, the entitlement and an eligible book", () => {
    localStorage.setItem("defaultLocalCache", JSON.stringify({ [EMOTION_CACHE_KEY]: true }));
    for (const [entitled, eligible, on] of [
      [true, true, true],
      [false, true, false],
      [true, false, false],
    ] as const) {
      useReadAloudStatusStore.setState({ hasEmotionEntitlement: entitled, isBookEligible: eligible });
      expect(applyEmotionSetting()).toBe(on);
      expect(status().emotionEnhanceEnabled).toBe(on);
    }
  });

  it("is refused while the first batch loads; a change is kept, shown and announced", async () => {
    useReadAloudStatusStore.setState({ hasEmotionEntitlement: true, isBookEligible: true, ttsPreload: true });
    const heard = vi.fn();
    eventBus.on("tts-emotion-enhance-change", heard);
    const notify = vi.fn();
    expect(switchEmotion("b1", true, notify)).toBe("refused");
    expect(notify).toHaveBeenLastCalledWith("reader_tts_loading_retry");
    expect(getLocalCacheItem(EMOTION_CACHE_KEY)).toBeUndefined();
    expect(heard).not.toHaveBeenCalled();

    useReadAloudStatusStore.setState({ ttsPreload: false });
    expect(switchEmotion("b1", true, notify)).toBe("enabled");
    expect(notify).toHaveBeenLastCalledWith("reader_tts_emotion_enabled_toast");
    expect(status().emotionEnhanceEnabled).toBe(true);
    await vi.waitFor(() => expect(heard.mock.calls[0]?.[0].detail).toEqual({ bookKey: "b1", enabled: true }));
    expect(switchEmotion("b1", false, notify)).toBe("disabled");
    expect(notify).toHaveBeenLastCalledWith("reader_tts_emotion_disabled_toast");
    expect(getLocalCacheItem(EMOTION_CACHE_KEY)).toBe(false);
    eventBus.off("tts-emotion-enhance-change", heard);

    useReadAloudStatusStore.setState({ isBookEligible: false });
    expect(switchEmotion("b1", true, notify)).toBe("unavailable");
  });
});
