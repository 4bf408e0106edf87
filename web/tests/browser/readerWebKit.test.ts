// The reader in our own binary (WebKitGTK under WebKitWebDriver, temporary data directories): an
// EPUB given at launch opens, pages with the page arrows, and keeps its place across a reopen, a
// killed process and a quit through the window, online and in a network namespace with loopback
// only (where WebKit reports the network down); its section label stands over the visible text.
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { buildEpub } from "../support/epub";
import { poll } from "../support/processes";
import { newestSavedPosition } from "../support/savedPosition";
import { AppHome, ShellApp } from "../support/shell";

interface Position {
  cfi: string | null;
  word: string | null;
}

const paragraphs = (chapter: number) =>
  Array.from(
    { length: 40 },
    (_, i) => `<p>Chapter ${chapter} paragraph ${i} ${"word ".repeat(30)}marker-${chapter}-${i}</p>`,
  ).join("\n");

const readPosition = (app: ShellApp) =>
  app.session.execute<Position>(`
    const location = document.querySelector("vellis-view")?.lastLocation;
    const text = location?.range?.toString() ?? "";
    return { cfi: location?.cfi ?? null, word: /marker-\\d+-\\d+/.exec(text)?.[0] ?? null };`);

const newestSaved = (app: ShellApp) => newestSavedPosition(app.session);

const goInside = (app: ShellApp, path: string) =>
  app.session.execute(
    `history.pushState(null, "", arguments[0]); window.dispatchEvent(new Event("quorvel:navigation"));`,
    path,
  );

// Right after a start, the start-up's own route can replace an address pushed while it ran: the
// reader's address is pushed again until it holds.
async function waitForOpen(app: ShellApp, path?: string): Promise<Position> {
  return poll(
    async () => {
      if (path && (await app.session.execute<string>("return location.pathname")) !== "/reader")
        await goInside(app, path);
      const position = await readPosition(app);
      return position.cfi && position.word ? position : undefined;
    },
    { what: "the book open with a visible marker", timeoutMs: 60_000 },
  );
}

// A click that lands while a section is still being laid out is dropped by the paginator, so an
// unanswered click is repeated.
async function turnPages(app: ShellApp, count: number): Promise<Position> {
  let position = await readPosition(app);
  for (let i = 0; i < count; i++) {
    const before = position.cfi;
    position = await poll(
      async () => {
        await app.session.execute(
          `document.querySelector('.reader-page-arrow[aria-label="Next page"]').click();`,
        );
        return poll(
          async () => {
            const next = await readPosition(app);
            return next.cfi !== before && next.word ? next : undefined;
          },
          { what: "the page to move", timeoutMs: 1_500 },
        ).catch(() => undefined);
      },
      { what: "the next page", timeoutMs: 20_000 },
    );
  }
  return position;
}

const waitForSaved = (app: ShellApp, cfi: string) =>
  poll(async () => ((await newestSaved(app)) === cfi ? true : undefined), {
    what: `the position record ${cfi}`,
    timeoutMs: 15_000,
  });

const readerPath = (app: ShellApp) =>
  poll(
    async () => {
      const path = await app.session.execute<string>("return location.pathname + location.search");
      return /^\/reader\?ids=/.test(path) ? path : undefined;
    },
    { what: "the reader with the launched book", timeoutMs: 60_000 },
  );

/** The left edge of the visible text and of the section label, in the page's coordinates. */
const leftEdges = (app: ShellApp) =>
  app.session.execute<{ text: number; label: number }>(`
    const range = document.querySelector("vellis-view")?.lastLocation?.range;
    const frame = range?.startContainer.ownerDocument?.defaultView?.frameElement;
    const label = document.querySelector(".reader-section-label");
    return {
      text: (frame?.getBoundingClientRect().left ?? 0) + (range?.getBoundingClientRect().left ?? 0),
      label: label?.getBoundingClientRect().left ?? -1,
    };`);

// A network namespace of our own needs the right to make one (root or user namespaces) and `ip`
// to bring its loopback up.
const namespaces = spawnSync("unshare", ["--net", "ip", "link", "set", "lo", "up"]).status === 0;

describe("the reader in our binary", () => {
  let home: AppHome | undefined;
  let app: ShellApp | undefined;
  let epub: Uint8Array;

  beforeAll(async () => {
    epub = await buildEpub({
      title: "Road Book",
      chapters: [1, 2, 3].map((n) => ({ id: `c${n}`, title: `Chapter ${n}`, body: paragraphs(n) })),
    });
  });
  afterEach(async () => {
    await app?.stop().catch(() => undefined);
    app = undefined;
    home?.remove();
    home = undefined;
  });

  it.each([
    ["online", false],
    ["offline", true],
  ])(
    "keeps the place across a reopen, a killed process and a quit through the window (%s)",
    async (_name, offline) => {
      if (offline && !namespaces)
        return console.warn("no network namespace here: the offline road is Chromium's");
      home = new AppHome();
      const book = join(home.root, "Road Book.epub");
      writeFileSync(book, epub);
      const launch = (args: string[] = []) => ShellApp.launch(home!, args, { offline });
      app = await launch([book]);
      const path = await readerPath(app);
      await waitForOpen(app);
      if (offline) expect(await app.session.execute<boolean>("return navigator.onLine")).toBe(false);
      const edges = await poll(
        async () => {
          const now = await leftEdges(app!);
          return Math.abs(now.label - now.text) <= 2 ? now : undefined;
        },
        { what: "the section label over the text's left edge" },
      );
      expect(edges.text).toBeGreaterThan(40);
      const paged = await turnPages(app, 3);
      await waitForSaved(app, paged.cfi!);

      // Back to the library and open again: the same CFI and first visible word.
      await app.session.execute(`document.querySelector('.reader-header button').click();`);
      await poll(
        async () =>
          (await app!.session.execute<string>("return location.pathname")) === "/library" ? true : undefined,
        {
          what: "the library",
        },
      );
      await poll(
        async () =>
          (await app!.session.execute<number>(
            'return document.querySelector(".library-layout") && !document.querySelector("vellis-view") ? document.querySelectorAll(".route-loading-overlay").length : -1',
          )) === 0
            ? true
            : undefined,
        {
          what: "the library committed",
        },
      );
      await goInside(app, path);
      expect(await waitForOpen(app, path)).toEqual(paged);

      // Killed after the position record: the next start opens there.
      const later = await turnPages(app, 2);
      await waitForSaved(app, later.cfi!);
      process.kill(app.pid, "SIGKILL");
      await app.stop().catch(() => undefined);
      app = await launch();
      await goInside(app, path);
      expect(await waitForOpen(app, path)).toEqual(later);

      // Quitting through the window keeps the last page, even before its debounced save.
      const last = await turnPages(app, 1);
      await app.session.execute('document.querySelector(".desktop-close").click();');
      await app.waitForExit();
      await app.stop();
      app = await launch();
      await goInside(app, path);
      expect(await waitForOpen(app, path)).toEqual(last);
    },
  );
});
