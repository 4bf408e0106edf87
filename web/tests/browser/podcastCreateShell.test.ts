// Making a podcast in our binary, as the launcher's guest against the account-service stand-in
// with the file, sync and podcast stand-ins, for a book imported through the library's file input:
// the entry of the assistant's switch row (with its dot until clicked) puts the book on the service
// and opens the dialog with the service's options and voices, where the chosen voice's demo
// previews (none for a demo that may not play); 600 characters of instructions send 500; the request reaches the service and a pending card shows in the conversation; a failed
// generation is retried from the card; once playable the card opens the player, which follows the
// generation (an older title update changes nothing) until it finishes, shows its speakers by
// their voices' names (an avatar only from an http(s) address) and its book card opens the book; a seek shows in the card,
// reopening resumes there, and within a second of the end it starts again from the beginning; the
// creation centre deletes it after a confirmation. Signed in, an account whose entitlements grant
// no podcast is offered none for the same book: no entry, and neither options nor a create request
// reach the service.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { buildEpub } from "../support/epub";
import {
  createFileService,
  fileServiceMount,
  startObjectStorage,
  type ObjectStorage,
} from "../support/fileService";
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
import { AppHome } from "../support/shell";
import { createSyncService } from "../support/syncService";

const EN = JSON.parse(readFileSync(join(__dirname, "../../locales/en.json"), "utf8")) as Record<
  string,
  string
>;
const VIEW = `document.querySelector(".reader-content vellis-view")`;
const VOICES = [
  { name: "Ava", voiceEngine: "edge", lang: "en-US", voiceId: "ava" },
  { name: "Ben", voiceEngine: "edge", lang: "en-US", voiceId: "ben" },
  { name: "Chloé", voiceEngine: "edge", lang: "fr-FR", voiceId: "chloe" },
];
const OPTIONS = {
  canCreate: true,
  modes: ["DIALOGUE", "DEEP_DIVE"],
  languages: ["en"],
  languageDefaults: [
    {
      languageCode: "en",
      modeDefaults: [
        {
          mode: "DIALOGUE",
          roleVoices: [
            { role: "HOST", voiceId: "ava" },
            { role: "GUEST", voiceId: "ben" },
          ],
        },
        { mode: "DEEP_DIVE", roleVoices: [{ role: "HOST", voiceId: "ben" }] },
      ],
    },
  ],
  preference: { mode: "DIALOGUE" },
};

describe.skipIf(!existsSync(launcherBinary))("making a podcast in our binary", () => {
  let service: AccountService;
  let podcasts: PodcastService;
  let storage: ObjectStorage;
  let home: AppHome;
  let bookDir: AppHome;
  let shell: LaunchedShell | undefined;
  let book = "";
  const inPanel = <T>(body: string) =>
    shell!.session.execute<T>(
      `const panel = document.querySelector('[data-testid="ai-chat-panel"]'); ${body}`,
    );
  const cardStatus = () =>
    inPanel<string[]>(
      "return [...panel.querySelectorAll('[data-testid=\"podcast-card\"]')].map((card) => card.dataset.status)",
    );

  beforeAll(async () => {
    bookDir = new AppHome();
    book = join(bookDir.root, "Harbour.epub");
    writeFileSync(
      book,
      await buildEpub({
        title: "Harbour",
        chapters: [{ id: "one", title: "One", body: "<h1>One</h1><p>The boats come home at dusk.</p>" }],
      }),
    );
    service = await AccountService.start({
      guestSigningKey: GUEST_SIGNING_KEY,
      configs: { podcast: { enabled: true, supportedLanguages: ["en"] } },
    });
    const files = createFileService({ storageOrigin: () => storage.origin });
    storage = await startObjectStorage(files, service.tls);
    service.mount(fileServiceMount(files));
    service.mount(createSyncService().handle);
    podcasts = createPodcastService(() => service.origin, {
      options: OPTIONS,
      segmentMs: [3_000, 3_000],
      speakers: [
        { voiceId: "ava", role: "HOST", avatarUrl: `${service.origin}/avatars/ava.png` },
        { voiceId: "ben", role: "GUEST", avatarUrl: "javascript:alert(1)" },
      ],
    });
    service.mount(podcasts.handle);
    const demos: Record<string, string> = { ava: podcasts.demoUrl("ava"), ben: "javascript:alert(1)" };
    service.script("/api/users/v2/voices", {
      envelope: { code: 0, data: VOICES.map((voice) => ({ ...voice, demoFile: demos[voice.voiceId] })) },
    });
    home = new AppHome();
    shell = await launchServiceShell(service, home);
    await shell.session.setTimeouts({ script: 60_000 });
  });
  afterAll(async () => {
    await shell?.stop().catch(() => undefined);
    home?.remove();
    bookDir?.remove();
    await storage?.close();
    await service?.stop();
  });

  it("uploads the book, opens the dialog with the options, sends the request and shows its card until done", async () => {
    const s = shell!;
    await shelfLoaded(s);
    await s.session.sendKeys(await s.session.find('[data-testid="library-file-input"]'), book);
    await poll(
      () =>
        s.session.execute<boolean>(
          `const tile = document.querySelector(".book-tile"); tile?.click(); return !!tile;`,
        ),
      { what: "the imported book on the shelf", timeoutMs: 60_000 },
    );
    await poll(() => s.session.evaluate<boolean>(`!!${VIEW}?.lastLocation`), {
      what: "the book open",
      timeoutMs: 90_000,
    });
    await poll(
      () =>
        s.session.execute<boolean>(
          `const entry = document.querySelector('[data-testid="ai-entry"]'); entry?.click(); return !!entry;`,
        ),
      { what: "the assistant's entry", timeoutMs: 30_000 },
    );
    await poll(() => inPanel<boolean>(`return !!panel?.querySelector('[data-testid="podcast-entry"]')`), {
      what: "the podcast entry",
    });
    expect(podcasts.count("GET /options")).toBe(0);
    expect(
      await inPanel<string>(`return panel.querySelector('[data-testid="podcast-entry"]').dataset.dot`),
    ).toBe("true");
    await inPanel(`panel.querySelector('[data-testid="podcast-entry"]').click()`);
    await poll(
      () => s.session.execute<boolean>(`return !!document.querySelector('[data-testid="podcast-dialog"]')`),
      {
        what: "the dialog",
        timeoutMs: 60_000,
      },
    );
    // The guest's book reached the service before the options were read.
    const uploads = ["direct", "init"].map((step) => service.requestsTo(`/api/files/uploads/${step}`).length);
    expect(uploads[0]! + uploads[1]!).toBeGreaterThan(0);
    expect(podcasts.count("GET /options")).toBe(1);
    expect(
      await inPanel<string>(`return panel.querySelector('[data-testid="podcast-entry"]').dataset.dot`),
    ).toBe("false");

    const dialog = await s.session.execute<Record<string, unknown>>(`
      const dialog = document.querySelector('[data-testid="podcast-dialog"]');
      const shown = (id) => dialog.querySelector('[data-testid="' + id + '"]')?.textContent ?? null;
      return {
        dialogue: dialog.querySelector('[data-testid="podcast-mode-dialogue"]').getAttribute("aria-pressed"),
        deepEnabled: !dialog.querySelector('[data-testid="podcast-mode-deep"]').disabled,
        host: shown("podcast-host-voice"),
        guest: shown("podcast-guest-voice"),
        language: shown("podcast-language"),
      };`);
    expect(dialog).toEqual({
      dialogue: "true",
      deepEnabled: true,
      host: "Ava",
      guest: "Ben",
      language: "en",
    });

    // The chosen host voice previews its demo; the guest's demo may not play, so it offers none.
    const preview = (role: string) => `document.querySelector('[data-testid="podcast-preview-${role}"]')`;
    expect(
      await s.session.execute<boolean[]>(
        `return [${preview("host")}.disabled, ${preview("guest")}.disabled]`,
      ),
    ).toEqual([false, true]);
    expect(podcasts.count("audio demo/ava.wav")).toBe(0);
    await s.session.execute(`${preview("host")}.click()`);
    await poll(() => podcasts.count("audio demo/ava.wav") > 0, { what: "the host voice's demo played" });

    const typed = "abcdefghij".repeat(60);
    // Pasted at once (keys typed one by one can be lost by the driver on a loaded machine).
    await s.session.execute(
      `const field = document.querySelector('[data-testid="podcast-prompt"]');
      field.focus();
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(field, arguments[0]);
      field.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertFromPaste" }));`,
      typed,
    );
    let counter = "";
    await poll(
      async () => {
        counter = await s.session.execute<string>(
          `return document.querySelector('[data-testid="podcast-counter"]').textContent + " " + document.querySelector('[data-testid="podcast-prompt"]').value.length`,
        );
        return counter.startsWith("500/500 ");
      },
      { what: "the counter at its limit", timeoutMs: 60_000 },
    ).catch((error: Error) => {
      throw new Error(`${error.message} (at ${counter})`);
    });
    expect(counter).toBe("500/500 500");
    await s.session.execute(`document.querySelector('[data-testid="podcast-generate"]').click()`);
    await poll(() => podcasts.created.length === 1, { what: "the create request", timeoutMs: 30_000 });
    const sent = podcasts.created[0]!;
    expect(sent.prompt).toBe(typed.slice(0, 500));
    expect(sent).toMatchObject({
      mode: "DIALOGUE",
      languageCode: "en",
      roleVoices: [
        { role: "HOST", voiceId: "ava", voiceType: "PUBLIC" },
        { role: "GUEST", voiceId: "ben", voiceType: "PUBLIC" },
      ],
    });
    expect(sent.bookId).not.toBe("");

    // The request and its pending card in the conversation.
    await poll(async () => (await cardStatus()).join() === "pending", { what: "the pending card" });
    expect(
      await inPanel<number>(
        `return [...panel.querySelectorAll('.ai-chat-question')].filter((node) => node.textContent.includes(${JSON.stringify(typed.slice(0, 500))})).length`,
      ),
    ).toBe(1);

    // A failed generation: its toast and the card's retry, which clears the toast, asks the
    // service again with a new request id and follows the podcast from the start.
    const toasts = (type: string) =>
      s.session.execute<number>(
        `return document.querySelectorAll('[data-testid="podcast-toast"][data-type="${type}"]').length`,
      );
    podcasts.set("pod-1", { state: "FAILED" });
    await poll(async () => (await cardStatus()).join() === "failed", {
      what: "the failed card",
      timeoutMs: 30_000,
    });
    await poll(async () => (await toasts("failed")) === 1, { what: "the failure's toast" });
    expect(podcasts.count("POST /pod-1/retry")).toBe(0);
    await inPanel(`panel.querySelector('[data-testid="podcast-card-retry"]').click()`);
    await poll(() => podcasts.count("POST /pod-1/retry") === 1, { what: "the retry request" });
    const retried = JSON.parse(service.requestsTo("/api/reading/podcasts/pod-1/retry")[0]!.body) as {
      requestId?: string;
    };
    expect(retried.requestId).toMatch(/\S/);
    expect(retried.requestId).not.toBe(sent.requestId);
    await poll(async () => (await cardStatus()).join() === "pending", {
      what: "the card pending again",
      timeoutMs: 30_000,
    });
    expect(await toasts("failed")).toBe(0);
    const polled = podcasts.count("POST /status/query");
    await poll(() => podcasts.count("POST /status/query") > polled, { what: "the retried podcast polled" });

    podcasts.set("pod-1", { state: "PLAYABLE_GENERATING", ready: 1 });
    await poll(async () => (await cardStatus()).join() === "partial", {
      what: "the playable card",
      timeoutMs: 30_000,
    });

    // The card opens the player, which follows the generation: a newer title applies, an older
    // one sent after it does not.
    const inPlayer = <T>(body: string) =>
      s.session.execute<T>(
        `const player = document.querySelector('[data-testid="podcast-player"]'); ${body}`,
      );
    const shown = () =>
      inPlayer<{ phase: string; segment: string; time: string; title: string } | null>(
        `return player && { phase: player.dataset.phase, segment: player.dataset.segment, time: player.querySelector('[data-testid="podcast-time"]').textContent, title: player.querySelector('[data-testid="podcast-player-title"]').textContent }`,
      );
    const openFromCard = async (what: string) => {
      await poll(async () => (await shown()) === null, { what: "the player closed" });
      await inPanel(`panel.querySelector('[data-testid="podcast-card"]').click()`);
      await poll(async () => (await shown())?.phase === "paused", { what, timeoutMs: 30_000 });
    };
    await openFromCard("the player of the playable podcast");
    const speakers = () =>
      inPlayer<{ name: string; avatar: string | null }[]>(
        `return [...player.querySelectorAll('[data-testid="podcast-speaker"]')].map((row) => ({ name: row.querySelector(".podcast-speaker-name").textContent, avatar: row.querySelector("img")?.getAttribute("src") ?? null }))`,
      );
    await poll(async () => (await speakers()).length === 2, { what: "the speakers" });
    expect(await speakers()).toEqual([
      { name: "Ava", avatar: `${service.origin}/avatars/ava.png` },
      { name: "Ben", avatar: null },
    ]);
    await poll(() => podcasts.openStreams("pod-1") > 0, { what: "the event stream", timeoutMs: 30_000 });
    podcasts.push("pod-1", "METADATA_UPDATED", { metadataVersion: 2, title: "Renamed" });
    await poll(async () => (await shown())?.title === "Renamed", { what: "the newer title" });
    podcasts.push("pod-1", "METADATA_UPDATED", { metadataVersion: 1, title: "Older" });
    podcasts.readyNext("pod-1");
    podcasts.set("pod-1", { state: "SUCCESS" });
    podcasts.push("pod-1", "GENERATION_FINISHED", { durationMs: 6_000, latestSegmentIndex: 1 });
    await poll(
      () =>
        inPlayer<boolean>(`return !player.textContent.includes(${JSON.stringify(EN.ai_podcast_generating)})`),
      { what: "the finished generation", timeoutMs: 30_000 },
    );
    expect((await shown())?.title).toBe("Renamed");
    await poll(async () => (await cardStatus()).join() === "success", {
      what: "the finished card",
      timeoutMs: 30_000,
    });

    // A seek saves the position: the card shows the player's, and reopening resumes there; a
    // position within a second of the finished podcast's end starts it again from the beginning.
    const seek = (fraction: number) =>
      inPlayer(
        `const bar = player.querySelector('[data-testid="podcast-progress"]'); const box = bar.getBoundingClientRect();
        bar.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: box.left + box.width * ${fraction}, clientY: box.top + box.height / 2 }));`,
      );
    const cardTime = () =>
      inPanel<string>(`return panel.querySelector('[data-testid="podcast-card-time"]')?.textContent ?? ""`);
    const close = () => inPlayer(`player.querySelector('.podcast-player-close').click()`);
    await seek(0.75);
    await poll(async () => (await shown())?.time === "0:04", { what: "the player at 0:04" });
    expect((await shown())?.segment).toBe("1");
    await poll(async () => (await cardTime()) === "0:04", { what: "the card at the player's position" });
    await close();
    await openFromCard("the player opened again");
    expect(await shown()).toMatchObject({ segment: "1", time: "0:04" });
    await seek(0.9);
    await poll(async () => (await shown())?.time === "0:05", { what: "the player at 0:05" });
    await close();
    await openFromCard("the player opened near the end");
    expect(await shown()).toMatchObject({ segment: "0", time: "0:00" });
    await poll(async () => (await cardTime()) === "0:00", { what: "the card back at the start" });
    await close();
    await poll(async () => (await shown()) === null, { what: "the player closed" });

    // The player's book card opens the podcast's book in the reader, closing the player.
    await openFromCard("the player for its book card");
    const pages = await s.session.evaluate<number>("history.length");
    await inPlayer(`player.querySelector('[data-testid="podcast-player-book"]').click()`);
    await poll(async () => (await shown()) === null, { what: "the player closed for its book" });
    expect(await s.session.evaluate<number>("history.length")).toBe(pages + 1);
    expect(await s.session.evaluate<string | null>(`new URLSearchParams(location.search).get("ids")`)).toBe(
      sent.bookId,
    );
    await poll(() => s.session.evaluate<boolean>(`!!${VIEW}?.lastLocation`), {
      what: "the podcast's book open",
      timeoutMs: 90_000,
    });

    // The creation centre of the drawer's header lists it and deletes it after a confirmation.
    const centre = (body: string) =>
      s.session.execute<unknown>(
        `const centre = document.querySelector('[data-testid="podcast-center"]'); ${body}`,
      );
    await poll(
      () =>
        s.session
          .execute<boolean>(`const button = document.querySelector('[data-testid="podcast-center-button"]');
        if (button) button.click(); else document.querySelector('[data-testid="ai-entry"]')?.click();
        return !!button;`),
      { what: "the creation centre's button", timeoutMs: 30_000 },
    );
    await poll(
      async () =>
        (await centre("return centre?.querySelectorAll('[data-testid=\"podcast-center-item\"]').length")) ===
        1,
      {
        what: "the podcast in the creation centre",
      },
    );
    await centre(`centre.querySelector('[data-testid="podcast-center-delete"]').click()`);
    const ok = ".quorvel-modal-confirm .quorvel-modal-confirm-btns .quorvel-btn-primary";
    await poll(() => s.session.execute<boolean>(`return !!document.querySelector('${ok}')`), {
      what: "the confirmation",
    });
    expect(podcasts.count("DELETE /pod-1")).toBe(0);
    await s.session.execute(`document.querySelector('${ok}').click()`);
    await poll(
      async () =>
        (await centre("return centre.querySelectorAll('[data-testid=\"podcast-center-item\"]').length")) ===
        0,
      {
        what: "the podcast gone from the creation centre",
      },
    );
    expect(podcasts.exists("pod-1")).toBe(false);
  });

  it("offers an account without the podcast entitlement no podcast: no entry, no options, no create", async () => {
    const s = shell!;
    await s.session.execute(
      'history.pushState(null, "", "/library"); window.dispatchEvent(new Event("quorvel:navigation"));',
    );
    await signIn(s, service);
    // The account holds the expressive-reading code but the podcast code is not valid.
    service.script("/api/entitlements", {
      envelope: {
        code: 0,
        data: [
          { entitlementCode: "MULTI_EMOTION_TTS", valid: true },
          { entitlementCode: "AI_PODCAST", valid: false },
        ],
      },
    });
    const asked = service.requestsTo("/api/entitlements").length;
    const options = podcasts.count("GET /options");
    const created = podcasts.created.length;
    s.openLink(book);
    await poll(() => s.session.evaluate<boolean>(`!!${VIEW}?.lastLocation`), {
      what: "the book open for the account",
      timeoutMs: 90_000,
    });
    await poll(() => service.requestsTo("/api/entitlements").length > asked, {
      what: "the account's entitlements asked",
      timeoutMs: 30_000,
    });
    expect(service.requestsTo("/api/entitlements").at(-1)!.query.codes).toContain("AI_PODCAST");
    await poll(
      () =>
        s.session.execute<boolean>(
          `const entry = document.querySelector('[data-testid="ai-entry"]'); entry?.click(); return !!entry;`,
        ),
      { what: "the assistant's entry", timeoutMs: 30_000 },
    );
    await poll(() => inPanel<boolean>(`return !!panel?.querySelector(".ai-chat-switches")`), {
      what: "the assistant's switch row",
    });
    const offered = await s.session.execute<Record<string, boolean>>(`return {
      entry: !!document.querySelector('[data-testid="podcast-entry"]'),
      centre: !!document.querySelector('[data-testid="podcast-center-button"]'),
    }`);
    expect(offered).toEqual({ entry: false, centre: false });
    expect(podcasts.count("GET /options")).toBe(options);
    expect(podcasts.created.length).toBe(created);
  });
});
