// Book search in our binary: the service launcher against the account-service stand-in with the
// store-search, file and sync stand-ins on its origin. A signed-in reader confirms the disclaimer
// for good, chooses two stores, gets keyword results store by store, sends a result without a
// service copy to the system browser, gets an AI answer with six covered results and five title
// pre-searches, reads the first AI result from its detail page, and sees a failed copy stay; the
// pages' usage events reach the stand-in's analytics receiver (the application built to send there).
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService, USAGE_EVENTS_PATH } from "../support/accountService";
import { buildEpub, paragraphs } from "../support/epub";
import {
  createFileService,
  fileServiceMount,
  startObjectStorage,
  type FileService,
  type ObjectStorage,
} from "../support/fileService";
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
import {
  createStoreSearchService,
  type StandInCopy,
  type StoreSearchService,
} from "../support/storeSearchService";
import { createSyncService, type SyncService } from "../support/syncService";
import { buildWebResources, type WebResources } from "../support/webResources";

const AI_TITLES = [
  "Sea Book One",
  "Sea Book Two",
  "Sea Book Three",
  "Sea Book Four",
  "Sea Book Five",
  "Sea Book Six",
];
// Texts of the service that would run script if they were markup.
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const copyOf = (title: string, s3Id: string): StandInCopy => ({
  title,
  author: "Ann Author",
  storeId: "gb",
  s3Id,
  format: "EPUB",
  description:
    '<p style="position:fixed;inset:0">A calm <span onmouseover="window.__pwned=1">sea</span></p><br>',
});

// Whether a file of the engine's storage under `dir` holds `needle` (UTF-8 or UTF-16).
function storedOnDisk(dir: string, needle: string): boolean {
  const patterns = [Buffer.from(needle, "utf8"), Buffer.from(needle, "utf16le")];
  const walk = (path: string): boolean => {
    if (!existsSync(path)) return false;
    const entry = statSync(path);
    if (entry.isDirectory()) return readdirSync(path).some((name) => walk(join(path, name)));
    // Only plain files: the home also holds the deep-link pipe, whose read would block.
    if (!entry.isFile()) return false;
    const bytes = readFileSync(path);
    return patterns.some((pattern) => bytes.includes(pattern));
  };
  return walk(dir);
}

describe.skipIf(!existsSync(launcherBinary))("book search in our binary", () => {
  let service: AccountService;
  let stores: StoreSearchService;
  let files: FileService;
  let storage: ObjectStorage;
  let sync: SyncService;
  let home: AppHome;
  let shell: LaunchedShell | undefined;
  let resources: WebResources | undefined;
  let epub: Buffer;

  const run = <T>(script: string) => shell!.session.execute<T>(script);
  const text = (css: string) =>
    run<string>(`return document.querySelector(${JSON.stringify(css)})?.textContent ?? ""`);
  const count = (css: string) =>
    run<number>(`return document.querySelectorAll(${JSON.stringify(css)}).length`);
  const click = (css: string) =>
    poll(
      () =>
        run<boolean>(
          `const e = document.querySelector(${JSON.stringify(css)}); if (!e) return false; e.click(); return true;`,
        ),
      {
        what: css,
      },
    );
  const clickText = (css: string, label: string) =>
    poll(
      () =>
        run<boolean>(
          `const e = [...document.querySelectorAll(${JSON.stringify(css)})].find((x) => x.textContent.trim() === ${JSON.stringify(label)}); if (!e) return false; e.click(); return true;`,
        ),
      { what: `${css} "${label}"` },
    );
  const go = (path: string) =>
    run(
      `history.pushState(null, "", ${JSON.stringify(path)}); window.dispatchEvent(new Event("quorvel:navigation"));`,
    );
  const pathname = () => run<string>("return location.pathname");
  const typeQuery = async (query: string) => {
    const area = await poll(() => shell!.session.find("[data-testid=find-query]"), {
      what: "the query field",
    });
    await shell!.session.sendKeys(area, query);
    await shell!.session.sendKeys(area, "\uE007");
  };

  async function launch(): Promise<void> {
    shell = await launchServiceShell(service, home, { QV_TEST_WEB_RESOURCES: resources!.file });
    await shell.session.setTimeouts({ script: 60_000 });
  }

  async function openSearch(): Promise<void> {
    await shelfLoaded(shell!);
    await clickText(".sidebar-item", "Smart Search");
    await poll(async () => (await count("[data-testid=find-query]")) === 1, { what: "the search page" });
  }

  beforeAll(async () => {
    epub = Buffer.from(
      await buildEpub({ title: AI_TITLES[0], chapters: [{ id: "c1", title: "One", body: paragraphs(3) }] }),
    );
    service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    files = createFileService({ storageOrigin: () => storage.origin });
    storage = await startObjectStorage(files, service.tls);
    sync = createSyncService();
    stores = createStoreSearchService({
      stores: [
        { id: "ol", name: "Open Library" },
        { id: "gb", name: "Gutenberg" },
        { id: "sa", name: HOSTILE },
      ],
      keywordQueries: ["Dune"],
      keywordResults: {
        ol: [
          {
            title: "Dune",
            author: "Frank Herbert",
            storeId: "ol",
            detailUrl: "https://store.test/dune?ed=1&x=2",
          },
          {
            title: "Dune Refused",
            author: HOSTILE,
            storeId: "ol",
            detailUrl: "javascript:window.__pwned=1",
            cover: "file:///etc/hostname",
          },
        ],
        gb: [{ title: "Dune Messiah", author: "Frank Herbert", storeId: "gb", s3Id: "s3-messiah" }],
      },
      ai: {
        process: ["You want a quiet book ", "about the sea."],
        overall: "Six calm sea stories.",
        suggestions: ["calm lakes", "old harbours"],
        results: AI_TITLES.map((title) => ({
          title,
          author: "Ann Author",
          recommendedWords: `Why ${title}`,
        })),
      },
      titles: Object.fromEntries(AI_TITLES.map((title, at) => [title, [copyOf(title, `s3-ai-${at}`)]])),
      tips: [
        { group: "mood", tips: ["something calm", "something dark"] },
        { group: "topic", tips: [HOSTILE] },
      ],
      statuses: { "s3-ai-0": [0, 1], "s3-messiah": [4] },
      onReady: (bookId, copy) => {
        const entry = {
          title: copy.title,
          author: copy.author,
          sourceFileType: "epub",
          sourceFileMd5: `md5-${bookId}`,
        };
        const bookFile = files.addBook(bookId, epub, { ...entry, status: 1 }, "application/epub+zip");
        sync.addBooks([{ bookId, ...entry, bookFile } as { bookId: string; title: string }]);
        return { ...entry, bookFile };
      },
    });
    // The search stand-in answers its pending books before the file stand-in answers the rest.
    service.mount(stores.handle);
    service.mount(fileServiceMount(files));
    service.mount(sync.handle);
    resources = await buildWebResources({ VITE_QV_ANALYTICS_ENDPOINT: service.url(USAGE_EVENTS_PATH) });
    home = new AppHome();
    await launch();
    await signIn(shell!, service);
  }, 240_000);
  afterAll(async () => {
    await shell?.stop();
    home?.remove();
    resources?.remove();
    await storage?.close();
    await service?.stop();
  });

  it("the disclaimer confirmed for good stays away after a restart", async () => {
    await openSearch();
    await poll(async () => (await count("[data-testid=find-disclaimer]")) === 1, { what: "the disclaimer" });
    await click(".find-disclaimer-footer input[type=checkbox]");
    await click("[data-testid=find-disclaimer-confirm]");
    // The engine writes local storage to disk in its own time: the restart waits for it.
    await poll(() => storedOnDisk(home.root, "palvex-no-disclaimer"), {
      what: "the dismissal on disk",
      timeoutMs: 30_000,
    });
    await shell!.stop();
    await launch();
    await openSearch();
    // The stores of the service have arrived, so the page has run its start.
    await poll(async () => (await text("[data-testid=find-stores-button]")).includes("0"), {
      what: "the stores",
    });
    expect(await count("[data-testid=find-disclaimer]")).toBe(0);
  });

  it("two chosen stores give keyword results store by store; a result without a copy opens its store page", async () => {
    await click("[data-testid=find-stores-button]");
    await poll(async () => (await count(".find-stores-list label")) === 3, { what: "the store list" });
    await clickText(".find-stores-list label", "Gutenberg");
    await poll(async () => (await text(".find-stores-count")).includes("2"), { what: "two stores chosen" });
    await clickText(".find-stores button", "Save");
    await poll(() => stores.saved.length === 1, { what: "the saved stores" });
    expect({ ...stores.saved[0], stores: [...stores.saved[0]!.stores].sort() }).toEqual({
      stores: ["gb", "ol"],
      size: 10,
    });
    await poll(async () => (await text("[data-testid=find-stores-button]")).includes("2"), {
      what: "the chosen count",
    });

    await typeQuery("Dune");
    await poll(async () => (await text("[data-testid=find-progress]")) === "1/2", {
      what: "the first store",
    });
    expect(await count("[data-testid=find-result]")).toBe(2);
    stores.openGates();
    await poll(async () => (await text("[data-testid=find-progress]")) === "2/2", {
      what: "the second store",
    });
    await poll(async () => (await count("[data-testid=find-result]")) === 3, {
      what: "both stores' results",
    });
    const keyword = service.requests.find((request) => request.path === "/api/stores/books");
    expect(keyword?.query).toEqual({
      query: "Dune",
      stores: expect.stringMatching(/^(ol,gb|gb,ol)$/),
      size: "10",
    });

    const before = home.browserVisits().length;
    await clickText("[data-testid=find-result] .find-card-title", "Dune");
    const visit = await poll(() => home.browserVisits()[before], { what: "the store page in the browser" });
    expect(visit).toBe("https://store.test/dune?ed=1&x=2");

    // A service's text shows as text and a cover outside the web is not drawn (none here is an
    // image); an address the opener refuses says so and opens nothing.
    expect(await count("[data-testid=find-result] img")).toBe(0);
    expect(
      await run<string[]>(
        `return [...document.querySelectorAll(".find-card-author")].map((e) => e.textContent)`,
      ),
    ).toContain(HOSTILE);
    await clickText("[data-testid=find-result] .find-card-title", "Dune Refused");
    await poll(async () => (await text(".quorvel-message")).includes("Action failed, please try again"), {
      what: "the refusal",
    });
    expect(home.browserVisits()).toHaveLength(before + 1);
  });

  it("a description gets the AI's explanation, answer, follow-ups, six covered results and five pre-searches", async () => {
    // The components' style variables stay in the document from view to view (a style sheet put
    // in or taken out has the engine compute every style again).
    const styleVariables = () =>
      run<string[]>(
        `return [...document.head.querySelectorAll("style[data-token-hash]")].map((s) => s.getAttribute("data-css-hash")).sort()`,
      );
    const onResults = await styleVariables();
    await click(".find-result-bar button");
    await poll(() => shell!.session.find("[data-testid=find-query]"), { what: "the start view" });
    expect(await styleVariables()).toEqual(onResults);
    await typeQuery("a quiet book about the sea");
    // The explanation is typed out: seen part way, then whole, while the stream holds the rest.
    const typed = new Set<string>();
    await poll(
      async () => {
        typed.add(await text("[data-testid=find-explanation]"));
        return typed.has("You want a quiet book about the sea.");
      },
      { what: "the typed explanation" },
    );
    expect([...typed].some((part) => part.length > 0 && part.length < 20)).toBe(true);
    stores.openGates();
    await poll(async () => (await count("[data-testid=find-ai-result]")) === 6, { what: "six AI results" });
    expect(await text("[data-testid=find-answer]")).toBe("Six calm sea stories.");
    expect(await text("[data-testid=find-follow-ups]")).toContain("old harbours");
    await poll(async () => (await count("[data-testid=find-ai-result] img.find-cover")) === 6, {
      what: "six covers",
    });
    await poll(() => stores.titleSearches.length === 5, { what: "five title searches", timeoutMs: 30_000 });
    expect(stores.titleSearches.map((search) => search.title)).toEqual(AI_TITLES.slice(0, 5));
    const gaps = stores.titleSearches.slice(1).map((search, at) => search.at - stores.titleSearches[at]!.at);
    for (const gap of gaps) expect(gap).toBeGreaterThanOrEqual(400);
  });

  it("the first AI result's copy is read: added, ready on the second poll, the reader routed to it and the book on the shelf", async () => {
    await click("[data-testid=find-ai-result]");
    await poll(async () => (await count("[data-testid=find-detail-read]")) === 1, { what: "the found copy" });
    expect(await text("[data-testid=find-detail-title]")).toBe(AI_TITLES[0]);
    // The description keeps its text without its attributes.
    expect(
      await run<number>(
        'return document.querySelectorAll("[data-testid=find-description] [style], [data-testid=find-description] [onmouseover]").length',
      ),
    ).toBe(0);
    await click("[data-testid=find-detail-read]");
    await poll(async () => (await pathname()) === "/reader", { what: "the reader", timeoutMs: 60_000 });
    expect(await run<string>("return location.search")).toBe("?ids=found-1");
    // The merged record carries the copy's file: the reader downloads and shows its text.
    await poll(
      () =>
        run<boolean>(
          'return !!document.querySelector(".reader-content vellis-view")?.lastLocation?.range?.toString().includes("Para 0:")',
        ),
      { what: "the book's text in the reader", timeoutMs: 60_000 },
    );
    expect(stores.added).toMatchObject([{ bookId: "found-1", s3Id: "s3-ai-0", polls: 2, ready: true }]);
    await go("/library");
    await poll(async () => (await text(".library-page")).includes(AI_TITLES[0]!), {
      what: "the book on the shelf",
    });
    expect(await run<unknown>("return window.__pwned")).toBeNull();
  });

  it("a detail carried in the address keeps only bare br, p and span of its description", async () => {
    const corpus = [
      HOSTILE,
      '<svg onload="window.__pwned=1"><circle/></svg>',
      '<a href="javascript:window.__pwned=1">link</a>',
      '<span onmouseover="window.__pwned=1">hover</span>',
      '<p style="position:fixed;inset:0">cover</p>',
      "<style>body{display:none}</style>",
      '<iframe srcdoc="<script>parent.__pwned=1</script>"></iframe>',
      "<p>kept<br>line</p>",
    ].join("");
    const address = new URLSearchParams({ title: AI_TITLES[1]!, author: "Ann Author", desc: corpus });
    await go(`/library?${address.toString()}`);
    await poll(async () => (await text("[data-testid=find-description]")).includes("kept"), {
      what: "the description",
    });
    expect(await pathname()).toBe("/library/libraryDetail");
    const elements = await run<string[]>(
      `return [...document.querySelectorAll("[data-testid=find-description] *")].map((e) => e.localName + [...e.attributes].map((a) => " " + a.name).join(""))`,
    );
    expect(new Set(elements)).toEqual(new Set(["span", "p", "br"]));
    // An image of this page that fails has had its error event: one of the corpus would have too.
    await run(
      `return new Promise((done) => { const probe = new Image(); probe.onerror = () => done(true); probe.src = "x"; })`,
    );
    expect(await run<unknown>("return window.__pwned")).toBeNull();
    // The next detail is opened afresh.
    await go("/library");
  });

  it("a copy the service fails shows the failure and stays", async () => {
    await run(
      `sessionStorage.setItem("palvex-search-detail", ${JSON.stringify(
        JSON.stringify({ title: "Dune Messiah", author: "Frank Herbert", storeId: "gb", s3Id: "s3-messiah" }),
      )});`,
    );
    await go("/library/libraryDetail");
    await click("[data-testid=find-detail-read]");
    await poll(async () => (await text(".quorvel-message")).includes("Failed to download: Dune Messiah"), {
      what: "the failure message",
      timeoutMs: 30_000,
    });
    expect(await pathname()).toBe("/library/libraryDetail");
  });

  it("the pages' usage events reach the analytics receiver", async () => {
    await go("/library");
    await shelfLoaded(shell!);
    await clickText(".library-page button", "Smart Search");
    await poll(async () => (await pathname()) === "/library/libraryFindBooks", { what: "the search page" });
    type Sent = { event: string; properties: Record<string, unknown> };
    const sent = () => service.usageEvents as Sent[];
    const expected = [
      "webapp_library_click_findBooks",
      "webapp_libraryFindBooks_show_page",
      "webapp_libraryFindBooks_show_storeSettings",
      "webapp_libraryFindBooks_logic_storeSettings",
      "webapp_libraryFindBooks_click_search",
      "webapp_libraryFindBooks_logic_reportSearchType",
      "webapp_libraryFindBooks_click_searchResult",
      "webapp_libraryFindBooks_logic_AIBookListLoad",
      "webapp_libraryFindBooks_click_AISearchBook",
      "webapp_libraryBookDetail_show_page",
      "webapp_libraryBookDetail_logic_pageLoad",
      "webapp_libraryBookDetail_click_read",
      "webapp_libraryBookDetail_logic_readError",
    ];
    const missing = () => expected.filter((id) => !sent().some((event) => event.event === id));
    await poll(() => missing().length === 0, { what: "the usage events", timeoutMs: 30_000 }).catch(() => {
      throw new Error(`usage events missing: ${missing().join(", ")}`);
    });
    const of = (id: string) =>
      sent()
        .filter((event) => event.event === id)
        .map((event) => event.properties);
    expect(of("webapp_libraryFindBooks_logic_storeSettings")[0]).toMatchObject({
      result: "success",
      storeCount: 2,
      size: 10,
    });
    expect(new Set(of("webapp_libraryFindBooks_logic_reportSearchType").map((p) => p.type))).toEqual(
      new Set(["keyword", "ai"]),
    );
    expect(of("webapp_libraryFindBooks_logic_AIBookListLoad")[0]).toMatchObject({ count: 6 });
    expect(of("webapp_libraryFindBooks_click_searchResult")[0]).toMatchObject({
      storeId: expect.any(String),
      copy: false,
    });
    expect(of("webapp_libraryBookDetail_logic_readError")[0]).toMatchObject({ reason: "download" });
    expect(of("webapp_libraryFindBooks_click_search")[0]).toMatchObject({ platform: "pc", source: "input" });
  });
});
