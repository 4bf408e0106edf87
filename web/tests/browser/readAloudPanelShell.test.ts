// The read-aloud road in our binary: the service launcher as a guest, the account stand-in
// answering the voice list, the speech stand-in, and the application built with the speech
// settings. A test EPUB opens; the bar's play button starts the session: the stand-in gets its
// token and the first batch, the bar shows playing; the shell's media player (MPRIS, through
// gdbus on the test's session bus) and WebKitGTK's own player pause and resume it; a stand-in
// tray host takes the subtitle's item, whose label follows the words; closing hides the bar,
// forgets the place and leaves the item passive. Three failed processings end the session with
// the service error.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { buildEpub } from "../support/epub";
import { poll } from "../support/processes";
import { launchServiceShell, launcherBinary, type LaunchedShell } from "../support/serviceShell";
import { buildDir } from "../support/shell";
import { SpeechService, TokenBook } from "../support/speechService";
import { buildWebResources, type WebResources } from "../support/webResources";

const MPRIS = [
  "--session",
  "--dest",
  "org.mpris.MediaPlayer2.quorvel",
  "--object-path",
  "/org/mpris/MediaPlayer2",
];
const gdbus = (...args: string[]) => execFileSync("gdbus", ["call", ...MPRIS, ...args], { encoding: "utf8" });
const playbackStatus = () =>
  /'(\w+)'/.exec(
    gdbus(
      "--method",
      "org.freedesktop.DBus.Properties.Get",
      "org.mpris.MediaPlayer2.Player",
      "PlaybackStatus",
    ),
  )?.[1];

const paragraphs = (n: number) =>
  Array.from(
    { length: 4 },
    (_, i) => `<p>Chapter ${n} sentence ${i + 1} is read aloud here. It has a second part.</p>`,
  ).join("");

const watcherBinary = join(buildDir, "tests/status_watcher/qv_status_watcher");
const itemProperty = (item: string[], name: string) =>
  /<'?(.*?)'?>/.exec(
    execFileSync(
      "gdbus",
      [
        "call",
        "--session",
        "--dest",
        item[0]!,
        "--object-path",
        item[1]!,
        "--method",
        "org.freedesktop.DBus.Properties.Get",
        "org.kde.StatusNotifierItem",
        name,
      ],
      { encoding: "utf8" },
    ),
  )?.[1];

describe.skipIf(!existsSync(launcherBinary) || !existsSync(watcherBinary))(
  "the read-aloud panel in our binary",
  () => {
    let account: AccountService;
    let speech: SpeechService;
    let resources: WebResources;
    let watcher: ChildProcess | undefined;
    let watcherOut = "";
    let shell: LaunchedShell | undefined;
    const run = <T>(script: string) => shell!.session.execute<T>(script);
    const overlays = () =>
      run<string[]>(
        `return document.querySelector("vellis-view")?.renderer?.getContents().flatMap((c) => c.overlayer?.keys ?? []) ?? []`,
      );
    const progress = () =>
      run<string[]>(`return Object.keys(localStorage).filter((key) => key.startsWith("tts_progress_"))`);
    const bar = () =>
      run<string | null>(
        `return document.querySelector('[data-testid="read-aloud-bar"]')?.dataset.playing ?? null`,
      );

    beforeAll(async () => {
      const credentials = {
        appId: randomBytes(16).toString("hex").toUpperCase(),
        appKey: randomBytes(16).toString("hex").toUpperCase(),
      };
      watcher = spawn(watcherBinary, [], { stdio: ["ignore", "pipe", "inherit"] });
      watcher.stdout!.on("data", (chunk: Buffer) => (watcherOut += chunk.toString()));
      await poll(async () => (watcherOut.includes("ready") ? true : undefined), {
        what: "the tray stand-in",
      });
      account = await AccountService.start();
      account.script("/api/users/v2/voices", {
        envelope: {
          code: 0,
          data: [{ id: 1, name: "Ava", voiceEngine: "en-US-AvaNeural", lang: "en-US", voiceType: "PUBLIC" }],
        },
      });
      speech = await SpeechService.start({ credentials, book: new TokenBook(), tls: account.tls });
      resources = await buildWebResources({
        VITE_QV_TTS_OVERSEAS_TOKEN_URL: `${speech.origin}/sys-audio-gateway/token/get`,
        VITE_QV_TTS_APP_ID: credentials.appId,
        VITE_QV_TTS_APP_KEY: credentials.appKey,
      });
      shell = await launchServiceShell(account, undefined, {
        QV_TEST_SPEECH_ORIGIN: speech.origin,
        QV_TEST_SPEECH_ENDPOINTS: speech.wsUrl,
        QV_TEST_WEB_RESOURCES: resources.file,
        TZ: "UTC",
      });
    }, 300_000);
    afterAll(async () => {
      await shell?.stop();
      shell?.home.remove();
      await speech?.stop();
      await account?.stop();
      resources?.remove();
      watcher?.kill();
    });

    it("plays, pauses and resumes through MPRIS, and closes for good", async () => {
      const book = join(shell!.home.root, "Aloud.epub");
      writeFileSync(
        book,
        await buildEpub({
          title: "Aloud",
          chapters: [1, 2].map((n) => ({ id: `c${n}`, title: `Chapter ${n}`, body: paragraphs(n) })),
        }),
      );
      shell!.openLink(book);
      await poll(
        async () =>
          (await run<boolean>(`return !!document.querySelector('[data-testid="tts-start"]')`))
            ? true
            : undefined,
        {
          what: "the read-aloud start button",
          timeoutMs: 60_000,
        },
      );
      await poll(
        async () =>
          (await run<string | null>("return document.querySelector('vellis-view') ? 'open' : null"))
            ? true
            : undefined,
        {
          what: "the book's view",
        },
      );
      await run(`document.querySelector('[data-testid="tts-start"]').click()`);
      await poll(async () => (speech.log.requests.length > 0 ? true : undefined), {
        what: "the first batch",
        timeoutMs: 30_000,
      });
      expect(speech.log.tokens.length).toBeGreaterThan(0);
      expect(speech.log.requests[0]!.text).toContain("Chapter 1");
      await poll(async () => ((await bar()) === "true" ? true : undefined), { what: "the bar playing" });
      await poll(async () => ((await overlays()).includes("tts-highlight") ? true : undefined), {
        what: "the sentence highlighted",
      });
      await poll(async () => ((await progress()).length === 1 ? true : undefined), {
        what: "the read-aloud place kept",
      });
      // The tray item's label follows the spoken words.
      const item = await poll(async () => /item (\S+) (\S+)/.exec(watcherOut)?.slice(1), {
        what: "the tray item",
      });
      const labels = new Set<string>();
      await poll(
        async () => {
          const label = itemProperty(item, "XAyatanaLabel");
          if (label) labels.add(label);
          return labels.size >= 2 ? true : undefined;
        },
        { what: "the tray label moving" },
      );
      expect([...labels].join(" ")).toMatch(/Chapter|sentence|read|aloud|second part/);
      await poll(async () => (playbackStatus() === "Playing" ? true : undefined), { what: "MPRIS playing" });

      gdbus("--method", "org.mpris.MediaPlayer2.Player.PlayPause");
      await poll(async () => ((await bar()) === "false" ? true : undefined), { what: "the bar paused" });
      await poll(async () => (playbackStatus() === "Paused" ? true : undefined), { what: "MPRIS paused" });
      gdbus("--method", "org.mpris.MediaPlayer2.Player.PlayPause");
      await poll(async () => ((await bar()) === "true" ? true : undefined), {
        what: "the bar playing again",
      });
      expect(
        gdbus("--method", "org.freedesktop.DBus.Properties.Get", "org.mpris.MediaPlayer2.Player", "Metadata"),
      ).toContain("'Aloud'");

      // WebKitGTK's own player for the playing media element acts through the same handlers: one
      // PlayPause pauses once and stays paused.
      const webkit = await poll(
        async () =>
          /'(org\.mpris\.MediaPlayer2\.[^']*Sandboxed[^']*)'/.exec(
            execFileSync(
              "gdbus",
              [
                "call",
                "--session",
                "--dest",
                "org.freedesktop.DBus",
                "--object-path",
                "/org/freedesktop/DBus",
                "--method",
                "org.freedesktop.DBus.ListNames",
              ],
              { encoding: "utf8" },
            ),
          )?.[1],
        { what: "WebKitGTK's media player" },
      );
      execFileSync("gdbus", [
        "call",
        "--session",
        "--dest",
        webkit,
        "--object-path",
        "/org/mpris/MediaPlayer2",
        "--method",
        "org.mpris.MediaPlayer2.Player.PlayPause",
      ]);
      await poll(async () => ((await bar()) === "false" ? true : undefined), {
        what: "the bar paused by WebKitGTK's player",
      });
      await poll(async () => (playbackStatus() === "Paused" ? true : undefined), {
        what: "MPRIS paused again",
      });
      expect(await bar()).toBe("false");
      gdbus("--method", "org.mpris.MediaPlayer2.Player.PlayPause");
      await poll(async () => ((await bar()) === "true" ? true : undefined), {
        what: "the bar playing once more",
      });

      await run(`document.querySelector('[data-testid="tts-close"]').click()`);
      await poll(async () => ((await bar()) === null ? true : undefined), { what: "the bar closed" });
      expect(await progress()).toEqual([]);
      await poll(async () => (itemProperty(item, "Status") === "Passive" ? true : undefined), {
        what: "the tray item passive",
      });
      await poll(async () => (playbackStatus() !== "Playing" ? true : undefined), {
        what: "MPRIS no longer playing",
      });
    });

    it("ends the session with the service error after three failed processings of a batch", async () => {
      speech.setFaults({ businessErrorAt: 0, times: 3 });
      const before = speech.log.requests.length;
      await run(`document.querySelector('[data-testid="tts-start"]').click()`);
      await poll(
        async () =>
          (await run<string>("return document.body.innerText")).includes(
            "Service error, please try again later",
          )
            ? true
            : undefined,
        { what: "the service error message", timeoutMs: 60_000 },
      );
      expect(speech.log.requests.length - before).toBe(3);
      await poll(async () => ((await bar()) === null ? true : undefined), { what: "the session ended" });
    });
  },
);
