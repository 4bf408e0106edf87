// The read-aloud road in our binary: the service launcher as a guest, the account stand-in
// answering the voice list, the speech stand-in, and the application built with the speech
// settings. A test EPUB opens; the bar's play button starts the session: the stand-in gets its
// token and the first batch, the bar shows playing; the shell's media player (MPRIS, through
// gdbus on the test's session bus) and WebKitGTK's own player pause and resume it; a stand-in
// tray host takes the subtitle's item, whose label follows the words; closing hides the bar,
// forgets the place and leaves the item passive. A second book is read over a page end into its
// next section, with sentence moves, a rate change and a turn away and back, then scrolled, the
// view following, a rate change reaching the playing sound and the auto-skipped pieces
// highlighted with their sentence. Three failed processings end the session with the service error.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { buildEpub } from "../support/epub";
import { poll } from "../support/processes";
import { launcherBinary, type LaunchedShell } from "../support/serviceShell";
import { buildDir } from "../support/shell";
import type { SpeechService } from "../support/speechService";
import { launchReadAloudShell, type ReadAloudShell } from "../support/speechShell";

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
    let speechShell: ReadAloudShell | undefined;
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

    // The old page's bar must not pass for the new one's: the new page lacks the old one's mark.
    const reload = async () => {
      await run(`window.__beforeReload = true; location.reload()`);
      await poll(async () => ((await run<boolean>(`return !!window.__beforeReload`)) ? undefined : true), {
        what: "the page reloaded",
      });
    };
    // The stored book configurations' `ttsClosed` and `ttsLocation`, read from the page's database.
    const storedConfigs = () =>
      run<{ ttsClosed?: boolean; ttsLocation?: unknown }[]>(`return new Promise((resolve, reject) => {
        const open = indexedDB.open("AppFileSystem");
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const db = open.result;
          const all = db.transaction("settings", "readonly").objectStore("settings").getAll();
          all.onsuccess = () => {
            db.close();
            resolve(all.result.filter((r) => String(r.id).startsWith("config:")).map((r) => r.value ?? {}));
          };
          all.onerror = () => reject(all.error);
        };
      })`);
    const storedClosed = async () => (await storedConfigs()).map((config) => config.ttsClosed);
    // The book's view has shown its first page and the start button is there.
    const viewShown = () =>
      poll(
        async () =>
          (await run<boolean>(
            `return !!document.querySelector("vellis-view")?.lastLocation && !!document.querySelector('[data-testid="tts-start"]')`,
          )) || undefined,
        { what: "the book shown again", timeoutMs: 60_000 },
      );

    beforeAll(async () => {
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
      const launched = await launchReadAloudShell(account);
      ({ speech, shell } = launched);
      speechShell = launched;
    }, 300_000);
    afterAll(async () => {
      await speechShell?.stop();
      await account?.stop();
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

      // A reload reopens the book: the closed panel stays closed; one left open comes back paused.
      await poll(async () => ((await storedClosed()).includes(true) ? true : undefined), {
        what: "the panel's closing stored",
      });
      expect((await storedConfigs()).map((config) => config.ttsLocation ?? null)).toEqual([null]);
      await reload();
      await viewShown();
      expect(await bar()).toBeNull();
      await run(`document.querySelector('[data-testid="tts-start"]').click()`);
      await poll(async () => ((await bar()) === "true" ? true : undefined), { what: "the bar playing anew" });
      for (let round = 1; round <= 2; round++) {
        // At once: the reload may come before the book's configuration is written.
        await reload();
        await poll(async () => ((await bar()) === "false" ? true : undefined), {
          what: `the bar reopened paused (reload ${round})`,
          timeoutMs: 60_000,
        });
        expect(playbackStatus()).not.toBe("Playing");
        await run(`document.querySelector('[data-testid="tts-play"]').click()`);
        await poll(async () => ((await bar()) === "true" ? true : undefined), {
          what: `the reopened bar playing (reload ${round})`,
        });
      }
      await run(`document.querySelector('[data-testid="tts-close"]').click()`);
      await poll(async () => ((await bar()) === null ? true : undefined), { what: "the bar closed again" });
    });

    it("follows the reading over the page end into the next section, with moves, rate and browsing away", async () => {
      // Big type so that a page holds few words; the long sentence cannot fit on one page.
      const big = (text: string) => `<div style="font-size: 56px; line-height: 1.3">${text}</div>`;
      const opening = Array.from({ length: 10 }, (_, i) => `Opening line ${i + 1} is short and plain.`);
      const long = `The long line ${Array.from({ length: 150 }, (_, i) => `word${i}`).join(" ")} ends.`;
      const closing = ["Closing line one (see figure 3) is here [12].", "Closing line two ends it."];
      const book = join(shell!.home.root, "Road.epub");
      writeFileSync(
        book,
        await buildEpub({
          title: "Road",
          chapters: [
            { id: "r1", title: "First", body: [...opening, long].map(big).join("") },
            { id: "r2", title: "Second", body: closing.map(big).join("") },
          ],
        }),
      );
      shell!.openLink(book);
      await poll(
        async () =>
          (await run<boolean>(
            `const view = document.querySelector("vellis-view"); return view?.book?.metadata?.title === "Road" && !!view.lastLocation && !!document.querySelector('[data-testid="tts-start"]')`,
          ))
            ? true
            : undefined,
        { what: "the second book open", timeoutMs: 60_000 },
      );
      // Records every sentence highlight as drawn (its text, section and the view's scroll offset
      // then), the word overlays, the view's relocations and the rate of every sound played.
      await run(`
        const road = (window.__qvRoad = { drawn: [], relocations: [], rates: [], words: 0 });
        const play = HTMLMediaElement.prototype.play;
        HTMLMediaElement.prototype.play = function () {
          road.rates.push(this.playbackRate);
          window.__qvRoadSound = this;
          this.__qvDrawn = road.drawn.length;
          return play.call(this);
        };
        setInterval(() => {
          const view = document.querySelector("vellis-view");
          if (!view?.renderer) return;
          if (!view.__qvRoad) {
            view.__qvRoad = true;
            view.addEventListener("relocate", (e) => {
              // Whether the start of the sentence highlighted last is still on the page.
              const shown = e.detail.range;
              const first = window.__qvRoadPiece;
              let startShown = false;
              try {
                startShown = !!first && shown.comparePoint(first.startContainer, first.startOffset) === 0;
              } catch {}
              road.relocations.push({
                section: e.detail.section?.current,
                start: view.renderer.start,
                drawn: road.drawn.length,
                startShown,
              });
            });
          }
          for (const content of view.renderer.getContents()) {
            const overlayer = content.overlayer;
            if (!overlayer || overlayer.__qvRoad) continue;
            overlayer.__qvRoad = true;
            const add = overlayer.add.bind(overlayer);
            overlayer.add = (key, range, ...rest) => {
              if (key === "tts-highlight") window.__qvRoadPiece = range;
              if (key === "tts-highlight")
                road.drawn.push({ text: String(range), section: content.index, start: view.renderer.start });
              else if (key.startsWith("tts-highlight-") && road.drawn.length) road.drawn[road.drawn.length - 1].text += String(range);
              else if (key === "wordHighlight") road.words++;
              return add(key, range, ...rest);
            };
          }
        }, 5);
      `);
      interface Drawn {
        text: string;
        section: number;
        start: number;
      }
      interface Road {
        drawn: Drawn[];
        relocations: { section: number; start: number; drawn: number; startShown: boolean }[];
        rates: number[];
        words: number;
      }
      const road = () => run<Road>("return window.__qvRoad");
      const last = async () => (await road()).drawn.at(-1);
      const start = () => run<number>(`return document.querySelector("vellis-view").renderer.start`);
      const click = (id: string) => run(`document.querySelector('[data-testid="${id}"]').click()`);
      const drawnIs = (text: string, what: string) =>
        poll(async () => ((await last())?.text.trim() === text ? true : undefined), { what });

      await click("tts-start");
      await poll(async () => ((await bar()) === "true" ? true : undefined), { what: "the bar playing" });
      await poll(async () => ((await road()).drawn.length ? true : undefined), {
        what: "a sentence highlighted",
      });
      await click("tts-play");
      await poll(async () => ((await bar()) === "false" ? true : undefined), { what: "the bar paused" });

      // The rate picker: ten steps up make 2.0, which the following sounds play at.
      // Each step is one press of "+" on the picker as shown; a press the loaded page has not drawn
      // yet is pressed again once the label holds.
      await click("tts-rate");
      await poll(
        async () => {
          const label = await run<string | null>(
            `const picker = document.querySelector('button[aria-label="+"]');
             const label = document.querySelector('[data-testid="tts-rate"]').textContent;
             if (picker && label !== "2.0x" && parseFloat(label) < 2) picker.click();
             return label;`,
          );
          return label === "2.0x" ? true : undefined;
        },
        { what: "the rate at 2.0", timeoutMs: 30_000, intervalMs: 300 },
      );

      // The parentheses and brackets rules, on for the next session.
      await run(`document.querySelector(".read-aloud-bar .anticon-setting").closest("button").click()`);
      for (const rule of ["parentheses", "brackets"]) {
        const at = `document.querySelector('[data-rule="${rule}"] [role="switch"]')`;
        await poll(async () => ((await run<boolean>(`return !!${at}`)) ? true : undefined), {
          what: `the ${rule} switch`,
        });
        await run(`${at}.click()`);
        await poll(
          async () =>
            (await run<string>(`return ${at}.getAttribute("aria-checked")`)) === "true" ? true : undefined,
          { what: `the ${rule} rule on` },
        );
      }

      // Next and previous sentence while paused move the highlight one sentence each way.
      const at = opening.indexOf((await last())!.text.trim());
      expect(at).toBeGreaterThanOrEqual(0);
      expect(at).toBeLessThan(8);
      await click("tts-next");
      const moved = Date.now();
      await drawnIs(opening[at + 1]!, "the next sentence highlighted");
      // Presses closer than the burst window count as one; the next press waits it out.
      await poll(async () => (Date.now() - moved > 400 ? true : undefined), {
        what: "the burst window over",
      });
      await click("tts-prev");
      await drawnIs(opening[at]!, "the previous sentence highlighted");

      // Turning away while the session is on: the back button offers the way back, and playing
      // on does not move the view.
      await run(`void document.querySelector("vellis-view").next()`);
      await poll(
        async () =>
          (await run<boolean>(`return !!document.querySelector('[data-testid="tts-back"]')`))
            ? true
            : undefined,
        {
          what: "the back button",
        },
      );
      const away = await start();
      expect(away).toBeGreaterThan(0);
      await click("tts-play");
      await drawnIs(opening[at + 1]!, "the following sentence played while browsing");
      expect(await start()).toBe(away);
      await click("tts-back");
      await poll(
        async () =>
          (await run<boolean>(`return !document.querySelector('[data-testid="tts-back"]')`))
            ? true
            : undefined,
        {
          what: "the back button gone",
        },
      );
      await poll(async () => ((await start()) < away ? true : undefined), {
        what: "the view back at the sentence",
      });

      // The long sentence runs over the page end: the page turns while it is read, then the
      // second section follows.
      await poll(async () => ((await last())?.section === 1 ? true : undefined), {
        what: "the second section read",
        timeoutMs: 90_000,
      });
      const result = await road();
      const longAt = result.drawn.findIndex((d) => d.text.startsWith("The long line"));
      expect(longAt).toBeGreaterThan(0);
      // A turn while it is read leaves its start on the page before.
      const during = result.relocations.filter((r) => r.drawn === longAt + 1 && r.section === 0);
      expect(during.filter((r) => !r.startShown)).toHaveLength(1);
      expect(result.drawn.at(-1)!.text.trim()).toBe(closing[0]);
      expect(result.words).toBeGreaterThan(10);
      expect(result.rates.at(-1)).toBe(2);
      await click("tts-close");
      await poll(async () => ((await bar()) === null ? true : undefined), { what: "the bar closed" });

      // Scrolled, the view follows the reading down the section and into the next one, which
      // the reading's own moves never take for browsing.
      await run(`
        const view = document.querySelector("vellis-view");
        view.renderer.setAttribute("flow", "scrolled");
        return view.goTo(0).then(() => true);
      `);
      await poll(
        async () =>
          (await run<boolean>(
            `const view = document.querySelector("vellis-view"); return view.renderer.scrolled && view.lastLocation?.section?.current === 0 && view.renderer.start === 0`,
          ))
            ? true
            : undefined,
        { what: "the first section scrolled to its top" },
      );
      await run(`Object.assign(window.__qvRoad, { drawn: [], relocations: [] })`);
      const sentBefore = speech.log.requests.length;
      await click("tts-start");
      // A rate change reaches the sound playing the long sentence at once.
      await poll(
        async () =>
          (await run<boolean>(`
            const drawn = window.__qvRoad.drawn;
            const sound = window.__qvRoadSound;
            return !!drawn.at(-1)?.text.startsWith("The long line") && sound?.__qvDrawn === drawn.length && !sound.paused;
          `))
            ? true
            : undefined,
        { what: "the long sentence playing, scrolled", timeoutMs: 60_000 },
      );
      await run(`window.__qvRoadLong = window.__qvRoadSound`);
      await click("tts-rate");
      await poll(
        async () =>
          (await run<boolean>(`return !!document.querySelector('button[aria-label="-"]')`))
            ? true
            : undefined,
        { what: "the rate picker" },
      );
      await run(`document.querySelector('button[aria-label="-"]').click()`);
      await poll(
        async () =>
          (await run<number>(`return window.__qvRoadLong.playbackRate`)) === 1.9 ? true : undefined,
        {
          what: "the playing sound at rate 1.9",
        },
      );
      await poll(async () => ((await last())?.section === 1 ? true : undefined), {
        what: "the second section read, scrolled",
        timeoutMs: 90_000,
      });
      const scrolled = await road();
      const followed = scrolled.relocations.filter((r) => r.section === 0 && r.start > 0);
      expect(followed.length).toBeGreaterThan(0);
      expect(scrolled.drawn.some((d) => d.text.startsWith("The long line"))).toBe(true);
      // The skipped pieces stay out of what the service gets and inside the highlight.
      const sentScrolled = speech.log.requests.slice(sentBefore).map((r) => r.text);
      expect(sentScrolled.join(" ")).toContain("Closing line one");
      expect(sentScrolled.join(" ")).not.toMatch(/see figure 3|\[12\]/);
      await poll(async () => ((await last())?.text.trim() === closing[0] ? true : undefined), {
        what: "the sentence with skipped pieces highlighted whole",
      });
      expect(await run<boolean>(`return !document.querySelector('[data-testid="tts-back"]')`)).toBe(true);
      await click("tts-close");
      await poll(async () => ((await bar()) === null ? true : undefined), { what: "the bar closed" });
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
