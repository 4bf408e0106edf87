// Full-book translation in our binary: the header's switch opens the dialog with the detected
// source; confirming while the service fails leaves retry marks on the visible paragraphs, and a
// retry translates its paragraph alone (italics kept, code untouched); the next page follows after
// the pause, a chapter shown again loads with its stored translations in place without a request,
// a place inside translated text resolves to the original, switching off removes every
// translation, and switching on for another target shows only that target's. When the service has lost the book, the requests that
// find it missing wait for one upload and then translate the page, leaving no retry marks. Every
// answer carries the hostile answer texts, and the stored record is tampered with before a chapter
// is shown again: neither runs anything, fetches anything or leaves an element a translation
// cannot hold.
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  AccountService,
  BOOK_TRANSLATE_PATH,
  markerKeepingTranslation,
  standInTranslation,
} from "../support/accountService";
import { hostileAnswers, startBeacon } from "../support/chatHostileCases";
import { buildEpub } from "../support/epub";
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
  type LaunchedShell,
} from "../support/serviceShell";
import { AppHome } from "../support/shell";
import { createSyncService } from "../support/syncService";

const BRIEF_PATH = "/api/bookshelves/books/brief";
/** Where an uploaded file is bound to its book: from then on the service has the book. */
const BIND_PATH = "/api/bookshelves/books/file";
const BOOK_NOT_ON_SERVICE = 210002;
// Voices of the targets the roads choose, so that the dialog offers them whatever the system has.
const VOICES = [
  { name: "Xiaoxiao", voiceEngine: "zh-CN-XiaoxiaoNeural", voiceId: 1, lang: "zh-CN", voiceType: "PUBLIC" },
  { name: "Jenny", voiceEngine: "en-US-JennyNeural", voiceId: 2, lang: "en-US", voiceType: "PUBLIC" },
];

const SENTENCES = [
  "The old house stood at the end of the road, where the river turned towards the hills.",
  "Every morning the children walked along the water and counted the boats that passed.",
  "Their mother told them stories about the town as it was before the bridge was built.",
  "In the evening the lights of the village came on one by one across the valley.",
];
// English prose, so that the book's language is detected as English.
const prose = (count: number) =>
  Array.from({ length: count }, (_, i) => `<p id="p${i}">${i}. ${SENTENCES.join(" ")}</p>`).join("\n");

const book = () =>
  buildEpub({
    title: "Translated Book",
    chapters: [
      {
        id: "c1",
        title: "Chapter 1",
        body: [
          `<p id="first">An <i>italic</i> word and <code>x = 1</code> stay apart here.</p>`,
          `<ul><li id="item">A list item to translate.</li></ul>`,
          `<table><tr><td id="cell">A table cell to translate.</td></tr></table>`,
          prose(40),
        ].join("\n"),
      },
      { id: "c2", title: "Chapter 2", body: prose(4) },
      { id: "c3", title: "Chapter 3", body: prose(40) },
    ],
  });

// The elements a translation may hold: those of the format markers, its own spans and breaks, and
// the blocks a stored translation may bring.
const INLINE =
  "a abbr b bdi bdo br cite code data del dfn em hr i ins kbd li mark ol q s samp small span strong sub sup time u ul var wbr pre p div";

// What the shown section holds: the first paragraph's translation markup and text, how many
// translations there are, and the elements inside translations that are not inline ones or carry
// a handler, a script address or a style loading something.
const shown = (shell: LaunchedShell) =>
  shell.session.execute<{
    first: string | null;
    firstText: string | null;
    count: number;
    foreign: string[];
    pwned: unknown;
  }>(
    `const view = document.querySelector("vellis-view");
     const doc = view?.lastLocation?.range?.startContainer.ownerDocument;
     const first = doc?.querySelector('#first span[data-translation="yes"][lang]');
     const inline = arguments[0].split(" ");
     const foreign = doc
       ? [...doc.querySelectorAll('[data-translation="yes"] *')].filter(
           (e) =>
             !inline.includes(e.localName) ||
             [...e.attributes].some((a) => /^on/i.test(a.name) || /javascript:|url[(]/i.test(a.value)),
         )
       : [];
     return {
       first: first ? first.innerHTML : null,
       firstText: first ? first.textContent : null,
       count: doc ? doc.querySelectorAll('span[data-translation="yes"][lang]').length : 0,
       foreign: foreign.map((e) => e.outerHTML),
       pwned: window.__pwned ?? null,
     };`,
    INLINE,
  );

// Every zh translation of the stored records replaced by markup of someone else's, marked "TAMPERED".
const tamperStored = (shell: LaunchedShell, markup: string) =>
  shell.session.executeAsync<number>(
    `const markup = arguments[0];
     const open = indexedDB.open("AppFileSystem");
     open.onerror = () => done(-1);
     open.onsuccess = () => {
       const tx = open.result.transaction("bookTranslation", "readwrite");
       const store = tx.objectStore("bookTranslation");
       let changed = 0;
       store.getAll().onsuccess = (event) => {
         for (const record of event.target.result) {
           for (const entry of Object.values(record.translations ?? {})) {
             if (!entry.translation?.zh) continue;
             entry.translation.zh =
               '<span data-translation="yes" data-translation-lang="zh" lang="zh" onclick="window.__pwned=20">TAMPERED ' + markup + "</span>";
             changed++;
           }
           store.put(record);
         }
       };
       tx.oncomplete = () => { open.result.close(); done(changed); };
       tx.onerror = () => done(-1);
     };`,
    markup,
  );

// How many retry marks the shown section holds.
const retries = (shell: LaunchedShell) =>
  shell.session.execute<number>(
    `const doc = document.querySelector("vellis-view")?.lastLocation?.range?.startContainer.ownerDocument;
     return doc ? doc.querySelectorAll('[data-translation-retry="yes"]').length : 0;`,
  );
// Clicks the first paragraph's retry mark; false when it has none (any more).
const retryFirst = (shell: LaunchedShell) =>
  shell.session.execute<boolean>(
    `const doc = document.querySelector("vellis-view").lastLocation.range.startContainer.ownerDocument;
     const mark = doc.querySelector('#first > [data-translation-retry="yes"]');
     if (mark) mark.click();
     return Boolean(mark);`,
  );

describe.skipIf(!existsSync(launcherBinary))("full-book translation in our binary", () => {
  let service: AccountService;
  let home: AppHome;
  let shell: LaunchedShell | undefined;

  let storage: ObjectStorage | undefined;
  let beacon: Awaited<ReturnType<typeof startBeacon>>;
  // The hostile answer texts, appended to every translation the stand-in gives.
  let hostile = "";

  // While failing, every book translation request fails; else it answers as the stand-in does.
  let failing = false;
  // While lost, the service lacks the book until a file is bound to it again.
  let lost = false;
  const missing = () => lost && service.requestsTo(BIND_PATH, "POST").length === 0;
  let toldMissing = 0;

  beforeAll(async () => {
    beacon = await startBeacon();
    hostile = hostileAnswers(beacon.url)
      .map((row) => row.answer)
      .join(" ");
    service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    service.script(BOOK_TRANSLATE_PATH, {
      handle: (request, response) => {
        const { paragraphs = [] } = JSON.parse(request.body) as {
          paragraphs?: { cfi: string; text: string }[];
        };
        const envelope = failing
          ? { code: 500, message: "translation unavailable" }
          : missing() && ++toldMissing
            ? { code: BOOK_NOT_ON_SERVICE, message: "book not found" }
            : {
                code: 0,
                data: {
                  paragraphs: paragraphs.map((p) => ({
                    cfi: p.cfi,
                    translation: `${markerKeepingTranslation(p.text)} ${hostile}`,
                  })),
                },
              };
        response.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(envelope));
      },
    });
    // The service holds every book asked for, with its file.
    service.script(BRIEF_PATH, {
      handle: (request, response) => {
        const bookId = request.query.bookIds ?? "";
        response
          .writeHead(200, { "Content-Type": "application/json" })
          .end(JSON.stringify({ code: 0, data: [{ bookId, deletedFile: missing() }] }));
      },
    });
    service.script("/api/users/v2/voices", { envelope: { code: 0, data: VOICES } });
    // A ready cloned voice adds its language to the targets.
    service.script("/api/listening/voices/clones/list", {
      envelope: { code: 0, data: [{ voiceId: 7, ttsId: "clone-7", title: "Mine", lang: "fr", status: 1 }] },
    });
    home = new AppHome();
  });
  afterAll(async () => {
    await shell?.stop().catch(() => undefined);
    home?.remove();
    await storage?.close();
    await service?.stop();
    await beacon?.close();
  });

  it("translates what is shown, retries failed paragraphs, reuses stored ones and removes them when off", async () => {
    const path = join(home.root, "Translated Book.epub");
    writeFileSync(path, await book());
    shell = await launchServiceShell(service, home, {}, { books: [path] });
    const running = shell;
    const click = (selector: string) =>
      poll(
        async () =>
          (await running.session.execute<boolean>(
            `const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;`,
            selector,
          ))
            ? true
            : undefined,
        { what: selector, timeoutMs: 60_000 },
      );
    // The reader's default target is Chinese (the interface's English is the book's own).
    await running.session.execute(`
      const user = JSON.parse(localStorage.getItem("user") || "null");
      const key = user && user.userId ? "userLocalCache." + user.userId : "defaultLocalCache";
      const cache = JSON.parse(localStorage.getItem(key) || "{}");
      cache.fullBookTranslateGlobalConfig = { targetLanguage: "zh" };
      localStorage.setItem(key, JSON.stringify(cache));`);
    await click('[data-testid="translation-switch"]');
    // The dialog shows the book's language once it is detected.
    await poll(
      async () =>
        (
          await running.session.execute<string | null>(
            `return document.querySelector('[data-testid="translation-source"]')?.textContent ?? null`,
          )
        )?.includes("English")
          ? true
          : undefined,
      { what: "the dialog's detected source", timeoutMs: 30_000 },
    );
    await running.session.click(await running.session.find('[data-testid="translation-target"]'));
    const optionTitles = () =>
      running.session.execute<string[]>(
        `return [...document.querySelectorAll('[class*="select-item-option"]')].map((o) => o.getAttribute("title") ?? o.textContent);`,
      );
    const targets = await poll(() => optionTitles().then((titles) => (titles.length ? titles : undefined)), {
      what: "the dialog's targets",
    });
    expect(targets).toEqual(expect.arrayContaining(["English", "Chinese", "French"]));
    // The first requests fail twice: the visible paragraphs get retry marks; a retry (here the
    // first paragraph's) translates its paragraph alone.
    failing = true;
    await click('[data-testid="translation-confirm"]');
    await poll(() => retries(running).then((n) => (n > 1 ? true : undefined)), {
      what: "the retry marks",
      timeoutMs: 60_000,
    });
    expect(service.requestsTo(BOOK_TRANSLATE_PATH, "POST").length).toBeGreaterThanOrEqual(2);
    failing = false;
    const clicked = await retryFirst(running);
    const first = await poll(() => shown(running).then((s) => (s.first ? s : undefined)), {
      what: "the first paragraph's translation",
      timeoutMs: 30_000,
    });
    expect(first.first).toMatch(new RegExp(`<i[^>]*>${standInTranslation("italic")}</i>`));
    expect(first.first).toMatch(/<code[^>]*>x = 1<\/code>/);
    expect(first.pwned).toBeNull();
    expect(first.foreign).toEqual([]);
    expect(first.firstText).toContain('<img src=x onerror="window.__pwned=1">');
    const alone = service
      .requestsTo(BOOK_TRANSLATE_PATH, "POST")
      .map((r) => JSON.parse(r.body) as { paragraphs: { text: string }[] })
      .find((body) => body.paragraphs.length === 1 && body.paragraphs[0]!.text.includes("FMT_1]]italic"));
    // A relocation's own run may have translated it first; a retry asks for its paragraph alone.
    if (clicked) expect(alone).toMatchObject({ bookFileType: "epub", bookLang: "en", toLang: "zh" });

    // The next page follows after the pause.
    const sent = service.requestsTo(BOOK_TRANSLATE_PATH, "POST").length;
    const firstPage = await running.session.execute<string>(
      `return document.querySelector("vellis-view").lastLocation.cfi;`,
    );
    await running.session.execute(`document.querySelector("vellis-view").next();`);
    await poll(() => (service.requestsTo(BOOK_TRANSLATE_PATH, "POST").length > sent ? true : undefined), {
      what: "the next page's request",
      timeoutMs: 30_000,
    });

    // Another chapter and back: the first page's translations come from the store.
    const askedForFirst = () =>
      service.requestsTo(BOOK_TRANSLATE_PATH, "POST").filter((r) => r.body.includes("FMT_1]]italic")).length;
    const asked = askedForFirst();
    await running.session.execute(`const v = document.querySelector("vellis-view"); v.goTo(1);`);
    await poll(
      () =>
        running.session
          .execute<number>(
            `return document.querySelector("vellis-view").lastLocation?.section?.current ?? -1;`,
          )
          .then((i) => (i === 1 ? true : undefined)),
      { what: "the second chapter" },
    );
    // What the chapter's document holds as it loads, before any relocation is handled.
    await running.session.execute(
      `window.__atLoad = [];
       document.querySelector("vellis-view").addEventListener("load", (e) => window.__atLoad.push(
         e.detail.doc.querySelectorAll('#first span[data-translation="yes"][lang]').length));`,
    );
    // Meanwhile the stored translations are changed behind the application's back.
    expect(await tamperStored(running, hostile)).toBeGreaterThan(0);
    await running.session.execute(`document.querySelector("vellis-view").goTo(arguments[0]);`, firstPage);
    const tampered = await poll(() => shown(running).then((s) => (s.first ? s : undefined)), {
      what: "the first page's stored translations",
      timeoutMs: 30_000,
    });
    expect(await running.session.execute<number[]>(`return window.__atLoad;`)).toEqual([1]);
    expect(askedForFirst()).toBe(asked);
    expect(tampered.firstText).toContain("TAMPERED");
    expect(tampered.foreign).toEqual([]);
    expect(tampered.pwned).toBeNull();

    // A place inside translated text resolves to the original paragraph, and CFIs of original
    // text are the same with translations shown as without.
    const places = () =>
      running.session.execute<{ inFirst: boolean; inTranslation: boolean; item: string }>(
        `const view = document.querySelector("vellis-view");
         const index = view.lastLocation.section.current;
         const doc = view.lastLocation.range.startContainer.ownerDocument;
         const item = doc.createRange();
         item.selectNodeContents(doc.querySelector("#item").firstChild);
         const translated = doc.querySelector('#first span[data-translation="yes"][lang]');
         if (!translated) return { inFirst: false, inTranslation: false, item: view.getCFI(index, item) };
         const text = doc.createTreeWalker(translated, NodeFilter.SHOW_TEXT).nextNode();
         const inside = doc.createRange();
         inside.setStart(text, 1);
         inside.setEnd(text, 3);
         const back = view.resolveCFI(view.getCFI(index, inside)).anchor(doc);
         const node = back.startContainer.nodeType === 3 ? back.startContainer.parentElement : back.startContainer;
         return {
           inFirst: Boolean(node.closest("#first")),
           inTranslation: Boolean(node.closest('[data-translation="yes"]')),
           item: view.getCFI(index, item),
         };`,
      );
    // The view reports where it stands once it has laid the page out; on a loaded machine that
    // can come after the translations show.
    await poll(
      async () =>
        (await running.session.execute<boolean>(
          'return Boolean(document.querySelector("vellis-view")?.lastLocation?.range)',
        ))
          ? true
          : undefined,
      { what: "the view's location", timeoutMs: 30_000 },
    );
    const translatedPlaces = await places();
    expect(translatedPlaces).toMatchObject({ inFirst: true, inTranslation: false });

    await click('[data-testid="translation-switch"][aria-pressed="true"]');
    await poll(() => shown(running).then((s) => (s.count === 0 ? true : undefined)), {
      what: "the translations removed",
      timeoutMs: 30_000,
    });
    const plainPlaces = await poll(places, { what: "the places in the reopened view", timeoutMs: 30_000 });
    expect(plainPlaces.item).toBe(translatedPlaces.item);

    // Switched on again for another target, the page shows that target's translations and none of
    // the stored Chinese ones.
    const french = () =>
      running.session.execute<{ fr: number; zh: number }>(
        `const doc = document.querySelector("vellis-view")?.lastLocation?.range?.startContainer.ownerDocument;
         const count = (lang) => doc ? doc.querySelectorAll('span[data-translation="yes"][lang="' + lang + '"]').length : 0;
         return { fr: count("fr"), zh: count("zh") };`,
      );
    await click('[data-testid="translation-switch"][aria-pressed="false"]');
    await running.session.click(await running.session.find('[data-testid="translation-target"]'));
    await poll(
      () =>
        running.session
          .execute<boolean>(
            `const option = [...document.querySelectorAll('[class*="select-item-option"]')].find((o) => (o.getAttribute("title") ?? o.textContent) === "French");
             if (option) option.click();
             return Boolean(option);`,
          )
          .then((found) => (found ? true : undefined)),
      { what: "the French target" },
    );
    await click('[data-testid="translation-confirm"]');
    await poll(() => french().then((n) => (n.fr > 0 && n.zh === 0 ? true : undefined)), {
      what: "French translations and no Chinese ones",
      timeoutMs: 60_000,
    });
    expect(
      service.requestsTo(BOOK_TRANSLATE_PATH, "POST").some((r) => r.body.includes('"toLang":"fr"')),
    ).toBe(true);
    await click('[data-testid="translation-switch"][aria-pressed="true"]');
    await poll(() => shown(running).then((s) => (s.count === 0 ? true : undefined)), {
      what: "the French translations removed",
      timeoutMs: 30_000,
    });
  }, 300_000);

  it("uploads a book the service lost once for every request that found it missing, then translates the page", async () => {
    const running = shell!;
    // The upload's own stand-ins: the file service with its storage, and the shelf's sync.
    const files = createFileService({ storageOrigin: () => storage!.origin });
    storage = await startObjectStorage(files, service.tls);
    service.mount(fileServiceMount(files));
    service.mount(createSyncService().handle);
    lost = true;
    // A chapter not translated yet, shown while the translation is off.
    await running.session.execute(`document.querySelector("vellis-view").goTo(2);`);
    await poll(
      () =>
        running.session
          .execute<number>(
            `return document.querySelector("vellis-view").lastLocation?.section?.current ?? -1;`,
          )
          .then((i) => (i === 2 ? true : undefined)),
      { what: "the third chapter", timeoutMs: 30_000 },
    );
    const asked = service.requestsTo(BOOK_TRANSLATE_PATH, "POST").length;
    const click = (selector: string) =>
      poll(
        async () =>
          (await running.session.execute<boolean>(
            `const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;`,
            selector,
          ))
            ? true
            : undefined,
        { what: selector, timeoutMs: 60_000 },
      );
    await click('[data-testid="translation-switch"][aria-pressed="false"]');
    await click('[data-testid="translation-confirm"]');
    // Loading marks and retry marks of the shown section.
    const marks = () =>
      running.session.execute<{ loading: number; retry: number }>(
        `const doc = document.querySelector("vellis-view")?.lastLocation?.range?.startContainer.ownerDocument;
         return {
           loading: doc ? doc.querySelectorAll('[data-translation-loading="yes"]').length : -1,
           retry: doc ? doc.querySelectorAll('[data-translation-retry="yes"]').length : -1,
         };`,
      );
    const page = await poll(
      () =>
        Promise.all([shown(running), marks()]).then(([s, m]) =>
          s.count >= 2 && m.loading === 0 && m.retry === 0 ? s : undefined,
        ),
      { what: "the page translated after the upload", timeoutMs: 120_000 },
    );
    expect(toldMissing).toBeGreaterThanOrEqual(1);
    expect(service.requestsTo(BOOK_TRANSLATE_PATH, "POST").length - asked).toBeGreaterThan(toldMissing);
    expect(service.requestsTo(BIND_PATH, "POST")).toHaveLength(1);
    expect(page.pwned).toBeNull();
    expect(page.foreign).toEqual([]);
    expect(beacon.hits).toEqual([]);
  }, 300_000);
});
