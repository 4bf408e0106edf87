// The read-aloud voice picker in our binary: the service launcher signed in to the account
// stand-in (its voice calls mounted from `tests/support/voiceService.ts`), the speech stand-in,
// and the application built with the speech settings. An English book is read aloud; the picker
// opens from the bar with the English voices first; a favourite made there is still one after
// the page reloads; choosing another voice while reading plays that voice's preview, then the
// reading restarts and the speech stand-in hears the new voice; a voice chosen while the reading is
// paused gives its hint (its demo fetched again); a system voice chosen among the cloud voices
// reads on without the speech stand-in, also after a reload, and a cloud voice chosen then brings
// the reading back to the stand-in. The cloned voices' tab shows the
// count against the limit and deletes a voice at the service; an entitled account sees the
// expressive switch, disabled for an English book, and on a Chinese novel its change restarts the
// reading with expressive batches, while the (English) system voices are refused there. On "My Voices" (reached from the picker) files that are too
// large or of another kind are refused, recording fails (no recording format here), closing the
// dialog mid-upload cancels the upload, and a
// WAV is uploaded, cloned (generating, then two renditions), saved, and heads the picker's clones.
// A selected passage's correction report reaches the service with its types and texts.
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { buildEpub, chineseDialogueNovel } from "../support/epub";
import { createFileService, fileServiceMount, type FileService } from "../support/fileService";
import { poll } from "../support/processes";
import { GUEST_SIGNING_KEY, launcherBinary, signIn, type LaunchedShell } from "../support/serviceShell";
import type { SpeechService } from "../support/speechService";
import { launchReadAloudShell, type ReadAloudShell } from "../support/speechShell";
import { createVoiceService, PREVIEW_PATH } from "../support/voiceService";
import { tonePcm, wavHeader } from "../support/speechService";

// Long enough that reading does not reach the end (and close the bar) while the road goes on.
const paragraphs = Array.from(
  { length: 120 },
  (_, i) => `<p>Line ${i + 1} of the picker book is read aloud here. It has a second part.</p>`,
).join("");

// Records, every 10 ms, the text under the sentence highlight whenever it changes.
const HIGHLIGHTS = `
  window.__qvHighlights = [];
  setInterval(() => {
    for (const content of document.querySelector("vellis-view")?.renderer?.getContents() ?? []) {
      const overlayer = content.overlayer;
      const rect = overlayer?.element.querySelector('g[fill="rgba(107,121,251,0.2)"] rect');
      if (!rect) continue;
      const x = Number(rect.getAttribute("x")) + Number(rect.getAttribute("width")) / 2;
      const y = Number(rect.getAttribute("y")) + Number(rect.getAttribute("height")) / 2;
      const text = overlayer.hitTest({ x, y })[1]?.toString().trim();
      const seen = window.__qvHighlights;
      if (text && seen[seen.length - 1] !== text) seen.push(text);
    }
  }, 10);
`;

describe.skipIf(!existsSync(launcherBinary))("the voice picker in our binary", () => {
  let account: AccountService;
  let speech: SpeechService;
  let speechShell: ReadAloudShell | undefined;
  let shell: LaunchedShell | undefined;
  let voices: ReturnType<typeof createVoiceService>;
  let files: FileService;
  const run = <T>(script: string) => shell!.session.execute<T>(script);
  const until = <T>(what: string, check: () => Promise<T | undefined | null | false>, timeoutMs = 30_000) =>
    poll(async () => (await check()) || undefined, { what, timeoutMs });
  const click = (selector: string) =>
    run<boolean>(`const e = document.querySelector(${JSON.stringify(selector)}); e?.click(); return !!e;`);
  const rows = () =>
    run<string[]>(
      `return [...document.querySelectorAll('[data-testid="voice-row"]')].map((row) => row.dataset.voice)`,
    );
  const bar = () =>
    run<string | null>(
      `return document.querySelector('[data-testid="read-aloud-bar"]')?.dataset.playing ?? null`,
    );
  // The old page's bar must not pass for the new one's: the new page lacks the old one's mark.
  const reload = async () => {
    await run(`window.__beforeReload = true; location.reload()`);
    await until("the page reloaded", async () => !(await run<boolean>(`return !!window.__beforeReload`)));
  };
  const openTab = async (tab: string) => {
    await until(`the ${tab} tab`, () => click(`[data-testid="voice-tab-${tab}"]`));
    await until(`the ${tab} tab shown`, () =>
      run<boolean>(`return document.querySelector('[data-testid="voice-picker"]')?.dataset.tab === "${tab}"`),
    );
  };
  const openPicker = async () => {
    if (!(await run<boolean>(`return !!document.querySelector('[data-testid="voice-picker"]')`)))
      await until("the voice button", () => click('[data-testid="tts-voice"]'));
    await until("the picker", () =>
      run<boolean>(`return !!document.querySelector('[data-testid="voice-picker"]')`),
    );
  };

  beforeAll(async () => {
    account = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    const preview = (name: string) => account.url(`${PREVIEW_PATH}${name}.wav`);
    voices = createVoiceService(
      [
        { id: 1, name: "Xiaoxiao", voiceEngine: "zh-CN-XiaoxiaoNeural", lang: "zh-CN", voiceType: "PUBLIC" },
        {
          id: 2,
          name: "Ava",
          voiceEngine: "en-US-AvaNeural",
          lang: "en-US",
          voiceType: "PUBLIC",
          gender: "female",
        },
        {
          id: 3,
          name: "<b>Guy</b>",
          voiceEngine: "en-US-GuyNeural",
          lang: "en-US",
          voiceType: "PUBLIC",
          gender: "male",
          demoAudio: preview("guy"),
        },
        { id: 4, name: "Denise", voiceEngine: "fr-FR-DeniseNeural", lang: "fr-FR", voiceType: "PUBLIC" },
      ],
      {
        clones: [
          { voiceId: 11, ttsId: "clone-tts-11", title: "My clone", lang: "en-US", status: 1 },
          { voiceId: 12, ttsId: "clone-tts-12", title: "Failed clone", lang: "en-US", status: 3 },
        ],
        entitlements: [{ entitlementCode: "MULTI_EMOTION_TTS", valid: true }],
        origin: () => new URL(account.url("/")).origin,
        correctionTypes: [
          { code: "pron", name: "Pronunciation" },
          { code: "other", name: "Other" },
        ],
      },
    );
    account.mount(voices.handle);
    files = createFileService();
    account.mount(fileServiceMount(files));
    const launched = await launchReadAloudShell(account);
    ({ speech, shell } = launched);
    speechShell = launched;
    await signIn(shell, account);
  }, 300_000);
  afterAll(async () => {
    await speechShell?.stop();
    await account?.stop();
  });

  it("opens with the book's language, keeps a favourite over a reload, previews then restarts", async () => {
    const book = join(shell!.home.root, "Picker.epub");
    writeFileSync(
      book,
      await buildEpub({
        title: "Picker",
        language: "en",
        chapters: [{ id: "c1", title: "One", body: paragraphs }],
      }),
    );
    shell!.openLink(book);
    await until("the read-aloud start button", () => click('[data-testid="tts-start"]'), 90_000);
    await until("the bar playing", async () => (await bar()) === "true");
    await until("the first batch", async () => speech.log.requests.length > 0);
    expect(speech.log.requests[0]!.voiceId).toBe("en-US-AvaNeural");
    // Reloaded at once, before any move of the reading position is saved: the panel left open
    // comes back by itself, paused, and plays again from its button.
    await reload();
    await until("the bar reopened paused", async () => (await bar()) === "false", 120_000);
    await until("the play button", () => click('[data-testid="tts-play"]'));
    await until("the bar playing again", async () => (await bar()) === "true");

    // The picker opens on the cloud voices of the book's language; the name shows as text.
    await openPicker();
    await until("the English rows", async () => (await rows()).join() === "cloud:2,cloud:3");
    expect(
      await run<string>(`return document.querySelector('[data-testid="voice-lang"]')?.dataset.value ?? ""`),
    ).toBe("en-US");
    expect(
      await run<string[]>(
        `return [...document.querySelectorAll('[data-voice="cloud:3"] .voice-name')].map((e) => e.textContent + "|" + e.children.length)`,
      ),
    ).toEqual(["<b>Guy</b>|0"]);
    expect(
      await run<boolean>(`return !!document.querySelector('[data-voice="cloud:2"][aria-selected="true"]')`),
    ).toBe(true);

    // A favourite made in the picker is kept by the account and shown after a reload.
    await until("the favourite button", () => click('[data-voice="cloud:3"] [data-testid="voice-favorite"]'));
    await until("the favourite at the service", async () => voices.favorites.some((e) => e.voiceId === "3"));
    expect(voices.favorites).toEqual([{ voiceId: "3", voiceType: "PUBLIC", addedAt: expect.any(Number) }]);
    // Choosing it while reading: its preview plays over https, then the reading restarts with it.
    // (On a loaded machine the speech stand-in can be slow enough for the reading to stop waiting
    // for a sentence; it is played again from its button.)
    await until("the bar playing before choosing", async () => {
      if ((await bar()) === "true") return true;
      await click('[data-testid="tts-play"]');
      return false;
    });
    const before = speech.log.requests.length;
    const chosenAt = Date.now();
    await until("the favourite row", () => click('[data-voice="cloud:3"]'));
    const previewed = await until("the preview fetched", async () =>
      voices.previews.find((p) => p.at >= chosenAt && p.path.endsWith("guy.wav")),
    );
    const restarted = await until(
      "the reading restarted with the chosen voice",
      async () => speech.log.requests.slice(before).find((r) => r.voiceId === "en-US-GuyNeural"),
      60_000,
    );
    expect(restarted.at).toBeGreaterThanOrEqual(previewed.at);
    await until("the bar playing with the new voice", async () => (await bar()) === "true");
    await until("the recent voice at the service", async () => voices.recent.some((e) => e.voiceId === "3"));

    // The favourite outlives the page.
    await reload();
    // The panel was left open: the reopened book shows it again by itself, paused.
    await until("the bar reopened paused", async () => (await bar()) === "false", 120_000);
    await openPicker();
    await openTab("favorite");
    await until("the favourite listed", async () => (await rows()).join() === "cloud:3");
    expect(
      await run<string | null>(
        `return document.querySelector('[data-voice="cloud:3"] [data-testid="voice-favorite"]')?.getAttribute("aria-pressed")`,
      ),
    ).toBe("true");

    // Paused, a chosen voice gives its hint: the favourite's demo is fetched once more.
    await openTab("plaza");
    await until("the English rows again", async () => (await rows()).join() === "cloud:2,cloud:3");
    const selected = (key: string) =>
      run<boolean>(`return !!document.querySelector('[data-voice="${key}"][aria-selected="true"]')`);
    await until("the other voice chosen", () => click('[data-voice="cloud:2"]'));
    await until("the other voice selected", () => selected("cloud:2"));
    const hintAt = Date.now();
    await until("the favourite chosen again", () => click('[data-voice="cloud:3"]'));
    await until("the favourite's hint fetched", async () =>
      voices.previews.find((p) => p.at >= hintAt && p.path.endsWith("guy.wav")),
    );
    expect(await bar()).toBe("false");

    // A system voice chosen among the cloud voices reads on without the speech service.
    await openTab("offline");
    const system = await until("a system voice of the book's language", async () =>
      (await rows()).find((row) => row.startsWith("system:")),
    );
    await until("the system voice chosen", () => click(`[data-voice=${JSON.stringify(system)}]`));
    await until("the system voice selected", () => selected(system));
    await run(HIGHLIGHTS);
    const streamed = speech.log.requests.length;
    await until("the play button for the system voice", () => click('[data-testid="tts-play"]'));
    const read = await until("sentences read with the system voice", async () => {
      const seen = await run<string[]>("return window.__qvHighlights");
      return new Set(seen).size >= 3 ? seen : undefined;
    });
    expect(read.every((text) => text.includes("of the picker book") || text.includes("second part"))).toBe(
      true,
    );
    expect(speech.log.requests.length).toBe(streamed);

    // The system voice stays the book's voice over a reload: the panel reopened reads with it.
    await reload();
    await until("the bar reopened paused", async () => (await bar()) === "false", 120_000);
    await run(HIGHLIGHTS);
    const reloaded = speech.log.requests.length;
    await until("the play button after the reload", () => click('[data-testid="tts-play"]'));
    await until(
      "sentences read with the system voice after the reload",
      async () => new Set(await run<string[]>("return window.__qvHighlights")).size >= 3,
    );
    expect(speech.log.requests.length).toBe(reloaded);

    // A cloud voice chosen while the system voice reads brings the reading back to the service.
    await openPicker();
    await openTab("plaza");
    await until("the cloud voice chosen again", () => click('[data-voice="cloud:2"]'));
    await until(
      "the reading streamed with the cloud voice",
      async () => speech.log.requests.slice(streamed).find((r) => r.voiceId === "en-US-AvaNeural"),
      60_000,
    );
    await until("the bar playing with the cloud voice", async () => (await bar()) === "true");
    // Left paused, as the roads after this one find it.
    await until("the pause button", () => click('[data-testid="tts-play"]'));
    await until("the bar paused", async () => (await bar()) === "false");
  });

  const settingsSwitch = () =>
    run<string | null>(
      `const s = document.querySelector('[data-testid="tts-emotion"] [role="switch"]');
       return s ? (s.disabled ? "disabled" : s.getAttribute("aria-checked")) : null;`,
    );
  const openSettings = () =>
    until("the settings pop-over", async () => {
      if (await run<boolean>(`return !!document.querySelector('[data-testid="tts-settings"]')`)) return true;
      await click('[aria-label="Read Aloud Settings"]');
      return false;
    });

  it("counts and deletes cloned voices; the expressive switch follows the entitlement and the book", async () => {
    await openPicker();
    const cloneTab = () =>
      run<string>(`return document.querySelector('[data-testid="voice-tab-clone"]')?.textContent ?? ""`);
    await until("the clone count", async () => (await cloneTab()) === "My Voices 2/3");
    await openTab("clone");
    // Only the ready clone is offered.
    await until("the ready clone", async () => (await rows()).join() === "clone:11");
    await until("its delete button", () => click('[data-voice="clone:11"] [data-testid="voice-delete"]'));
    await until("the confirmation", async () => {
      const buttons = await run<string[]>(
        `const all = [...document.querySelectorAll(".quorvel-modal-confirm-btns button")];
         all.find((b) => b.textContent.trim() === "Confirm")?.click();
         return all.map((b) => b.textContent.trim());`,
      );
      return buttons.includes("Confirm");
    });
    await until("the deletion at the service", async () => voices.deletedClones.length > 0);
    expect(voices.deletedClones).toEqual([11]);
    await until("the count after it", async () => (await cloneTab()) === "My Voices 1/3");
    expect(await rows()).toEqual([]);

    // Entitled: the switch is shown; an English book does not qualify.
    await openSettings();
    await until("the expressive switch", async () => (await settingsSwitch()) === "disabled");

    const novel = join(shell!.home.root, "Novel.epub");
    writeFileSync(novel, await chineseDialogueNovel());
    shell!.openLink(novel);
    const before = speech.log.requests.length;
    let pressed = 0;
    await until(
      "the novel read aloud",
      async () => {
        if (speech.log.requests.slice(before).some((r) => r.voiceId === "zh-CN-XiaoxiaoNeural")) return true;
        if (Date.now() - pressed > 2_000 && (await click('[data-testid="tts-start"]'))) pressed = Date.now();
        return false;
      },
      120_000,
    );
    expect(speech.log.requests.slice(before).every((r) => r.enableEmotion === 0)).toBe(true);
    await until("the bar playing", async () => (await bar()) === "true");
    await openSettings();
    await until("the switch offered for the novel", async () => (await settingsSwitch()) === "false");
    const switchedAt = speech.log.requests.length;
    await until("the switch on", async () => {
      if ((await settingsSwitch()) === "true") return true;
      await click('[data-testid="tts-emotion"] [role="switch"]');
      return false;
    });
    await until(
      "an expressive batch",
      async () => speech.log.requests.slice(switchedAt).some((r) => r.enableEmotion === 1),
      60_000,
    );

    // The system voices (English only) are refused for the Chinese novel.
    await openPicker();
    await openTab("offline");
    const system = await until("a system voice", async () =>
      (await rows()).find((row) => row.startsWith("system:")),
    );
    await until("the system voice chosen", () => click(`[data-voice=${JSON.stringify(system)}]`));
    await until("the language refusal", async () =>
      (
        await run<string>(
          `return [...document.querySelectorAll(".quorvel-message-notice")].map((n) => n.textContent).join("|")`,
        )
      ).includes("This voice does not support the book's language"),
    );
    expect(
      await run<boolean>(
        `return !!document.querySelector('[data-voice=${JSON.stringify(system)}][aria-selected="true"]')`,
      ),
    ).toBe(false);
  });

  it("refuses large and foreign files, cancels a closed upload, clones and saves a voice", async () => {
    const dir = shell!.home.root;
    const wav = (name: string, bytes: number) => {
      const pcm = Buffer.concat([tonePcm(2), Buffer.alloc(Math.max(0, bytes - 44 - tonePcm(2).length))]);
      writeFileSync(join(dir, name), Buffer.concat([wavHeader(pcm.length), pcm]));
      return join(dir, name);
    };
    const big = wav("big.wav", 25_000_000);
    const good = wav("sample.wav", 2_000_000);
    // Another file for the upload after the cancelled one (the same one would resume it).
    const other = wav("sample2.wav", 2_000_001);
    writeFileSync(join(dir, "sample.ogg"), "OggS");
    const step = () =>
      run<string | null>(
        `return document.querySelector('[data-testid="clone-dialog"]')?.dataset.step ?? null`,
      );
    const notices = () =>
      run<string>(
        `return [...document.querySelectorAll(".quorvel-message-notice")].map((n) => n.textContent).join("|")`,
      );
    const choose = async (path: string) =>
      shell!.session.sendKeys(await shell!.session.find('[data-testid="clone-file"]'), path);
    const openDialog = async () => {
      await until("the dialog", async () => {
        if ((await step()) === "selection") return true;
        await click('[data-testid="voices-page"] [data-testid="voice-create"]');
        return false;
      });
    };

    // The picker's create button leads to the page (one clone of three is left).
    await openPicker();
    await openTab("clone");
    await until("the create button", () =>
      click('[data-testid="voice-picker"] [data-testid="voice-create"]'),
    );
    await until("the voices page", () =>
      run<boolean>(`return !!document.querySelector('[data-testid="voices-page"]')`),
    );
    await openDialog();

    await choose(big);
    await until("the size refusal", async () => (await notices()).includes("under 20MB"));
    await choose(join(dir, "sample.ogg"));
    await until("the format refusal", async () =>
      (await notices()).includes(
        "Unsupported format. Please upload files in mp3, m4a, wav, flac, mp4, mov, mkv",
      ),
    );
    expect(await step()).toBe("selection");
    expect(files.count("init")).toBe(0);
    // This WebKitGTK supports no recording format: recording ends in its failure, on the first step.
    await until("the record button", () => click('[data-testid="clone-record"]'));
    await until("the recording refused", async () =>
      (await notices()).includes("Recording failed, please try again."),
    );
    expect(await step()).toBe("selection");

    // Closed while a chunk is held: the upload ends without a commit.
    files.fault("chunk", { kind: "hold" });
    await choose(good);
    await until("the upload held", async () => files.heldCount("chunk") > 0);
    expect(await step()).toBe("upload");
    await until("the dialog closed", async () => {
      await click(".quorvel-modal-close");
      return (await step()) === null;
    });
    files.releaseAll();

    await openDialog();
    await choose(other);
    await until("the upload confirmed", async () => (await step()) === "confirm", 60_000).catch(
      async (error: unknown) => {
        const seen = `${await step()} | ${await notices()} | ${files.log.map((e) => e.step).join(",")}`;
        throw new Error(`${String(error)}: ${seen}`);
      },
    );
    expect(files.count("commit")).toBe(1);
    await until("cloning", async () => {
      if ((await step()) === "cloning" || (await step()) === "success") return true;
      await click('[data-testid="clone-confirm"]');
      return false;
    });
    // Generating at the first ask; the renditions 10 s later.
    await until("the renditions", async () => (await step()) === "success", 40_000);
    expect(voices.cloneTasks).toEqual([{ fileId: expect.any(String), voiceId: "cloned-1", asked: 2 }]);
    expect(
      await run<string>(`return document.querySelector('[data-testid="clone-name"]')?.value ?? ""`),
    ).toBe("Cloned");
    await until("saved", async () => {
      if (voices.savedClones.length) return true;
      await click('[data-testid="clone-save"]');
      return false;
    });
    expect(voices.savedClones).toEqual([
      {
        voiceId: "cloned-1",
        title: "Cloned",
        portrait: expect.stringMatching(/^https:\/\/.*\/1\.png$/),
        demoVoiceAudio: expect.stringContaining(`${PREVIEW_PATH}cloned-1-1.wav`),
      },
    ]);
    await until(
      "the dialog gone and the voice listed first",
      async () =>
        (await step()) === null &&
        (await run<string | null>(
          `return document.querySelector('[data-testid="clone-voice"]')?.dataset.voice ?? null`,
        )) === "cloned-1",
    );

    // Back in the book, the new voice heads the picker's clones.
    await run(`history.back()`);
    let again = 0;
    await until(
      "the bar in the book again",
      async () => {
        if (await run<boolean>(`return !!document.querySelector('[data-testid="read-aloud-bar"]')`))
          return true;
        if (Date.now() - again > 2_000 && (await click('[data-testid="tts-start"]'))) again = Date.now();
        return false;
      },
      120_000,
    );
    await openPicker();
    await openTab("clone");
    await until("the new clone first", async () => (await rows())[0] === "clone:cloned-1");

    // Chosen while the novel is read, the new voice's demo plays, then the reading restarts with
    // it: its batches go to the clone library under its engine id, in the book's language.
    await until("the bar playing before the clone", async () => {
      if ((await bar()) === "true") return true;
      await click('[data-testid="tts-play"]');
      return false;
    });
    const cloneAt = Date.now();
    const beforeClone = speech.log.requests.length;
    await until("the new clone chosen", () => click('[data-voice="clone:cloned-1"]'));
    await until("the clone's demo fetched", async () =>
      voices.previews.find((p) => p.at >= cloneAt && p.path.includes("cloned-1")),
    );
    const cloned = await until(
      "a batch with the clone",
      async () => speech.log.requests.slice(beforeClone).find((r) => r.voiceId === "tts-cloned-1"),
      60_000,
    );
    expect(cloned.voiceLib).toBe("palvex");
    expect(String(cloned.lan)).toMatch(/^zh/);
  });

  it("sends a correction report for a selected passage", async () => {
    await until("the bar closed", async () => {
      if (!(await run<boolean>(`return !!document.querySelector('[data-testid="read-aloud-bar"]')`)))
        return true;
      await click('[data-testid="tts-close"]');
      return false;
    });
    const points = await until(
      "a paragraph on the page",
      () =>
        run<{ start: { x: number; y: number }; end: { x: number; y: number }; id: string } | null>(
          `const view = document.querySelector("vellis-view");
           for (const content of view?.renderer?.getContents() ?? []) {
             const frame = content.doc.defaultView?.frameElement;
             const box = frame?.getBoundingClientRect();
             for (const p of content.doc.querySelectorAll("p[id]")) {
               const range = content.doc.createRange();
               range.selectNodeContents(p);
               const rects = [...range.getClientRects()].filter((r) => r.width > 0);
               const first = rects[0], last = rects[rects.length - 1];
               if (!box || !first || first.left + box.left < 0 || last.right + box.left > innerWidth) continue;
               if (first.top + box.top < 80 || last.bottom + box.top > innerHeight - 80) continue;
               return {
                 id: p.id,
                 start: { x: box.left + first.left + 1, y: box.top + first.top + first.height / 2 },
                 end: { x: box.left + last.right - 1, y: box.top + last.top + last.height / 2 },
               };
             }
           }
           return null;`,
        ),
      60_000,
    );
    await shell!.session.drag(points.start, points.end);
    await until(
      "the report item",
      () => click('[data-testid="selection-popup"] [data-item="audioIssue"]'),
      15_000,
    );
    // One box at a time, each once its group has drawn the one before.
    for (const at of [0, 1])
      await until(`issue type ${at + 1} chosen`, () =>
        shell!.session.execute<boolean>(
          `const boxes = [...document.querySelectorAll('[data-testid="tts-correction"] input[type="checkbox"]')];
           const box = boxes[arguments[0]];
           if (box && !box.checked) box.click();
           return boxes.length === 2 && !!box?.checked;`,
          at,
        ),
      );
    const detail = await until("the description field", () =>
      run<boolean>(`return !!document.querySelector('[data-testid="tts-correction-detail"]')`),
    );
    expect(detail).toBe(true);
    await shell!.session.sendKeys(
      await shell!.session.find('[data-testid="tts-correction-detail"]'),
      "The name is misread",
    );
    await until("the report sent", async () => {
      if (voices.corrections.length) return true;
      await click('[data-testid="tts-correction-ok"]');
      return false;
    });
    expect(voices.corrections).toEqual([
      {
        error: "Pronunciation，Other",
        errorDetail: "The name is misread",
        text: expect.stringContaining("你好，第"),
        relevantText: expect.stringContaining("他点点头。"),
        audioModel: expect.any(String),
        bookId: expect.any(String),
      },
    ]);
  });
});
