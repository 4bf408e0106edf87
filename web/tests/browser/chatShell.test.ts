// The book assistant in our binary against the account-service stand-in (with the file stand-ins,
// so an account's imported book reaches the service), as the launcher's guest and as an account
// signed in: the first-time tour shows and a press in the book ends it; the selection's ask entry
// opens the panel with the words as the reference; the header's entry opens the panel with the
// book's suggested questions; a question's answer streams in with Markdown and numbered citations
// (a source announced after its marker still numbers it); a citation opens the answer's sources and
// an entry moves the view to the underlined passage; a hostile answer and passage run nothing; deep
// analysis builds the index, polls it, shows its tip once and grounds the next question; the daily
// limit replaces the input; the conversation and the switch are there after a restart. Unpinned,
// the panel floats over the text and a press beside it closes it; pinned, it pushes the text aside.
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { AccountService, chatAnswer } from "../support/accountService";
import { buildEpub } from "../support/epub";
import { clickItem, wordPoints } from "../support/marksPage";
import {
  createFileService,
  fileServiceMount,
  startObjectStorage,
  type ObjectStorage,
} from "../support/fileService";
import { poll } from "../support/processes";
import {
  GUEST_SIGNING_KEY,
  launcherBinary,
  launchServiceShell,
  signIn,
  type LaunchedShell,
} from "../support/serviceShell";
import { AppHome } from "../support/shell";
import { createSyncService } from "../support/syncService";

const ASK = "/api/reading/chats";
const RAG_STATUS = "/api/bookshelves/books/rag/status";
const RAG_BUILD = "/api/bookshelves/books/rag/build";
const READY_TIP = "Deep Analysis is ready";
const TOUR_HINT = "Select text to ask AI about it";
const VIEW = `document.querySelector(".reader-content vellis-view")`;
const FAR_PASSAGE = "The keeper counted forty ships at dawn";
const HOSTILE = [
  '<img src=x onerror="window.__pwned=1">',
  "<script>window.__pwned=2</script>",
  "[link](javascript:window.__pwned=3)",
  '<svg onload="window.__pwned=4"></svg>',
  '<span class="source-index" data-source="source-abcd" onclick="window.__pwned=5">9</span>',
  "Cited [abcd].",
].join("\n\n");

describe.skipIf(!existsSync(launcherBinary))("the book assistant in our binary", () => {
  let service: AccountService;
  let home: AppHome;
  let shell: LaunchedShell | undefined;
  let book: string;
  let bookDir: AppHome;
  let storage: ObjectStorage | undefined;
  let release: () => void = () => undefined;
  let selected = "";

  beforeAll(async () => {
    bookDir = new AppHome();
    book = join(bookDir.root, "Lighthouse.epub");
    writeFileSync(
      book,
      await buildEpub({
        title: "Lighthouse",
        chapters: [
          {
            id: "one",
            title: "One",
            body: "<h1>One</h1>\n<p>Mara keeps the lighthouse on the cape.</p>",
          },
          { id: "two", title: "Two", body: `<h1>Two</h1>${"<p>Waves and wind.</p>".repeat(30)}` },
          {
            id: "three",
            title: "Three",
            body: `<h1>Three</h1>${"<p>Filler words.</p>".repeat(40)}<p>${FAR_PASSAGE}, one by one.</p>`,
          },
        ],
      }),
    );
  });
  afterAll(() => bookDir?.remove());

  // A fresh service and home for each run of the road (a failed run is tried once more).
  async function start(account: boolean): Promise<void> {
    service = await AccountService.start({
      guestSigningKey: GUEST_SIGNING_KEY,
      configs: { podcast: { enabled: true, supportedLanguages: ["en"] } },
    });
    const files = createFileService({ storageOrigin: () => storage!.origin });
    storage = await startObjectStorage(files, service.tls);
    service.mount(fileServiceMount(files));
    service.mount(createSyncService().handle);
    // The index is not built: a build, two polls while it builds, then ready.
    service.script(
      RAG_STATUS,
      { envelope: { code: 0, data: { status: 0 } } },
      { envelope: { code: 0, data: { status: 1 } } },
      { envelope: { code: 0, data: { status: 1 } } },
      { envelope: { code: 0, data: { status: 2 } } },
    );
    service.script(RAG_BUILD, { envelope: { code: 0 } });
    // An account is offered podcasts with the podcast entitlement.
    service.script("/api/entitlements", {
      envelope: { code: 0, data: [{ entitlementCode: "AI_PODCAST", valid: true }] },
    });
    service.script(`${ASK}/vote`, { envelope: { code: 0 } });
    home = new AppHome();
    service.script(`${ASK}/guideQuestion`, {
      envelope: {
        code: 0,
        data: ["Who is Mara?", "Where is the cape?", "Why count ships?", "Who wrote it?"],
      },
    });
    const gate = new Promise((resolve) => (release = () => resolve(undefined)));
    service.script(
      ASK,
      chatAnswer([
        { chunk: "Mara keeps the **lighthouse** [abcd] and" },
        { until: gate },
        { chunk: " counts ships 【 wxyz 】, not [zzzz]." },
        { source: { id: "abcd", content: "Mara keeps the lighthouse on the cape." } },
        { source: { id: "wxyz", content: `${FAR_PASSAGE},\none by one.` } },
      ]),
      chatAnswer([{ chunk: "A slow answer" }, { until: new Promise(() => undefined) }]),
      chatAnswer(
        [{ chunk: HOSTILE }, { source: { id: "abcd", content: '<img src=x onerror="window.__pwned=6">x' } }],
        { sessionId: "srv-2", sequenceId: "srv-seq-2" },
      ),
      ...(account
        ? [
            chatAnswer(
              [
                { chunk: "From the text [abcd]." },
                { source: { id: "abcd", content: "Mara keeps the lighthouse" } },
              ],
              {
                sessionId: "srv-3",
                sequenceId: "srv-seq-3",
              },
            ),
          ]
        : []),
      chatAnswer([{ error: "100003" }]),
    );
  }
  afterEach(async () => {
    release();
    await shell?.stop().catch(() => undefined);
    shell = undefined;
    home?.remove();
    await storage?.close();
    await service?.stop();
  });

  const inPanel = <T>(s: LaunchedShell, body: string) =>
    s.session.execute<T>(`const panel = document.querySelector('[data-testid="ai-chat-panel"]'); ${body}`);

  /** Opens the book, then the panel: by the header's entry, or by asking about selected words. */
  async function openBookAndPanel(bySelection = false): Promise<LaunchedShell> {
    shell = await launchServiceShell(service, home, {}, { books: [book] });
    const s = shell;
    await s.session.setTimeouts({ script: 60_000 });
    let at = "";
    await poll(
      async () => {
        at = await s.session.execute<string>("return location.pathname + location.search");
        return s.session.evaluate<boolean>(`!!${VIEW}?.lastLocation`);
      },
      { what: "the book open", timeoutMs: 90_000 },
    ).catch((error: Error) => {
      throw new Error(`${error.message} (at ${at})`);
    });
    if (bySelection) {
      // The first time, the entry's tour bubble shows; the press in the book ends it.
      const bubble = `[...document.querySelectorAll(".quorvel-tour")].some((n) => n.textContent.includes(arguments[0]))`;
      await poll(() => s.session.execute<boolean>(`return ${bubble}`, TOUR_HINT), {
        what: "the tour bubble",
      });
      const points = await poll(() => wordPoints(s, 2, 4), { what: "the book's words" });
      selected = points.words;
      await s.session.drag(points.start, points.end);
      await clickItem(s, "ai");
      await poll(async () => !(await s.session.execute<boolean>(`return ${bubble}`, TOUR_HINT)), {
        what: "the tour ended",
      });
    } else
      await poll(
        () =>
          s.session.execute<boolean>(
            `const entry = document.querySelector('[data-testid="ai-entry"]'); entry?.click(); return !!entry;`,
          ),
        { what: "the assistant's entry", timeoutMs: 30_000 },
      );
    await poll(() => inPanel<boolean>(s, "return !!panel?.querySelector('.ai-chat-input, .ai-chat-limit')"), {
      what: "the panel",
    });
    return s;
  }

  async function ask(s: LaunchedShell, question: string): Promise<void> {
    const field = await s.session.find('[data-testid="ai-chat-panel"] textarea');
    await s.session.sendKeys(field, question);
    await inPanel(s, 'panel.querySelector("[data-testid=ai-ask]").click();');
  }

  const replies = (s: LaunchedShell) =>
    inPanel<string[]>(
      s,
      "return [...panel.querySelectorAll('.ai-chat-reply .ai-chat-answer')].map((a) => a.innerHTML);",
    );

  // The account also turns deep analysis on (its book reached the service); the guest's does not.
  it.each([
    ["an account", true],
    ["the launcher's guest", false],
  ])(
    "streams a cited answer, goes to a source, runs nothing hostile, shows the daily limit and keeps the history as %s",
    async (_who, account) => {
      await start(account);
      if (account) {
        shell = await launchServiceShell(service, home);
        await signIn(shell, service);
        await shell.stop();
      }

      let s = await openBookAndPanel(true);
      expect(selected.split(" ")).toHaveLength(3);
      expect(
        await inPanel<string>(s, "return panel.querySelector('.ai-chat-input blockquote')?.textContent"),
      ).toBe(selected);
      expect(await inPanel<string>(s, "return panel.querySelector('.ai-chat-empty')?.textContent")).toBe(
        "🤓 Chat with me about this book~",
      );
      // The podcast entry sits in the switch row, marked until it is first clicked.
      await poll(
        () =>
          inPanel<boolean>(
            s,
            `return panel.querySelector('.ai-chat-switches [data-testid="podcast-entry"]')?.dataset.dot === "true"`,
          ),
        { what: "the podcast entry with its dot" },
      );
      const suggestions = await poll(
        async () => {
          const shown = await inPanel<string[]>(
            s,
            "return [...panel.querySelectorAll('.ai-chat-suggestion')].map((b) => b.textContent);",
          );
          return shown.length > 0 ? shown : undefined;
        },
        { what: "the suggested questions" },
      );
      expect(suggestions).toHaveLength(3);
      expect(new Set(suggestions).size).toBe(3);

      // The answer streams: the first chunk shows while the rest is held back.
      await ask(s, "Who keeps the lighthouse?");
      const partial = await poll(
        async () => {
          const html = await inPanel<string>(
            s,
            "return panel.querySelector('.ai-chat-messages > .ai-chat-answer')?.innerHTML ?? ''",
          );
          return html.includes("<strong>lighthouse</strong>") ? html : undefined;
        },
        { what: "the first chunk shown" },
      );
      expect(partial).not.toContain("source-index");
      release();
      const [answer] = await poll(async () => ((await replies(s)).length === 1 ? replies(s) : undefined), {
        what: "the stored answer",
      });
      expect(answer).toContain("<strong>lighthouse</strong>");
      expect(answer).toContain('<span class="source-index" data-source="source-abcd">1</span>');
      expect(answer).toContain('<span class="source-index" data-source="source-wxyz">2</span>');
      expect(answer).not.toContain("zzzz");
      const [request] = service.requestsTo(ASK, "POST");
      expect(request!.headers.accept).toBe("text/event-stream, application/json");
      // Only the request context's token reaches the service: the account's or the guest's, one of them.
      const [tokenHeader, otherHeader] = account ? ["x-token", "x-g-token"] : ["x-g-token", "x-token"];
      expect(request!.headers[tokenHeader]).toMatch(account ? /^u-access-/ : /^g-access-/);
      expect(service.issued).toContain(request!.headers[tokenHeader]);
      expect(request!.headers[otherHeader] ?? "").toBe("");
      const asked = JSON.parse(request!.body) as Record<string, unknown>;
      expect(asked).toMatchObject({
        mode: "NORMAL",
        question: "Who keeps the lighthouse?",
        reference: selected,
        history: [],
      });
      // The selection with its sentence around it, and the input's reference cleared.
      expect(asked.referenceExtends).toBe("One\nMara keeps the lighthouse on the cape.");
      expect(await inPanel<boolean>(s, "return !!panel.querySelector('.ai-chat-input blockquote')")).toBe(
        false,
      );

      // A citation opens the sources at its entry; the entry moves the view to the underlined passage.
      expect(await s.session.evaluate<number>(`${VIEW}.renderer.getContents()[0].index`)).toBe(0);
      await inPanel(s, `panel.querySelector('[data-source="source-wxyz"]').click();`);
      await poll(
        () => inPanel<boolean>(s, `return !!panel.querySelector('[data-source-entry="wxyz"] button')`),
        {
          what: "the source list",
        },
      );
      await inPanel(s, `panel.querySelector('[data-source-entry="wxyz"] button').click();`);
      const marked = await poll(
        () =>
          s.session.evaluate<string | null>(`(() => {
          const content = ${VIEW}.renderer.getContents().find((c) => c.index === 2);
          const key = content?.overlayer?.keys.find((k) => k.startsWith("vellis-search:"));
          return key ? content.doc.defaultView.document.body.textContent.includes(${JSON.stringify(FAR_PASSAGE)}) && key : null;
        })()`),
        { what: "the view at the underlined source", timeoutMs: 30_000 },
      );
      expect(marked).toMatch(/^vellis-search:epubcfi\(/);

      // Like twice takes the vote back.
      const like = `panel.querySelector('.ai-chat-reply button[aria-label="like"]')`;
      await inPanel(s, `${like}.click();`);
      await poll(() => inPanel<boolean>(s, `return ${like}.getAttribute("aria-pressed") === "true"`), {
        what: "liked",
      });
      await inPanel(s, `${like}.click();`);
      await poll(() => service.requestsTo(`${ASK}/vote`, "POST").length === 2, { what: "the votes sent" });
      expect(
        service.requestsTo(`${ASK}/vote`, "POST").map((r) => (JSON.parse(r.body) as { vote: number }).vote),
      ).toEqual([1, 0]);
      expect(await inPanel<string>(s, `return ${like}.getAttribute("aria-pressed")`)).toBe("false");

      // Unpinned, the panel floats over the reading area, a press beside it closes it; pinned, it
      // pushes the text aside.
      const layout = () =>
        s.session.execute<{ drawer: DOMRect; content: DOMRect; mask: DOMRect | null; open: boolean }>(`
          const rect = (css) => document.querySelector(css)?.getBoundingClientRect().toJSON() ?? null;
          return { drawer: rect(".reader-drawer-open, .reader-drawer"), content: rect(".reader-content"), mask: rect(".reader-drawer-mask"),
            open: !!document.querySelector(".reader-drawer-open") };`);
      const floating = await layout();
      expect(floating.drawer.width).toBe(380);
      expect(floating.content.right).toBeGreaterThan(floating.drawer.left + 300);
      expect(floating.mask?.right).toBe(floating.drawer.left);
      const pin = `document.querySelector('.reader-drawer-open .reader-drawer-header button[aria-label="Pin"]')`;
      await s.session.execute(`${pin}.click();`);
      let last = floating;
      const pinned = await poll(
        async () => {
          last = await layout();
          return last.content.right <= last.drawer.left && last.mask === null ? last : undefined;
        },
        { what: "the pinned panel beside the text" },
      ).catch((error: Error) => {
        throw new Error(`${error.message}: ${JSON.stringify(last)}`);
      });
      expect(pinned.content.right).toBeLessThan(floating.content.right - 300);
      await s.session.execute(`${pin}.click();`);
      await poll(async () => (await layout()).mask !== null, { what: "the panel floating again" });
      await s.session.clickAt({
        x: Math.round(floating.drawer.left - 40),
        y: Math.round(floating.drawer.top + 200),
      });
      await poll(async () => !(await layout()).open, { what: "the panel closed by a press beside it" });
      await s.session.execute(`document.querySelector('[data-testid="ai-entry"]').click();`);
      await poll(async () => (await layout()).open, { what: "the panel open again" });

      // A slow answer is cancelled: the service sees the client go, the panel shows no error and stores no answer.
      await ask(s, "Slowly?");
      await poll(() => inPanel<boolean>(s, `return !!panel.querySelector('[data-testid="ai-cancel"]')`), {
        what: "the slow answer loading",
      });
      await poll(
        () =>
          inPanel<boolean>(
            s,
            "return !!panel.querySelector('.ai-chat-messages > .ai-chat-answer')?.textContent.includes('A slow answer')",
          ),
        { what: "the slow answer's first chunk" },
      );
      await inPanel(s, `panel.querySelector('[data-testid="ai-cancel"]').click();`);
      await poll(() => service.leftEarly.includes(ASK), { what: "the client gone" });
      expect(await inPanel<boolean>(s, `return !!panel.querySelector('[data-testid="ai-ask"]')`)).toBe(true);
      expect(
        await s.session.execute<string[]>(
          `return [...document.querySelectorAll(".quorvel-message-error")].map((n) => n.textContent)`,
        ),
      ).not.toContain("Service error, please try again later");
      expect(await replies(s)).toHaveLength(1);

      // A hostile answer and passage run nothing and show no image.
      await ask(s, "Anything else?");
      await poll(async () => ((await replies(s)).length === 2 ? true : undefined), {
        what: "the second answer",
      });
      await inPanel(s, `panel.querySelectorAll('.ai-chat-sources-toggle')[1].click();`);
      await poll(
        () => inPanel<boolean>(s, `return panel.querySelectorAll('.ai-chat-source-text').length > 0`),
        {
          what: "the hostile passage shown",
        },
      );
      expect(
        await inPanel<unknown>(
          s,
          `const shown = [...panel.querySelectorAll(".ai-chat-answer, .ai-chat-source-text")];
         const inShown = (css) => shown.flatMap((e) => [...e.querySelectorAll(css)]);
         return [window.__pwned ?? null, inShown("img, script, svg, iframe, [onclick], [onerror], [onload]").length,
                 inShown("a[href]").map((a) => a.getAttribute("href")), shown.some((e) => e.textContent.includes("x"))];`,
        ),
      ).toEqual([null, 0, [], true]);

      // Deep analysis: the index is built and polled, the tip shows once, and the next question is grounded.
      const tips = () =>
        s.session.execute<number>(
          `return [...document.querySelectorAll(".quorvel-message-notice")].filter((n) => n.textContent.includes(arguments[0])).length`,
          READY_TIP,
        );
      if (account) {
        await inPanel(s, `panel.querySelector('[data-testid="ai-deep-switch"]').click();`);
        await poll(
          () =>
            inPanel<boolean>(
              s,
              `return panel.querySelector('[data-testid="ai-deep-switch"]').getAttribute("aria-checked") === "true"`,
            ),
          { what: "deep analysis ready", timeoutMs: 60_000 },
        );
        await poll(async () => (await tips()) === 1, { what: "the ready tip" });
        expect(service.requestsTo(RAG_BUILD, "POST").map((r) => JSON.parse(r.body) as unknown)).toEqual([
          { bookId: service.requestsTo(RAG_STATUS, "GET")[0]!.query.bookId },
        ]);
        expect(service.requestsTo(RAG_STATUS, "GET")).toHaveLength(4);
        await ask(s, "Quote it?");
        await poll(async () => ((await replies(s)).length === 3 ? true : undefined), {
          what: "the grounded answer",
        });
        expect(JSON.parse(service.requestsTo(ASK, "POST")[3]!.body)).toMatchObject({
          mode: "DEEP_SOURCE_INDEX",
        });
        expect(
          await inPanel<string>(s, "return [...panel.querySelectorAll('.ai-chat-reply')][2].textContent"),
        ).toContain("Answering based on the source text");
      }

      // The daily limit replaces the input.
      await ask(s, "One more?");
      await poll(() => inPanel<string>(s, "return panel.querySelector('.ai-chat-limit')?.textContent"), {
        what: "the daily limit",
      });
      expect(await inPanel<string>(s, "return panel.querySelector('.ai-chat-limit').textContent")).toBe(
        "Daily Q&A limit reached~",
      );

      // After a restart the conversation is there.
      await s.stop();
      s = await openBookAndPanel();
      const answered = account ? 3 : 2;
      const again = await poll(
        async () => ((await replies(s)).length === answered ? replies(s) : undefined),
        {
          what: "the stored conversation",
        },
      );
      expect(again[0]).toContain('data-source="source-wxyz">2</span>');
      expect(
        await inPanel<string[]>(
          s,
          "return [...panel.querySelectorAll('.ai-chat-question')].map((q) => q.lastChild.textContent);",
        ),
      ).toEqual([
        "Who keeps the lighthouse?",
        "Slowly?",
        "Anything else?",
        ...(account ? ["Quote it?"] : []),
        "One more?",
      ]);
      // No token was ever in a request's query or in the forwarded log.
      const queries = JSON.stringify(service.requests.map((request) => request.query));
      const log = JSON.stringify(home.sessionLog());
      expect(service.issued.length).toBeGreaterThan(0);
      for (const token of service.issued) {
        expect(queries.includes(token), "request queries").toBe(false);
        expect(log.includes(token), "session log").toBe(false);
      }
      if (!account) return;
      // Turned on before, deep analysis is on again without a second build, and the tip stays shown once ever.
      await poll(
        () =>
          inPanel<boolean>(
            s,
            `return panel.querySelector('[data-testid="ai-deep-switch"]').getAttribute("aria-checked") === "true"`,
          ),
        { what: "deep analysis on again" },
      );
      expect(service.requestsTo(RAG_BUILD, "POST")).toHaveLength(1);
      expect(await tips()).toBe(0);
    },
    300_000,
  );
});
