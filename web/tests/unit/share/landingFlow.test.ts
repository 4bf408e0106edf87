import { afterEach, describe, expect, it, vi } from "vitest";
import {
  HIDE_WAIT_MS,
  WECHAT_RETRY_MS,
  consoleRequested,
  createTapTrigger,
  handOverTargets,
  initWithRetries,
  parseShareCode,
  platformOf,
  readerTarget,
  runLandingAction,
  type LandingActionDeps,
  type Platform,
} from "@/app/share/landingFlow";
import { goTo } from "@/app/share/ShareLanding";

describe("the share code", () => {
  it.each<[string, string | string[] | null, string, string | null]>([
    ["the route parameter", "abc", "/s/abc", "abc"],
    ["the first of several parameters", ["one", "two"], "/s/one", "one"],
    ["'_' falls back to the path, which is '_' too", "_", "/s/_", null],
    ["an empty parameter and segment", "", "/s/", null],
    ["no parameter: the URI-decoded segment", null, "/s/a%26b%23c%2Fd%3Fe", "a&b#c/d?e"],
    ["a segment that does not decode", null, "/s/%E0%A4%A", null],
    ["no share segment at all", null, "/library", null],
  ])("%s", (_, param, pathname, code) => {
    expect(parseShareCode(param, pathname)).toBe(code);
  });
});

describe("the platform by user agent", () => {
  it.each<[string, Platform]>([
    ["Mozilla/5.0 (Linux; Android 13; Pixel) AppleWebKit/537.36 MicroMessenger/8.0.40", "wechat-android"],
    ["Mozilla/5.0 (Linux; Android 13; Pixel) AppleWebKit/537.36 Chrome/120 Mobile", "android"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) MicroMessenger/8.0", "ios"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", "other"],
  ])("%s", (agent, platform) => {
    expect(platformOf(agent)).toBe(platform);
  });
});

describe("the open action", () => {
  function run(platform: Platform, selected: string[], options: { hidden?: boolean; added?: unknown } = {}) {
    const steps: string[] = [];
    const deps: LandingActionDeps = {
      platform,
      go: (target) => steps.push(`go ${target}`),
      tryAppLink: (target) => steps.push(`app ${target}`),
      hiddenWithin: (ms) => {
        steps.push(`wait ${ms}`);
        return Promise.resolve(options.hidden ?? false);
      },
      showGuide: () => steps.push("guide"),
      addToShelf: (shareId, ids) => {
        steps.push(`add ${shareId} ${ids.join(",")}`);
        return Promise.resolve({ code: 0, data: options.added ?? ids.map((bookId) => ({ bookId })) });
      },
      localKey: (id) => (id === "b2" ? "local-b2" : null),
    };
    return runLandingAction("S1", selected, deps).then(() => steps);
  }
  const query = (ids: string, open: boolean) => `shareId=S1&bookids=${encodeURIComponent(ids)}&open=${open}`;

  it.each<[string, Platform, string[], { hidden?: boolean; added?: unknown }, string[]]>([
    [
      "Android whose page hides",
      "android",
      ["b1"],
      { hidden: true },
      [`app quorvel://action/addBooks?${query("b1", true)}`, `wait ${HIDE_WAIT_MS}`],
    ],
    [
      "Android whose page stays",
      "android",
      ["b1", "b2"],
      { hidden: false },
      [
        `app quorvel://action/addBooks?${query("b1,b2", false)}`,
        `wait ${HIDE_WAIT_MS}`,
        `go /download?${query("b1,b2", false)}`,
      ],
    ],
    ["iOS", "ios", ["b1"], {}, [`go /openapp?${query("b1", true)}`]],
    ["WeChat on Android", "wechat-android", ["b1"], {}, ["guide"]],
    ["desktop", "other", ["b1", "b2"], {}, ["add S1 b1,b2", "go /reader?ids=b1&forceReload=true"]],
    [
      "desktop, none returned",
      "other",
      ["b1", "b2"],
      { added: [] },
      ["add S1 b1,b2", "go /reader?ids=local-b2&forceReload=true"],
    ],
    ["desktop, nothing selected", "other", [], {}, ["go /library"]],
  ])("%s", async (_, platform, selected, options, steps) => {
    expect(await run(platform, selected, options)).toEqual(steps);
  });

  it("ids with '&', '#', '/' and '?' add no parameter and reach no other path", () => {
    const id = "a&open=false#x/../y?z";
    const targets = handOverTargets("s&shareId=evil#/?", [id, "b"], "https://links.test");
    for (const target of Object.values(targets)) {
      const url = new URL(target, "https://page.test");
      expect([...url.searchParams.keys()]).toEqual(["shareId", "bookids", "open"]);
      expect(url.searchParams.get("shareId")).toBe("s&shareId=evil#/?");
      expect(url.searchParams.get("bookids")).toBe(`${id},b`);
      expect(url.hash).toBe("");
    }
    expect(new URL(targets.download, "https://page.test").pathname).toBe("/download");
    expect(new URL(targets.universalLink).pathname).toBe("/openapp");
    const reader = new URL(readerTarget(id), "https://page.test");
    expect(reader.pathname).toBe("/reader");
    expect(Object.fromEntries(reader.searchParams)).toEqual({ ids: id, forceReload: "true" });
  });
});

describe("navigation from a framed page", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("goes in the top window", () => {
    const top = { location: { href: "" } };
    vi.spyOn(window, "top", "get").mockReturnValue(top as unknown as Window);
    goTo("/reader?ids=b1&forceReload=true");
    expect(top.location.href).toBe(`${window.location.origin}/reader?ids=b1&forceReload=true`);
    expect(window.location.pathname).toBe("/");
  });

  it("stays in the page when not framed", () => {
    goTo("/library");
    expect(window.location.pathname).toBe("/library");
  });
});

describe("the WeChat set-up", () => {
  it.each<[string, number, boolean, number]>([
    ["succeeds at once", 0, true, 0],
    ["succeeds at the third attempt", 2, true, 2],
    ["gives up after three attempts", 3, false, 3],
  ])("%s", async (_, failures, ready, warned) => {
    let left = failures;
    const waits: number[] = [];
    const warnings: string[] = [];
    const ok = await initWithRetries(
      () => (left-- > 0 ? Promise.reject(new Error("config")) : Promise.resolve()),
      (ms) => {
        waits.push(ms);
        return Promise.resolve();
      },
      (text) => warnings.push(text),
    );
    expect(ok).toBe(ready);
    expect(warnings).toEqual(
      Array.from({ length: warned }, (_, i) => `[WeChat SDK] init failed (attempt ${i + 1}/3)`),
    );
    expect(waits).toEqual(Array(Math.min(warned, 2)).fill(WECHAT_RETRY_MS));
  });
});

describe("the hidden console", () => {
  it.each<[string, number[], boolean]>([
    ["ten taps within 3 s", Array.from({ length: 10 }, (_, i) => i * 300), true],
    ["nine taps", Array.from({ length: 9 }, (_, i) => i * 300), false],
    ["ten taps over more than 3 s", Array.from({ length: 10 }, (_, i) => i * 340), false],
    [
      "a slow start, then ten quick taps",
      [0, 5_000, ...Array.from({ length: 10 }, (_, i) => 9_000 + i * 100)],
      true,
    ],
  ])("%s", (_, times, opens) => {
    let now = 0;
    const trigger = createTapTrigger(() => now);
    const answers = times.map((time) => {
      now = time;
      return trigger.tap();
    });
    expect(answers.includes(true)).toBe(opens);
    if (opens) expect(answers.at(-1)).toBe(true);
  });

  it.each<[string, boolean]>([
    ["?showLog", true],
    ["?showLog=1&x=2", true],
    ["?show=log", false],
    ["", false],
  ])("the query %s", (search, opens) => {
    expect(consoleRequested(search)).toBe(opens);
  });
});
