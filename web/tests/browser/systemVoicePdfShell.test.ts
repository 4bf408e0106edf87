// A PDF read aloud with the system voices in our binary: the application of the default build
// (no speech service, so no cloud voice), a guest beside the account, sync, file and page-parsing
// stand-ins. Pressing start uploads the guest's two-page PDF, its pages are parsed, and WebKitGTK's
// speech synthesis speaks the paragraphs in order; the paragraph spoken is highlighted on page 0,
// then on page 1 with the view following it there, until the book is finished; no paragraph's
// full stop is spoken twice. Without a sound server an utterance ends at once, so the sequence is
// judged, not the time. Held on its first utterance, the reading offers the back button once the
// user scrolls away from the paragraph read, back returns the view to it, and the reading goes on.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import {
  createFileService,
  fileServiceMount,
  startObjectStorage,
  type FileService,
  type ObjectStorage,
} from "../support/fileService";
import { PdfParseService } from "../support/pdfParseService";
import { numberedPdf } from "../support/pdfWriter";
import { poll } from "../support/processes";
import { GUEST_SIGNING_KEY, launchServiceShell, type LaunchedShell } from "../support/serviceShell";
import { createSyncService } from "../support/syncService";
import { buildWebResources, type WebResources } from "../support/webResources";

const EN = JSON.parse(readFileSync(join(__dirname, "../../locales/en.json"), "utf8")) as Record<
  string,
  string
>;

const PARAGRAPHS = (page: number) => [
  `Voice page ${page + 1}`,
  `The system voice reads page ${page + 1} first.`,
  `A second paragraph closes page ${page + 1}.`,
];

const layout = (page: number) => ({
  page_idx: page,
  page_size: [612, 792],
  para_blocks: PARAGRAPHS(page).map((markdown, i) => ({
    type: i === 0 ? "title" : "text",
    markdown,
    bbox: [72, 60 + 60 * i, 540, 80 + 60 * i],
  })),
  preproc_blocks: [],
});

// Records every utterance spoken, and, every 10 ms, the page and block of the highlighted
// paragraph with the page the view shows whenever they change.
const RECORDER = `
  const road = (window.__qvRoad = { spoken: [], highlights: [] });
  const speak = SpeechSynthesis.prototype.speak;
  SpeechSynthesis.prototype.speak = function (utterance) {
    road.spoken.push(utterance.text);
    return speak.call(this, utterance);
  };
  setInterval(() => {
    const renderer = document.querySelector("vellis-view")?.renderer;
    for (const content of renderer?.getContents() ?? []) {
      const box = content.doc.querySelector(".pdfParagraphBoxActive");
      if (!box) continue;
      const seen = { page: content.index, block: box.dataset.blockIndex, shown: renderer.index };
      const last = road.highlights[road.highlights.length - 1];
      if (!last || last.page !== seen.page || last.block !== seen.block || last.shown !== seen.shown)
        road.highlights.push(seen);
    }
  }, 10);
`;

describe("a PDF read with the system voices in our binary", () => {
  let account: AccountService;
  let files: FileService;
  let storage: ObjectStorage | undefined;
  let resources: WebResources | undefined;
  let shell: LaunchedShell | undefined;
  const run = <T>(script: string) => shell!.session.execute<T>(script);

  beforeAll(async () => {
    account = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    account.mount(createSyncService().handle);
    files = createFileService({ storageOrigin: () => storage!.origin });
    storage = await startObjectStorage(files, account.tls);
    account.mount(fileServiceMount(files));
    const parse = new PdfParseService(() => true);
    parse.layout = layout;
    account.mount(parse.mount());
    // The default build's settings: no speech service, so the cloud voices cannot be used.
    resources = await buildWebResources({});
    shell = await launchServiceShell(account, undefined, {
      QV_TEST_WEB_RESOURCES: resources.file,
      TZ: "UTC",
    });
  }, 300_000);
  afterAll(async () => {
    await shell?.stop().catch(() => undefined);
    shell?.home.remove();
    resources?.remove();
    await storage?.close();
    await account?.stop();
  });

  it("speaks the paragraphs in order, highlighting them on page 0 and then on page 1, the view following", async () => {
    const book = join(shell!.home.root, "Voices.pdf");
    writeFileSync(book, numberedPdf(2, { title: "Voices" }));
    shell!.openLink(book);
    await poll(
      async () =>
        (await run<boolean>(
          `return !!document.querySelector('[data-testid="tts-start"]') && document.querySelector("vellis-view")?.book?.sections?.length === 2 && !!document.querySelector("vellis-view").book.setPdfParagraphPages`,
        ))
          ? true
          : undefined,
      { what: "the guest's PDF open with the read-aloud start button", timeoutMs: 60_000 },
    );
    await run(RECORDER);
    await run(`document.querySelector('[data-testid="tts-start"]').click()`);
    const toasts = () =>
      run<string[]>(
        `return [...document.querySelectorAll(".quorvel-message-notice")].map((n) => n.textContent.trim())`,
      );
    await poll(async () => ((await toasts()).includes(EN.reader_tts_book_finished!) ? true : undefined), {
      what: "the book read to its end",
      timeoutMs: 120_000,
    });
    const { spoken, highlights } = await run<{
      spoken: string[];
      highlights: { page: number; block: string; shown: number }[];
    }>("return window.__qvRoad");
    // Every paragraph was spoken, in the book's order.
    const bare = (text: string) => text.trim().replace(/\.+$/, "");
    const order = [...PARAGRAPHS(0), ...PARAGRAPHS(1)].map((paragraph) =>
      spoken.findIndex((text) => bare(text) === bare(paragraph)),
    );
    expect(order.every((i) => i >= 0)).toBe(true);
    expect(order).toEqual([...order].sort((a, b) => a - b));
    // A paragraph's own full stop is not followed by another.
    expect(spoken.filter((text) => /[.!?]\.\s*$/.test(text))).toEqual([]);
    // The highlight went through page 0's paragraphs, then page 1's, and the view followed.
    const pages = highlights.map((h) => h.page);
    expect(pages[0]).toBe(0);
    expect(pages).toEqual([...pages].sort((a, b) => a - b));
    expect(new Set(highlights.filter((h) => h.page === 0).map((h) => h.block)).size).toBeGreaterThan(1);
    expect(highlights.some((h) => h.page === 1 && h.shown === 1)).toBe(true);
    expect(files.count("bind")).toBe(1);
  }, 240_000);

  it("offers the way back after the user scrolls away from the paragraph read, and goes back to it", async () => {
    const book = join(shell!.home.root, "Away.pdf");
    writeFileSync(book, numberedPdf(2, { title: "Away" }));
    // The book read before is marked, so that the new one is told from it.
    await run(`const read = document.querySelector("vellis-view")?.book; if (read) read.qvRead = true;`);
    shell!.openLink(book);
    await poll(
      async () =>
        (await run<boolean>(
          `const view = document.querySelector("vellis-view"); return !!document.querySelector('[data-testid="tts-start"]') && view?.book?.sections?.length === 2 && !!view.book.setPdfParagraphPages && !view.book.qvRead`,
        ))
          ? true
          : undefined,
      { what: "the second PDF open with the read-aloud start button", timeoutMs: 60_000 },
    );
    // Utterances are held until released, so that the reading stays on its first paragraph.
    await run(`
      const hold = (window.__qvHold = { held: null });
      const speak = SpeechSynthesis.prototype.speak;
      SpeechSynthesis.prototype.speak = function (utterance) {
        if (!hold.released) return void (hold.held = [this, utterance]);
        return speak.call(this, utterance);
      };
      hold.release = () => {
        hold.released = true;
        if (hold.held) speak.call(...hold.held);
      };
    `);
    await run(`document.querySelector('[data-testid="tts-start"]').click()`);
    const activePages = () =>
      run<number[]>(
        `return (document.querySelector("vellis-view")?.renderer?.getContents() ?? []).filter((c) => c.doc.querySelector(".pdfParagraphBoxActive")).map((c) => c.index)`,
      );
    const shownPage = () => run<number>(`return document.querySelector("vellis-view").renderer.index`);
    const hasBack = () => run<boolean>(`return !!document.querySelector('[data-testid="tts-back"]')`);
    await poll(
      async () =>
        (await run<boolean>(`return !!window.__qvHold.held`)) && (await activePages()).includes(0)
          ? true
          : undefined,
      { what: "the first paragraph being read", timeoutMs: 60_000 },
    );
    expect([await hasBack(), await shownPage()]).toEqual([false, 0]);
    // The user's wheel over the page shown scrolls on to the next page, away from the paragraph
    // read, and there the user rests to read: the view is checked a moment after its last move, so
    // a wheel that never stops would never be answered. Resting, the user scrolls a little again
    // now and then (a move within read-aloud's own move to the paragraph may not count yet).
    await poll(
      async () => {
        if (await hasBack()) return true;
        await run(`
          const renderer = document.querySelector("vellis-view").renderer;
          const away = renderer.index === 1 && !renderer.getActiveParagraphViewportState(0).inView;
          if (away && performance.now() - (window.__qvWheelAt ?? -Infinity) < 1000) return;
          window.__qvWheelAt = performance.now();
          const doc = renderer.getContents().find((c) => c.index === renderer.index)?.doc;
          const bottom = renderer.scrollTop + renderer.clientHeight >= renderer.scrollHeight - 1;
          doc?.dispatchEvent(new WheelEvent("wheel", { deltaY: bottom ? -100 : 1500, bubbles: true, cancelable: true }));
        `);
        return undefined;
      },
      { what: "the back button after scrolling away", timeoutMs: 30_000 },
    );
    expect(await shownPage()).toBe(1);
    // The paragraph read lies above what is shown.
    expect(
      await run<boolean>(`return !!document.querySelector('[data-testid="tts-back"] .anticon-arrow-up')`),
    ).toBe(true);
    await run(`document.querySelector('[data-testid="tts-back"]').click()`);
    await poll(
      async () =>
        !(await hasBack()) && (await shownPage()) === 0 && (await activePages()).includes(0)
          ? true
          : undefined,
      { what: "the view back at the paragraph read, the button gone", timeoutMs: 30_000 },
    );
    // The reading goes on from there to the book's end.
    await run(`window.__qvHold.release()`);
    await poll(
      async () =>
        (
          await run<string[]>(
            `return [...document.querySelectorAll(".quorvel-message-notice")].map((n) => n.textContent.trim())`,
          )
        ).includes(EN.reader_tts_book_finished!)
          ? true
          : undefined,
      { what: "the book read to its end after going back", timeoutMs: 120_000 },
    );
  }, 240_000);
});
