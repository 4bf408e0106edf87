// Podcasts in our binary: the launcher's guest against the account-service stand-in with the
// podcast stand-in mounted. A podcast that becomes playable shows one toast (none after a reload),
// its player plays the segments in order without a further gesture, waits after the last one and
// goes on when the stream announces the next. Signed in, failed podcasts are retried from their
// toasts: a retry the service accepts is followed again, a refused plan shows its message, and an
// expired login (refused after one renewal) ends the account's session in the shell.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { createPodcastService, type PodcastService } from "../support/podcastService";
import { poll } from "../support/processes";
import {
  GUEST_SIGNING_KEY,
  launcherBinary,
  launchServiceShell,
  shelfLoaded,
  signIn,
  type LaunchedShell,
} from "../support/serviceShell";
import { run as runCommand } from "../support/processes";
import { AppHome, windowOf } from "../support/shell";

const EN = JSON.parse(readFileSync(join(__dirname, "../../locales/en.json"), "utf8")) as Record<
  string,
  string
>;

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
    // An account is offered podcasts with the podcast entitlement.
    service.script("/api/entitlements", {
      envelope: { code: 0, data: [{ entitlementCode: "AI_PODCAST", valid: true }] },
    });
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

  it("retries a failed podcast from its toast; a refused plan shows its message, an expired login ends the session", async () => {
    for (const podcastId of ["fail-plan", "fail-ok", "fail-login"])
      podcasts.add({
        podcastId,
        bookId: "b1",
        title: podcastId,
        state: "GENERATING",
        ready: 0,
        segmentMs: [700],
      });
    // The account's sign-in is a user change: the tracker reads the running podcasts again, kept
    // under the account's own database (a read made before that database was current is dropped,
    // so the podcasts fail only once it tracks them there).
    const guestKeys = await run<string[]>(
      "return Object.keys(sessionStorage).filter((key) => key.startsWith('aiPodcastRecordsCacheV2:'))",
    );
    await signIn(shell!, service);
    await poll(
      () =>
        shell!.session.execute<boolean>(
          "return Object.keys(sessionStorage).filter((key) => key.startsWith('aiPodcastRecordsCacheV2:') && !arguments[0].includes(key)).map((key) => sessionStorage.getItem(key)).join('').includes('fail-login')",
          guestKeys,
        ),
      { what: "the account's podcasts tracked", timeoutMs: 60_000 },
    );
    for (const podcastId of ["fail-plan", "fail-ok", "fail-login"])
      podcasts.set(podcastId, { state: "FAILED" });
    const failed = () =>
      run<string[]>(
        `return [...document.querySelectorAll('[data-testid="podcast-toast"][data-type="failed"]')].map((toast) => toast.querySelector('.podcast-toast-title').textContent)`,
      );
    await poll(async () => (await failed()).sort().join() === "fail-login,fail-ok,fail-plan", {
      what: "three failure toasts",
      timeoutMs: 60_000,
    });
    const retry = (podcastId: string) =>
      shell!.session.execute(
        `[...document.querySelectorAll('[data-testid="podcast-toast"][data-type="failed"]')].find((toast) => toast.querySelector('.podcast-toast-title').textContent === arguments[0]).querySelector('button').click()`,
        podcastId,
      );
    const notices = () =>
      run<string[]>(
        `return [...document.querySelectorAll(".quorvel-message-notice")].map((node) => node.textContent)`,
      );
    const retryPath = (podcastId: string) => `/api/reading/podcasts/${podcastId}/retry`;

    service.script(retryPath("fail-plan"), { envelope: { code: 250003, message: "no plan" } });
    await retry("fail-plan");
    await poll(
      async () => (await notices()).some((text) => text.includes(EN.ai_podcast_unavailable_entitlement!)),
      {
        what: "the plan's message",
      },
    );
    await poll(async () => !(await failed()).includes("fail-plan"), { what: "its toast cleared" });

    await retry("fail-ok");
    await poll(() => podcasts.count("POST /fail-ok/retry") === 1, { what: "the accepted retry" });
    podcasts.set("fail-ok", { state: "PLAYABLE_GENERATING", ready: 1 });
    await poll(
      () =>
        run<number>(
          `return [...document.querySelectorAll('[data-testid="podcast-toast"][data-type="playable"]')].filter((toast) => toast.textContent.includes("fail-ok")).length`,
        ),
      { what: "the retried podcast's playable toast", timeoutMs: 30_000 },
    );

    // The account's login is refused twice: one renewal, then the re-authentication failure.
    // The shell gives the account's credential up and the page starts again without it, on the
    // library with the session-expired flag (the expired-login message goes with the page it was
    // shown on: the reload starts every store empty; "globalLogout" has no listener).
    service.script(retryPath("fail-login"), {
      status: 401,
      envelope: { code: 401, message: "unauthorised" },
    });
    const userId = () =>
      run<string>("return String(JSON.parse(localStorage.getItem('user') ?? '{}')?.userId ?? '')");
    const account = await userId();
    expect(account).not.toBe("");
    const origin = await run<number>("return performance.timeOrigin");
    const renewals = service.requestsTo("/api/users/tokens").length;
    await retry("fail-login");
    await poll(() => service.requestsTo(retryPath("fail-login")).length === 2, {
      what: "the retry sent again after one renewal",
      timeoutMs: 30_000,
    });
    await poll(
      async () => (await run<number>("return performance.timeOrigin").catch(() => origin)) !== origin,
      { what: "the page started again", timeoutMs: 30_000 },
    );
    await poll(async () => (await userId()) !== account, { what: "the account left", timeoutMs: 30_000 });
    // The logout's reload lands on the library with the session-expired flag.
    expect(await run<string>("return location.pathname + location.search")).toBe("/library?sessionExpired=1");
    expect(service.requestsTo("/api/users/tokens").length).toBe(renewals + 1);
    expect(podcasts.count("POST /fail-login/retry")).toBe(0);
  });
});
