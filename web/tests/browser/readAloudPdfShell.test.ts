// Reading a PDF aloud in our binary: the service launcher signed in, the account stand-in
// answering the voice list, the sync and page-parsing stand-ins, and the speech stand-in. A
// generated two-page PDF opens and the reader submits its first window to the parsing stand-in,
// whose pages come back through the book's event stream into the paragraph layer; the bar's play
// button starts the session: the first batch carries the first page's paragraphs (a full stop
// between those that lack one) and then the next page's; the spoken paragraph is highlighted on its
// page and the view follows the reading onto the second page. A block whose text is markup stays
// text.
// A guest's PDF that the service does not have is not parsed on opening, nor when read on to its
// fourth page: pressing play uploads it first (its shelf record, then the file), and only then is
// that page's window submitted; its pages, sent before the create's answer and last first, are
// drawn and read.
// Scrolling away to a later page while the first is read offers the back button; the reading goes
// on without moving the view, and back returns to its paragraph. A click on a parsed paragraph
// starts reading at that paragraph, not at the page's top. While the page read is still being
// parsed after five seconds, a lasting message says so, until its paragraphs come.
// Reading into a parsed window's last page submits the next window; a window that failed with
// "220036" is submitted afresh when asked for again, one that failed with "220040" never; leaving
// the book while creates wait cancels the task whose answer carries no page, once it comes.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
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
import { PdfParseService, plainLayout } from "../support/pdfParseService";
import { numberedPdf } from "../support/pdfWriter";
import { poll } from "../support/processes";
import { GUEST_SIGNING_KEY, launcherBinary, signIn, type LaunchedShell } from "../support/serviceShell";
import type { SpeechService } from "../support/speechService";
import { launchReadAloudShell, type ReadAloudShell } from "../support/speechShell";
import { createSyncService } from "../support/syncService";

const EN = JSON.parse(readFileSync(join(__dirname, "../../locales/en.json"), "utf8")) as Record<
  string,
  string
>;

const HOSTILE =
  '<img src="x" onerror="window.__pwned = 1">Markup <b onclick="window.__pwned = 2">stays</b> text.';

const layout = (page: number) => ({
  page_idx: page,
  page_size: [612, 792],
  para_blocks: [
    { type: "title", markdown: `Page ${page + 1} heading`, bbox: [72, 60, 400, 80] },
    {
      type: "text",
      markdown: `The quick brown fox jumps over page ${page + 1}`,
      bbox: [72, 100, 540, 120],
    },
    { type: "text", markdown: `Another sentence stays on page ${page + 1}.`, bbox: [72, 130, 540, 150] },
    ...(page === 1 ? [{ type: "text", markdown: HOSTILE, bbox: [72, 160, 540, 180] }] : []),
  ],
  preproc_blocks: [],
});

// A page whose second paragraph takes some seconds to speak, so that the user can browse meanwhile.
const longLayout = (page: number) => ({
  page_idx: page,
  page_size: [612, 792],
  para_blocks: [
    { type: "title", markdown: `Part ${page + 1}`, bbox: [72, 60, 400, 80] },
    {
      type: "text",
      markdown: `${Array.from({ length: 40 }, (_, i) => `word${i}`).join(" ")} ends page ${page + 1}.`,
      bbox: [72, 100, 540, 160],
    },
    { type: "text", markdown: `A closing line of page ${page + 1}.`, bbox: [72, 170, 540, 190] },
  ],
  preproc_blocks: [],
});

const clickLayout = (page: number) => ({
  page_idx: page,
  page_size: [612, 792],
  para_blocks: [
    { type: "title", markdown: `Click heading ${page + 1}`, bbox: [72, 60, 400, 80] },
    { type: "text", markdown: `An opening paragraph of click page ${page + 1}.`, bbox: [72, 100, 540, 120] },
    {
      type: "text",
      markdown: `The clicked paragraph of page ${page + 1} reads first.`,
      bbox: [72, 300, 540, 320],
    },
  ],
  preproc_blocks: [],
});

describe.skipIf(!existsSync(launcherBinary))("reading a PDF aloud in our binary", () => {
  let account: AccountService;
  let speech: SpeechService;
  let parse: PdfParseService;
  let speechShell: ReadAloudShell | undefined;
  let shell: LaunchedShell | undefined;
  let files: FileService;
  let storage: ObjectStorage | undefined;
  /** Who the parse calls must come from: the guest first, then the signed-in account. */
  let caller: "guest" | "account" = "guest";
  let signedIn: Promise<void> | null = null;
  const signedInOnce = () =>
    (signedIn ??= (async () => {
      // Signing in starts from the shelf.
      await run(
        'history.pushState(null, "", "/library"); window.dispatchEvent(new Event("quorvel:navigation"));',
      );
      await signIn(shell!, account);
      caller = "account";
    })());
  const run = <T>(script: string) => shell!.session.execute<T>(script);

  beforeAll(async () => {
    account = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    account.mount(createSyncService().handle);
    files = createFileService({ storageOrigin: () => storage!.origin });
    storage = await startObjectStorage(files, account.tls);
    account.mount(fileServiceMount(files));
    parse = new PdfParseService((headers) => account.accepts(headers) === caller);
    parse.layout = layout;
    account.mount(parse.mount());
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
    await storage?.close();
    await account?.stop();
  });

  it("uploads a guest's PDF missing on the service when play is pressed, and parses it only then", async () => {
    const book = join(shell!.home.root, "Guest.pdf");
    writeFileSync(book, numberedPdf(9));
    shell!.openLink(book);
    await poll(
      async () =>
        (await run<boolean>(
          `return !!document.querySelector('[data-testid="tts-start"]') && document.querySelector("vellis-view")?.book?.sections?.length === 9 && !!document.querySelector("vellis-view").book.setPdfParagraphPages`,
        ))
          ? true
          : undefined,
      { what: "the guest's PDF open with the read-aloud start button", timeoutMs: 60_000 },
    );
    // The opening's check finds the file missing and leaves it there; reading on to the fourth
    // page submits nothing either.
    await poll(
      async () =>
        account.requests.some((r) => r.path === "/api/bookshelves/books/brief") ? true : undefined,
      { what: "the source check", timeoutMs: 60_000 },
    );
    await run(`document.querySelector("vellis-view").goTo(3)`);
    await poll(
      async () =>
        (await run<number | null>(
          `return document.querySelector("vellis-view").lastLocation?.section?.current ?? null`,
        )) === 3
          ? true
          : undefined,
      { what: "the fourth page shown", timeoutMs: 30_000 },
    );
    expect(files.count("bind")).toBe(0);
    expect(account.requests.some((r) => r.path === "/api/bookshelves/books/metadata")).toBe(false);
    expect(parse.tasks).toEqual([]);
    // The window's pages come while its create waits for its answer, the last page first.
    let answer: () => void = () => undefined;
    parse.holdCreates = new Promise<void>((resolve) => (answer = resolve));
    parse.streamPages = false;
    try {
      await run(`document.querySelector('[data-testid="tts-start"]').click()`);
      const task = await poll(async () => parse.tasks[0], {
        what: "the window submitted after the upload",
        timeoutMs: 90_000,
      });
      parse.sendPages(task);
      answer();
      await poll(async () => (speech.log.requests.length > 0 ? true : undefined), {
        what: "the first batch after the upload and the parsing",
        timeoutMs: 90_000,
      });
    } finally {
      answer();
      parse.holdCreates = null;
      parse.streamPages = true;
    }
    expect(speech.log.requests[0]!.text).toContain("Page 4 heading");
    const at = (path: RegExp, method = "POST") =>
      account.requests.findIndex((r) => r.method === method && path.test(r.path));
    const parsed = at(/^\/api\/reading\/pdf-parses$/);
    expect(at(/^\/api\/bookshelves\/books\/metadata$/)).toBeGreaterThan(-1);
    expect(files.count("bind")).toBe(1);
    expect(parsed).toBeGreaterThan(at(/^\/api\/bookshelves\/books\/metadata$/));
    expect(parsed).toBeGreaterThan(at(/^\/api\/bookshelves\/books\/file$/));
    expect(parse.tasks.map((t) => `${t.startPage}:${t.endPage}`)[0]).toBe("3:5");
    // The three pages reach the book, and the page shown draws their paragraphs.
    await poll(
      async () =>
        (await run<boolean>(
          `const view = document.querySelector("vellis-view");
           return [3, 4, 5].every((page) => view.book.hasPdfParagraphPage(page)) &&
             view.renderer.getContents().some((c) => c.index === 3 && c.doc.querySelector(".pdfParagraphBox"));`,
        ))
          ? true
          : undefined,
      { what: "the window's pages in the paragraph layer", timeoutMs: 30_000 },
    );
    await run(`document.querySelector('[data-testid="tts-close"]')?.click()`);
  }, 240_000);

  it("parses the open page's window and reads its paragraphs, then the next page's, highlighting them on their pages", async () => {
    await signedInOnce();
    const tasks = parse.tasks.length;
    const book = join(shell!.home.root, "Pages.pdf");
    writeFileSync(book, numberedPdf(2));
    shell!.openLink(book);
    await poll(
      async () =>
        (await run<boolean>(
          `return !!document.querySelector('[data-testid="tts-start"]') && !!document.querySelector("vellis-view")?.book?.setPdfParagraphPages`,
        ))
          ? true
          : undefined,
      { what: "the PDF open with the read-aloud start button", timeoutMs: 60_000 },
    );
    await poll(
      async () =>
        (await run<boolean>(
          `const book = document.querySelector("vellis-view").book; return book.hasPdfParagraphPage(0) && book.hasPdfParagraphPage(1)`,
        ))
          ? true
          : undefined,
      { what: "both pages parsed through the service", timeoutMs: 60_000 },
    );
    const mine = parse.tasks.slice(tasks);
    expect(mine.map((t) => `${t.startPage}:${t.endPage}`)).toEqual(["0:1"]);
    expect(mine[0]!.bookId).not.toBe("");
    expect(parse.streamsOpened.slice(-1)).toEqual([mine[0]!.bookId]);
    const requests = speech.log.requests.length;
    await run(`document.querySelector('[data-testid="tts-start"]').click()`);
    await poll(async () => (speech.log.requests.length > requests ? true : undefined), {
      what: "the first batch",
      timeoutMs: 30_000,
    });
    const first = speech.log.requests[requests]!.text;
    expect(first).toContain("Page 1 heading");
    await poll(
      async () => {
        const all = speech.log.requests
          .slice(requests)
          .map((r) => r.text)
          .join(" ");
        return all.includes("The quick brown fox jumps over page 1. Another sentence stays on page 1") &&
          all.includes("page 2")
          ? true
          : undefined;
      },
      { what: "both pages' paragraphs sent", timeoutMs: 30_000 },
    );
    const activePages = () =>
      run<number[]>(
        `return (document.querySelector("vellis-view")?.renderer?.getContents() ?? []).filter((c) => c.doc.querySelector(".pdfParagraphBoxActive")).map((c) => c.index)`,
      );
    await poll(async () => ((await activePages()).includes(0) ? true : undefined), {
      what: "the spoken paragraph highlighted on the first page",
      timeoutMs: 30_000,
    });
    await poll(
      async () =>
        (await activePages()).includes(1) &&
        (await run<number>(`return document.querySelector("vellis-view").renderer.index`)) === 1
          ? true
          : undefined,
      { what: "the reading followed onto the second page", timeoutMs: 60_000 },
    );
    await poll(async () => (speech.log.requests.some((r) => r.text.includes("Markup")) ? true : undefined), {
      what: "the markup block read",
      timeoutMs: 60_000,
    });
    const executed = await run<unknown>(
      `return [window.__pwned ?? null, document.querySelectorAll('img[src="x"], b[onclick]').length, ...document.querySelector("vellis-view").renderer.getContents().map((c) => c.doc.querySelectorAll('img[src="x"], b[onclick]').length)]`,
    );
    expect(executed).toEqual([null, 0, ...Array((executed as unknown[]).length - 2).fill(0)]);
  }, 240_000);

  it("offers the way back after the user scrolls to another page, and goes back to the paragraph read", async () => {
    await signedInOnce();
    const book = join(shell!.home.root, "Browse.pdf");
    writeFileSync(book, numberedPdf(4));
    const requests = speech.log.requests.length;
    parse.layout = longLayout;
    shell!.openLink(book);
    await poll(
      async () =>
        (await run<boolean>(
          `const view = document.querySelector("vellis-view"); return !!document.querySelector('[data-testid="tts-start"]') && view?.book?.sections?.length === 4 && !!view.book.setPdfParagraphPages`,
        ))
          ? true
          : undefined,
      { what: "the four-page PDF open", timeoutMs: 60_000 },
    );
    await poll(
      async () =>
        (await run<boolean>(
          `const book = document.querySelector("vellis-view").book; return book.hasPdfParagraphPage(0) && book.hasPdfParagraphPage(1)`,
        ))
          ? true
          : undefined,
      { what: "the first pages parsed through the service", timeoutMs: 60_000 },
    );
    await run(`
      const road = (window.__qvPdfRoad = { plays: 0 });
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function () {
        road.plays++;
        return play.call(this);
      };
    `);
    await run(`document.querySelector('[data-testid="tts-start"]').click()`);
    await poll(async () => (speech.log.requests.length > requests ? true : undefined), {
      what: "the first batch",
      timeoutMs: 30_000,
    });
    const activePages = () =>
      run<number[]>(
        `return (document.querySelector("vellis-view")?.renderer?.getContents() ?? []).filter((c) => c.doc.querySelector(".pdfParagraphBoxActive")).map((c) => c.index)`,
      );
    const shownPage = () => run<number>(`return document.querySelector("vellis-view").renderer.index`);
    const hasBack = () => run<boolean>(`return !!document.querySelector('[data-testid="tts-back"]')`);
    await poll(async () => ((await activePages()).includes(0) ? true : undefined), {
      what: "the first page's paragraph read",
      timeoutMs: 30_000,
    });
    expect(await hasBack()).toBe(false);
    // The user's wheel over the page shown scrolls on to a later page.
    await poll(
      async () => {
        if (await hasBack()) return true;
        await run(`
          const renderer = document.querySelector("vellis-view").renderer;
          const doc = renderer.getContents().find((c) => c.index === renderer.index)?.doc;
          doc?.dispatchEvent(new WheelEvent("wheel", { deltaY: 1500, bubbles: true, cancelable: true }));
        `);
        return undefined;
      },
      { what: "the back button after scrolling away", timeoutMs: 30_000 },
    );
    const away = await shownPage();
    expect(away).toBeGreaterThan(0);
    // The reading goes on while the user browses, and the view stays where the user took it.
    const plays = await run<number>(`return window.__qvPdfRoad.plays`);
    await poll(
      async () => ((await run<number>(`return window.__qvPdfRoad.plays`)) > plays ? true : undefined),
      {
        what: "the next sentence played while browsing",
        timeoutMs: 30_000,
      },
    );
    expect(await shownPage()).toBe(away);
    expect(await hasBack()).toBe(true);
    await run(`document.querySelector('[data-testid="tts-back"]').click()`);
    await poll(
      async () => {
        if (await hasBack()) return undefined;
        const page = await shownPage();
        return page < away && (await activePages()).includes(page) ? true : undefined;
      },
      { what: "the view back at the paragraph read, the button gone", timeoutMs: 30_000 },
    );
  }, 240_000);

  it("starts reading at the paragraph clicked", async () => {
    await signedInOnce();
    const book = join(shell!.home.root, "Click.pdf");
    writeFileSync(book, numberedPdf(2, { title: "Click pages" }));
    parse.layout = clickLayout;
    shell!.openLink(book);
    const boxesOnFirstPage = () =>
      run<{ top: number; x: number; y: number }[]>(
        `const view = document.querySelector("vellis-view");
         if (view?.book?.sections?.length !== 2 || !view.book.hasPdfParagraphPage?.(0)) return [];
         const doc = view.renderer.getContents().find((c) => c.index === 0)?.doc;
         return [...(doc?.querySelectorAll(".pdfParagraphBox") ?? [])].map((box) => {
           const r = box.getBoundingClientRect();
           return { top: r.top, x: r.left + r.width / 2, y: r.top + r.height / 2 };
         });`,
      );
    const boxes = await poll(
      async () => {
        const found = await boxesOnFirstPage();
        return found.length >= 3 ? found : undefined;
      },
      { what: "the first page's paragraphs drawn", timeoutMs: 60_000 },
    );
    const last = boxes.reduce((a, b) => (b.top > a.top ? b : a));
    const before = speech.log.requests.length;
    await shell!.session.execute(
      `const doc = document.querySelector("vellis-view").renderer.getContents().find((c) => c.index === 0).doc;
       const [x, y] = arguments;
       doc.elementFromPoint(x, y).dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, clientX: x, clientY: y }));`,
      last.x,
      last.y,
    );
    const ours = () =>
      speech.log.requests
        .slice(before)
        .map((r) => r.text)
        .filter((text) => /click page|Click heading|clicked paragraph/.test(text));
    await poll(async () => (ours().length > 0 ? true : undefined), {
      what: "reading started after the click",
      timeoutMs: 30_000,
    });
    expect(ours()[0]).toMatch(/^The clicked paragraph of page 1 reads first/);
  }, 240_000);

  it("says the page read is still being parsed until its paragraphs come", async () => {
    await signedInOnce();
    const book = join(shell!.home.root, "Slow.pdf");
    writeFileSync(book, numberedPdf(2, { title: "Slow pages" }));
    parse.layout = plainLayout;
    parse.streamPages = false;
    const tasks = parse.answered.length;
    const requests = speech.log.requests.length;
    shell!.openLink(book);
    const task = await poll(async () => parse.answered[tasks], {
      what: "the slow book's window submitted",
      timeoutMs: 60_000,
    });
    const toasts = () =>
      run<string[]>(
        `return [...document.querySelectorAll(".quorvel-message-notice")].map((n) => n.textContent.trim())`,
      );
    await poll(
      async () =>
        (await run<boolean>(
          `return !!document.querySelector('[data-testid="tts-start"]') && document.querySelector("vellis-view")?.book?.sections?.length === 2`,
        ))
          ? true
          : undefined,
      { what: "the slow book open", timeoutMs: 60_000 },
    );
    expect(await toasts()).not.toContain(EN.reader_pdf_direct_parsing);
    await run(`document.querySelector('[data-testid="tts-start"]').click()`);
    await poll(async () => ((await toasts()).includes(EN.reader_pdf_direct_parsing!) ? true : undefined), {
      what: "the lasting parsing message",
      timeoutMs: 30_000,
    });
    parse.sendPages(task);
    await poll(
      async () => {
        const shown = await toasts();
        if (shown.includes(EN.reader_pdf_direct_parsing!)) throw new Error(`shown: ${JSON.stringify(shown)}`);
        return true;
      },
      { what: "the parsing message gone", timeoutMs: 30_000 },
    );
    await poll(
      async () => {
        const read = speech.log.requests.slice(requests).map((r) => r.text);
        if (read.some((text) => text.includes("Parsed page"))) return true;
        throw new Error(`read: ${JSON.stringify(read)}`);
      },
      { what: "the parsed page read", timeoutMs: 30_000 },
    );
    parse.streamPages = true;
  }, 240_000);

  it("reads ahead from a window's last page, gives up a failed window or starts it afresh by its code, and cancels at closing", async () => {
    await signedInOnce();
    parse.layout = plainLayout;
    const first = parse.tasks.length;
    const mine = () => parse.tasks.slice(first);
    const keys = () => mine().map((t) => `${t.startPage}:${t.endPage}`);
    const open = async (name: string, pages: number) => {
      const file = join(shell!.home.root, name);
      writeFileSync(file, numberedPdf(pages, { title: name }));
      shell!.openLink(file);
      await poll(
        async () =>
          (await run<boolean>(
            `const view = document.querySelector("vellis-view");
             return view?.book?.sections?.length === ${pages} && !!view.book.setPdfParagraphPages && view.lastLocation?.section?.current === 0`,
          ))
            ? true
            : undefined,
        { what: `${name} open`, timeoutMs: 60_000 },
      );
    };
    const parsed = (pages: number[]) =>
      poll(
        async () =>
          (await run<boolean>(
            `const book = document.querySelector("vellis-view").book; return ${JSON.stringify(pages)}.every((page) => book.hasPdfParagraphPage(page))`,
          ))
            ? true
            : undefined,
        { what: `pages ${pages.join(", ")} parsed`, timeoutMs: 60_000 },
      );
    const created = (key: string, times = 1) =>
      poll(async () => (keys().filter((k) => k === key).length >= times ? true : undefined), {
        what: `${key} submitted ${times} times, after ${keys().join(" ")}`,
        timeoutMs: 60_000,
      });
    const goTo = (page: number) => run(`document.querySelector("vellis-view").goTo(${page})`);
    let answerFirst: () => void = () => undefined;
    let answerSecond: () => void = () => undefined;
    try {
      await open("Windows.pdf", 12);
      await parsed([0, 1, 2]);
      await goTo(3);
      await parsed([3, 4, 5]);
      // The last page of a parsed window submits the next one; this one fails with a code that
      // lets it start afresh later.
      parse.createCode = "220036";
      await goTo(5);
      await created("6:8");
      parse.createCode = "220040";
      await goTo(9);
      await created("9:11");
      // The book asks for a page of the window given up and for one of the other: only the other
      // goes again, under a new request id.
      parse.createCode = 0;
      await run(`const book = document.querySelector("vellis-view").book;
        void book.getPdfTTSChunk({ sectionIndex: 10, textOffset: 0 });
        void book.getPdfTTSChunk({ sectionIndex: 7, textOffset: 0 });`);
      await parsed([6, 7, 8]);
      expect(keys()).toEqual(["0:2", "3:5", "6:8", "9:11", "6:8"]);
      const [failed, again] = mine().filter((t) => t.startPage === 6);
      expect(again!.requestId).not.toBe(failed!.requestId);
      expect(
        await run<boolean>(`return document.querySelector("vellis-view").book.hasPdfParagraphPage(10)`),
      ).toBe(false);

      // Closing while two creates wait: the task whose answer carries its pages is kept, the other
      // is cancelled when its answer comes.
      parse.holdCreates = new Promise<void>((resolve) => (answerFirst = resolve));
      parse.pagesInAnswer = (task) => task.startPage === 3;
      const before = mine().length;
      await open("Closing.pdf", 6);
      await poll(async () => (mine().length > before ? true : undefined), {
        what: "the first window's create",
        timeoutMs: 60_000,
      });
      parse.holdCreates = new Promise<void>((resolve) => (answerSecond = resolve));
      await run(
        `void document.querySelector("vellis-view").book.getPdfTTSChunk({ sectionIndex: 3, textOffset: 0 })`,
      );
      await poll(async () => (mine().length > before + 1 ? true : undefined), {
        what: "the second window's create",
        timeoutMs: 60_000,
      });
      const [plain, withPages] = mine().slice(before);
      expect([plain, withPages].map((t) => `${t!.startPage}:${t!.endPage}`)).toEqual(["0:2", "3:5"]);
      await run(
        'history.pushState(null, "", "/library"); window.dispatchEvent(new Event("quorvel:navigation"));',
      );
      await poll(
        async () =>
          (await run<boolean>(`return !document.querySelector("vellis-view")`)) ? true : undefined,
        {
          what: "the book closed",
          timeoutMs: 30_000,
        },
      );
      expect(parse.cancels.filter((c) => [plain!.taskId, withPages!.taskId].includes(c.taskId))).toEqual([]);
      answerSecond();
      answerFirst();
      await poll(async () => (parse.cancels.some((c) => c.taskId === plain!.taskId) ? true : undefined), {
        what: "the unparsed task cancelled at its answer",
        timeoutMs: 30_000,
      });
      expect(parse.cancels.map((c) => c.taskId)).not.toContain(withPages!.taskId);
    } finally {
      answerSecond();
      answerFirst();
      parse.createCode = 0;
      parse.holdCreates = null;
      parse.pagesInAnswer = () => false;
    }
  }, 240_000);
});
