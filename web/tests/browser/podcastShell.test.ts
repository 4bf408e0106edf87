// Podcasts in our binary: the launcher's guest against the account-service stand-in with the
// podcast stand-in mounted. A podcast that becomes playable shows one toast (none after a reload),
// its player plays the segments in order without a further gesture, waits after the last one and
// goes on when the stream announces the next.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { createPodcastService, type PodcastService } from "../support/podcastService";
import { poll } from "../support/processes";
import {
  GUEST_SIGNING_KEY,
  launcherBinary,
  launchServiceShell,
  shelfLoaded,
  type LaunchedShell,
} from "../support/serviceShell";
import { run as runCommand } from "../support/processes";
import { AppHome, windowOf } from "../support/shell";

const TITLE = '<img src=x onerror="window.__hit=1">';

describe.skipIf(!existsSync(launcherBinary))("podcasts in our binary", () => {
  let service: AccountService;
  let podcasts: PodcastService;
  let home: AppHome;
  let shell: LaunchedShell | undefined;
  const run = <T>(script: string) => shell!.session.execute<T>(script);
  const count = (selector: string) => run<number>(`return document.querySelectorAll('${selector}').length`);
  const player = (name: string) =>
    run<string>(`return document.querySelector('[data-testid="podcast-player"]')?.dataset.${name} ?? ""`);

  beforeAll(async () => {
    service = await AccountService.start({
      guestSigningKey: GUEST_SIGNING_KEY,
      configs: { podcast: { enabled: true, supportedLanguages: ["en"] } },
    });
    podcasts = createPodcastService(() => service.origin);
    service.mount(podcasts.handle);
    podcasts.add({
      podcastId: "../x?y#z",
      bookId: "b1",
      title: TITLE,
      state: "GENERATING",
      ready: 0,
      segmentMs: [700, 700, 700],
    });
    home = new AppHome();
    shell = await launchServiceShell(service, home);
    await shelfLoaded(shell);
  });
  afterAll(async () => {
    await shell?.stop();
    home?.remove();
    await service?.stop();
  });

  it("shows one playable toast, plays in order, waits for the next segment and goes on", async () => {
    await poll(() => podcasts.count("POST /status/query") > 0, {
      what: "the tracker's poll",
      timeoutMs: 60_000,
    });
    expect(await count('[data-testid="podcast-toast"]')).toBe(0);
    podcasts.set("../x?y#z", { state: "PLAYABLE_GENERATING", ready: 2 });
    await poll(async () => (await count('[data-testid="podcast-toast"]')) === 1, {
      what: "the playable toast",
      timeoutMs: 30_000,
    });
    const text = await run<string>(
      `return document.querySelector('[data-testid="podcast-toast"]').textContent`,
    );
    expect(text).toContain(TITLE);
    expect(await run<unknown>("return window.__hit ?? null")).toBeNull();

    await run(`document.querySelector('[data-testid="podcast-toast"] button').click()`);
    await poll(async () => (await player("phase")) === "paused", {
      what: "the loaded player",
      timeoutMs: 30_000,
    });
    expect(
      await run<string>(`return document.querySelector('[data-testid="podcast-player-title"]').textContent`),
    ).toBe(TITLE);
    await poll(() => podcasts.openStreams("../x?y#z") > 0, { what: "the event stream", timeoutMs: 30_000 });
    await run(`document.querySelector('[data-testid="podcast-play"]').click()`);
    await poll(async () => (await player("phase")) === "waiting", {
      what: "the wait after the last ready segment",
      timeoutMs: 30_000,
    });
    expect(await player("segment")).toBe("1");
    const played = podcasts.log.filter((line) => line.startsWith("audio "));
    expect(played.indexOf("audio ..%2Fx%3Fy%23z/0.wav")).toBeLessThan(
      played.indexOf("audio ..%2Fx%3Fy%23z/1.wav"),
    );

    podcasts.readyNext("../x?y#z");
    await poll(async () => (await player("segment")) === "2", {
      what: "the next segment",
      timeoutMs: 30_000,
    });
    await poll(async () => (await player("phase")) === "waiting", { what: "its end", timeoutMs: 30_000 });
    expect(podcasts.count("audio ..%2Fx%3Fy%23z/2.wav")).toBeGreaterThan(0);
  });

  it("shows no toast again after a reload", async () => {
    await run("location.reload()");
    await shelfLoaded(shell!);
    const polls = podcasts.count("POST /status/query");
    await poll(() => podcasts.count("POST /status/query") >= polls + 2, {
      what: "two polls after the reload",
      timeoutMs: 60_000,
    });
    expect(await count('[data-testid="podcast-toast"]')).toBe(0);
  });

  it("stops polling while the window is unmapped and goes on when it is shown again", async () => {
    const xid = await poll(() => windowOf(shell!.pid), { what: "the application's window" });
    await runCommand("xdotool", ["windowunmap", "--sync", xid]);
    await poll(async () => (await run<string>("return document.visibilityState")) === "hidden", {
      what: "the hidden page",
    });
    const hidden = podcasts.count("POST /status/query");
    // Three poll periods on the page's own clock.
    const start = await run<number>("return performance.now()");
    await poll(async () => (await run<number>("return performance.now()")) > start + 9_000, {
      what: "nine seconds of the page",
      timeoutMs: 60_000,
      intervalMs: 500,
    });
    // A poll that was already on its way may still land.
    expect(podcasts.count("POST /status/query")).toBeLessThanOrEqual(hidden + 1);
    const actives = podcasts.count("GET /active");
    await runCommand("xdotool", ["windowmap", "--sync", xid]);
    await poll(async () => (await run<string>("return document.visibilityState")) === "visible", {
      what: "the visible page",
    });
    await poll(() => podcasts.count("GET /active") > actives, { what: "the read on becoming visible" });
    const shown = podcasts.count("POST /status/query");
    await poll(() => podcasts.count("POST /status/query") >= shown + 2, {
      what: "polling again",
      timeoutMs: 30_000,
    });
  });

  it("shows no toast after a restart, which rebuilds the tracked podcasts from the service", async () => {
    await shell!.kill();
    shell = await launchServiceShell(service, home);
    await shelfLoaded(shell);
    const polls = podcasts.count("POST /status/query");
    await poll(() => podcasts.count("POST /status/query") >= polls + 2, {
      what: "two polls after the restart",
      timeoutMs: 60_000,
    });
    const tracked = await run<string>(
      "return Object.keys(sessionStorage).filter((key) => key.startsWith('aiPodcastRecordsCacheV2:')).map((key) => sessionStorage.getItem(key)).join('')",
    );
    expect(tracked).toContain("../x?y#z");
    expect(await count('[data-testid="podcast-toast"]')).toBe(0);
  });
});
