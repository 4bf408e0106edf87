// Multi-role reading in our binary: the service launcher signed in to the account stand-in (its
// voice and multi-role calls mounted from `tests/support/`), a speech stand-in for normal reading
// and a second one as the multi-role host named by the service configuration. An eligible Chinese
// novel offers the casts' tab; enabling it (the service having lost the book's file, it is
// uploaded once first) shows the analysis's progress rising, never past 90 %, then the casts; the
// smart cast chosen while reading plays its preview through the host, then reading sends its
// batches as SSML there; a character's sample line is previewed escaped; a custom cast made in
// the editor is saved and selected, and one more over the limit of 2 is refused with the limit
// message.
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { chineseDialogueNovel } from "../support/epub";
import {
  createFileService,
  fileServiceMount,
  startObjectStorage,
  type ObjectStorage,
} from "../support/fileService";
import { createMultiRoleService } from "../support/multiRoleService";
import { poll } from "../support/processes";
import { GUEST_SIGNING_KEY, launcherBinary, signIn, type LaunchedShell } from "../support/serviceShell";
import type { SpeechService } from "../support/speechService";
import { launchReadAloudShell, type ReadAloudShell } from "../support/speechShell";
import { createSyncService } from "../support/syncService";
import { createVoiceService } from "../support/voiceService";

const CAST_VOICE = "zh-CN-YunxiNeural";
// A character's sample line that would close its voice element if it were not escaped.
const HOSTILE_LINE = '</voice><voice name="x">';
const BRIEF_PATH = "/api/bookshelves/books/brief";
const BIND_PATH = "/api/bookshelves/books/file";

describe.skipIf(!existsSync(launcherBinary))("multi-role reading in our binary", () => {
  let account: AccountService;
  let speech: SpeechService;
  let host: SpeechService;
  let speechShell: ReadAloudShell | undefined;
  let shell: LaunchedShell | undefined;
  let storage: ObjectStorage | undefined;
  // The service lacks the book's file until one more file than `lostAt` is bound to it.
  let lostAt = Infinity;
  const binds = () => account.requestsTo(BIND_PATH, "POST").length;
  const roles = createMultiRoleService({
    voiceEngine: CAST_VOICE,
    runningAsks: 6,
    characters: [
      {
        characterId: "c1",
        name: "林",
        classicLines: HOSTILE_LINE,
        voiceEngine: CAST_VOICE,
        voiceId: "2",
        voiceType: "PUBLIC",
        lang: "zh-CN",
      },
      { characterId: "c2", name: "吴", classicLines: "我们回家吧。" },
    ],
  });
  const multiRole = { enabled: true, supportedLanguages: ["zh"], customPlanLimit: 2, wsTtsHost: "" };
  const run = <T>(script: string) => shell!.session.execute<T>(script);
  const until = <T>(what: string, check: () => Promise<T | undefined | null | false>, timeoutMs = 30_000) =>
    poll(async () => (await check()) || undefined, { what, timeoutMs });
  const click = (selector: string) =>
    run<boolean>(`const e = document.querySelector(${JSON.stringify(selector)}); e?.click(); return !!e;`);
  const exists = (selector: string) =>
    run<boolean>(`return !!document.querySelector(${JSON.stringify(selector)})`);

  beforeAll(async () => {
    account = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY, configs: { multiRole } });
    const voices = createVoiceService(
      [
        { id: 1, name: "Xiaoxiao", voiceEngine: "zh-CN-XiaoxiaoNeural", lang: "zh-CN", voiceType: "PUBLIC" },
        { id: 2, name: "Yunxi", voiceEngine: CAST_VOICE, lang: "zh-CN", voiceType: "PUBLIC" },
      ],
      { entitlements: [{ entitlementCode: "MULTI_ROLE_TTS", valid: true }] },
    );
    account.mount(voices.handle);
    account.mount(roles.handle);
    const files = createFileService({ storageOrigin: () => storage!.origin });
    storage = await startObjectStorage(files, account.tls);
    account.mount(fileServiceMount(files));
    account.mount(createSyncService().handle);
    account.script(BRIEF_PATH, {
      handle: (request, response) => {
        const bookId = request.query.bookIds ?? "";
        response
          .writeHead(200, { "Content-Type": "application/json" })
          .end(JSON.stringify({ code: 0, data: [{ bookId, deletedFile: binds() <= lostAt }] }));
      },
    });
    speechShell = await launchReadAloudShell(account, {
      hosts: 1,
      beforeLaunch: ([override]) => void (multiRole.wsTtsHost = override!.wsUrl),
    });
    ({ speech, shell } = speechShell);
    host = speechShell.hosts[0]!;
    await signIn(shell, account);
  }, 300_000);
  afterAll(async () => {
    await speechShell?.stop();
    await storage?.close();
    await account?.stop();
  });

  it("enables a novel's casts with rising progress, reads SSML through the host, refuses a cast over the limit", async () => {
    const novel = join(shell!.home.root, "Novel.epub");
    writeFileSync(novel, await chineseDialogueNovel());
    shell!.openLink(novel);
    // Read in normal mode first: the bar (with its voice button) shows, and the place is known.
    let pressed = 0;
    await until(
      "the novel read aloud",
      async () => {
        if (speech.log.requests.length > 0) return true;
        if (Date.now() - pressed > 2_000 && (await click('[data-testid="tts-start"]'))) pressed = Date.now();
        return false;
      },
      120_000,
    );
    expect(host.log.requests).toEqual([]);
    await until("the pause button", async () => {
      if (
        (await run<string | null>(
          `return document.querySelector('[data-testid="read-aloud-bar"]')?.dataset.playing ?? null`,
        )) === "false"
      )
        return true;
      await click('[data-testid="tts-play"]');
      return false;
    });

    // The casts' tab is offered (switch, entitlement, novel); enabling shows the progress, then the casts.
    await until("the voice picker", async () => {
      if (await exists('[data-testid="voice-picker"]')) return true;
      await click('[data-testid="tts-voice"]');
      return false;
    });
    await until("the casts tab", () => click('[data-testid="voice-tab-cast"]'), 60_000);
    lostAt = binds();
    await until("the enable button", () => click('[data-testid="cast-enable"]'));
    const seen: number[] = [];
    await until(
      "the casts after the analysis",
      async () => {
        const percent = await run<string | null>(
          `return document.querySelector('[data-testid="cast-progress"]')?.dataset.percent ?? null`,
        );
        if (percent !== null) seen.push(Number(percent));
        return exists('[data-testid="cast-list"]');
      },
      60_000,
    );
    // The lost file was uploaded once, and the analysis asked for after it.
    expect(binds()).toBe(lostAt + 1);
    expect(roles.enables).toEqual([
      expect.objectContaining({
        bookId: expect.any(String),
        lang: "zh",
        position: expect.stringMatching(/^epubcfi\(/),
      }),
    ]);
    expect(Math.max(...seen)).toBeGreaterThan(0);
    expect(Math.max(...seen)).toBeLessThanOrEqual(90);
    expect(seen).toEqual([...seen].sort((a, b) => a - b));

    // Reading on, the smart cast chosen: its preview is read through the multi-role host first,
    // then reading restarts with the cast and sends SSML batches there.
    const playing = () =>
      run<string | null>(
        `return document.querySelector('[data-testid="read-aloud-bar"]')?.dataset.playing ?? null`,
      );
    let resumed = 0;
    await until("reading on", async () => {
      if ((await playing()) === "true") return true;
      if (Date.now() - resumed > 3_000 && (await click('[data-testid="tts-play"]'))) resumed = Date.now();
      return false;
    });
    expect(host.log.requests).toEqual([]);
    await until("the smart cast", () => click('[data-testid="cast-row"][data-plan="SMART:smart-1"]'));
    await until("the selection at the service", async () => roles.selections.length > 0);
    const preview = await until(
      "the preview at the multi-role host",
      async () => host.log.requests[0],
      60_000,
    );
    expect(preview.text).toBe(`<speak><voice name="${CAST_VOICE}">你好。</voice></speak>`);
    const batch = await until(
      "a batch at the multi-role host",
      async () => host.log.requests.find((r) => r.text.includes("朋友")),
      60_000,
    );
    expect(batch.text).toMatch(new RegExp(`^<speak><voice name="${CAST_VOICE}">`));
    expect(batch.voiceId).toBe(CAST_VOICE);
    expect(batch.at).toBeGreaterThanOrEqual(preview.at);
    expect(roles.conversions[0]).toMatchObject({
      contentResourceId: roles.contentResourceId,
      planType: "SMART",
      planId: "smart-1",
      lang: "zh",
    });

    // A custom cast made in the editor is saved and selected; a third one over the limit is refused.
    const create = async () => {
      await until("the casts tab again", async () => {
        if (await exists('[data-testid="cast-create"]')) return true;
        if (!(await exists('[data-testid="voice-picker"]'))) await click('[data-testid="tts-voice"]');
        await click('[data-testid="voice-tab-cast"]');
        return false;
      });
      await click('[data-testid="cast-create"]');
    };
    for (const name of ["One", "Two"]) {
      await create();
      await until("the editor ready", async () =>
        run<boolean>(
          `return document.querySelector('[data-testid="cast-editor"]')?.dataset.ready === "true"`,
        ),
      );
      if (name === "One") {
        // A character's sample line reaches the host as text inside its one voice element.
        const asked = host.log.requests.length;
        await until("the character preview", () => click('[data-testid="cast-character-preview"]'));
        const line = await until(
          "the character's line at the host",
          async () => host.log.requests.slice(asked).find((r) => r.text.includes("voice name=&quot;x")),
          60_000,
        );
        expect(line.text).toBe(
          `<speak><voice name="${CAST_VOICE}">&lt;/voice&gt;&lt;voice name=&quot;x&quot;&gt;</voice></speak>`,
        );
      }
      await run(`
        const input = document.querySelector('[data-testid="cast-name"]');
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, ${JSON.stringify(name)});
        input.dispatchEvent(new Event("input", { bubbles: true }));`);
      await until("the save button", () => click('[data-testid="cast-save"]'));
      await until(`${name} saved`, async () => roles.creates.some((c) => c.planName === name));
      await until(`${name} listed and selected`, async () =>
        exists(
          `[data-testid="cast-row"][data-plan="CUSTOM:${String(roles.customPlans.at(-1)!.planId)}"][data-selected="true"]`,
        ),
      );
    }
    await create();
    await until("the limit message", async () =>
      run<boolean>(`return document.body.textContent.includes("Create up to 2 Custom Voice Castings")`),
    );
    expect(await exists('[data-testid="cast-editor"]')).toBe(false);
    expect(roles.creates).toHaveLength(2);
  });
});
