import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ELIGIBILITY_CACHE_KEY, type EligibilityCache } from "@/engine/novel";
import type { Book } from "@/engine/types";
import { setLogSink } from "@/log";
import {
  checkMultiRoleEligibility,
  multiRoleBookClosed,
  multiRoleOffered,
  watchMultiRoleAvailability,
} from "@/tts/multiRole/availability";
import { applyMultiRoleConfig, useMultiRoleStore } from "@/tts/multiRole/store";
import { NO_ENTITLEMENTS, useEntitlementStore } from "@/tts/voices/entitlementStore";

const bookOf = (text: string): Book =>
  ({
    sections: [
      {
        id: "0",
        size: text.length,
        load: () => "",
        createDocument: async () => new DOMParser().parseFromString(`<body>${text}</body>`, "text/html"),
      },
    ],
    metadata: {},
  }) as unknown as Book;

const novel = bookOf("他说：「今天下雨了，我们回家吧。」她点头。「好的。」");
const essay = bookOf("这是一篇没有对话的散文，讲述了山川河流与四季的变化。");
const englishNovel = bookOf('"Come in," she said. "The rain will not stop tonight."');

const memoryCache = (): EligibilityCache & { data: Record<string, unknown> } => {
  const data: Record<string, unknown> = {};
  return { data, get: (key) => data[key], set: (key, value) => void (data[key] = value) };
};

const grant = (multiRole: boolean) =>
  useEntitlementStore.setState({ ...NO_ENTITLEMENTS, multiRole, bookKey: "b" });

const offered = () => multiRoleOffered(useMultiRoleStore.getState());

let stop: () => void;
beforeAll(() => {
  setLogSink(() => undefined);
  stop = watchMultiRoleAvailability();
});
afterAll(() => stop());
beforeEach(() => {
  multiRoleBookClosed("b");
  applyMultiRoleConfig({});
  useEntitlementStore.setState({ ...NO_ENTITLEMENTS, bookKey: null });
});

describe("multi-role availability", () => {
  it.each([
    ["everything holds", { enabled: true, supportedLanguages: ["zh"] }, true, novel, "zh-CN", true],
    ["the service switch is off", { enabled: false, supportedLanguages: ["zh"] }, true, novel, "zh", false],
    ["no configured language", { enabled: true, supportedLanguages: [] }, true, novel, "zh", false],
    ["no entitlement", { enabled: true, supportedLanguages: ["zh"] }, false, novel, "zh", false],
    ["a book without dialogue", { enabled: true, supportedLanguages: ["zh"] }, true, essay, "zh", false],
    [
      "a language not configured",
      { enabled: true, supportedLanguages: ["zh"] },
      true,
      englishNovel,
      "en",
      false,
    ],
    [
      "the configured languages",
      { enabled: true, supportedLanguages: ["en"] },
      true,
      englishNovel,
      "en",
      true,
    ],
  ])("%s: offered %s", async (_, config, entitled, book, lang, expected) => {
    applyMultiRoleConfig(config);
    grant(entitled);
    await checkMultiRoleEligibility("b", book, lang, memoryCache());
    expect(offered()).toBe(expected);
  });

  it("follows an entitlement and a switch that come after the book opened, and a lost entitlement", async () => {
    const cache = memoryCache();
    await checkMultiRoleEligibility("b", novel, "zh", cache);
    expect(offered()).toBe(false);
    applyMultiRoleConfig({ enabled: true, supportedLanguages: ["zh"] });
    grant(true);
    await expect.poll(offered).toBe(true);
    expect(cache.data[ELIGIBILITY_CACHE_KEY]).toEqual({ "multiRole:b:zh:zh": true });
    grant(false);
    expect(offered()).toBe(false);
  });

  it("is not offered once the book closed", async () => {
    applyMultiRoleConfig({ enabled: true, supportedLanguages: ["zh"] });
    grant(true);
    await checkMultiRoleEligibility("b", novel, "zh", memoryCache());
    multiRoleBookClosed("b");
    await expect.poll(offered).toBe(false);
  });
});
