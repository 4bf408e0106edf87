// The reader page. In our binary (WebKitGTK): from the route start to the restored page against a
// bare `vellis-view` opening the same stored file at the same CFI in the same page and run (medians
// of five warm runs), and the quit through the window against the shell's 1.5 s exit window. In
// Chromium: 20 open-and-close cycles against the first one: DOM nodes (shadow trees included),
// frames, listeners on the page bus (the application built with a counting handle on its bus), and
// the JavaScript heap after a forced collection.
import { existsSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chromiumPath, installFakeShell } from "../tests/support/chromium";
import { buildEpub } from "../tests/support/epub";
import { poll } from "../tests/support/processes";
import { buildReaderTestSite } from "../tests/support/readerTestSite";
import { newestSavedPosition } from "../tests/support/savedPosition";
import { AppHome, ShellApp, appBinary } from "../tests/support/shell";
import { startStaticServer } from "../tests/support/staticServer";
import { median } from "./benchShell";

const RUNS = 5;
const CYCLES = 20;
const paragraphs = (chapter: number) =>
  Array.from({ length: 60 }, (_, i) => `<p>Chapter ${chapter} paragraph ${i} ${"word ".repeat(40)}</p>`).join(
    "\n",
  );
const bookBytes = () =>
  buildEpub({
    title: "Bench Book",
    chapters: Array.from({ length: 12 }, (_, n) => ({
      id: `c${n}`,
      title: `Chapter ${n}`,
      body: paragraphs(n),
    })),
  });

// Page scripts, the same in both browsers: navigate inside the page and wait for a condition. They
// read their arguments from `arguments` and answer through `done`, as WebDriver's asynchronous
// scripts do; `inChromium` gives them the same two.
const GO_INSIDE = `history.pushState(null, "", arguments[0]); window.dispatchEvent(new Event("quorvel:navigation"));`;
const OPEN_AND_WAIT = `
  const path = arguments[0], cfi = arguments[1];
  const start = performance.now();
  history.pushState(null, "", path);
  window.dispatchEvent(new Event("quorvel:navigation"));
  const tick = () => {
    const view = document.querySelector("vellis-view");
    if (view?.lastLocation?.cfi && (!cfi || view.lastLocation.cfi === cfi)) return done(performance.now() - start);
    setTimeout(tick, 5);
  };
  tick();`;
const BACK_AND_WAIT = `
  document.querySelector(".reader-header button").click();
  const tick = () => {
    if (location.pathname === "/library" && document.querySelector(".library-layout") && !document.querySelector(".route-loading-overlay") && !document.querySelector("vellis-view")) return done(true);
    setTimeout(tick, 5);
  };
  tick();`;
const BARE_VIEW = `
  const cfi = arguments[0];
  const open = indexedDB.open("AppFileSystem");
  open.onsuccess = () => {
    const request = open.result.transaction("files").objectStore("files").getAll();
    request.onsuccess = async () => {
      open.result.close();
      const record = request.result.find((r) => r.path.endsWith(".epub"));
      const file = new File([record.content], "book.epub");
      const host = document.createElement("div");
      host.style.cssText = "position: fixed; inset: 84px 0 66px 0";
      document.body.append(host);
      const start = performance.now();
      const view = document.createElement("vellis-view");
      view.style.cssText = "display: block; width: 100%; height: 100%";
      host.append(view);
      await view.open(file);
      await view.goTo(cfi);
      const elapsed = performance.now() - start;
      view.close();
      host.remove();
      done(elapsed);
    };
  };`;

describe.skipIf(!existsSync(appBinary))("the reader in our binary", () => {
  let home: AppHome;
  let app: ShellApp | undefined;
  beforeAll(() => {
    home = new AppHome();
  });
  afterAll(async () => {
    await app?.stop().catch(() => undefined);
    home?.remove();
  });

  it("route start to the restored page against a bare view, and the quit", async () => {
    const book = join(home.root, "Bench Book.epub");
    writeFileSync(book, await bookBytes());
    app = await ShellApp.launch(home, [book]);
    await app.session.setTimeouts({ script: 120_000 });
    const path = await poll(
      async () => {
        const p = await app!.session.execute<string>("return location.pathname + location.search");
        return /^\/reader\?ids=/.test(p) ? p : undefined;
      },
      { what: "the reader", timeoutMs: 60_000 },
    );
    await app.session.executeAsync(
      OPEN_AND_WAIT.replace('history.pushState(null, "", path);', ""),
      path,
      null,
    );
    for (let i = 0; i < 4; i++)
      await app.session.execute(
        `document.querySelector('.reader-page-arrow[aria-label="Next page"]').click();`,
      );
    // The place the pages came to, once its position record holds it.
    const cfi = await poll(
      async () => {
        const shown = await app!.session.execute<string>(
          `return document.querySelector("vellis-view").lastLocation.cfi`,
        );
        return (await newestSavedPosition(app!.session)) === shown ? shown : undefined;
      },
      { what: "the position record of the page shown", timeoutMs: 30_000 },
    );
    await app.session.executeAsync(BACK_AND_WAIT);
    const page: number[] = [];
    const bare: number[] = [];
    for (let i = 0; i <= RUNS; i++) {
      const routed = await app.session.executeAsync<number>(OPEN_AND_WAIT, path, cfi);
      await app.session.executeAsync(BACK_AND_WAIT);
      const plain = await app.session.executeAsync<number>(BARE_VIEW, cfi);
      if (i === 0) continue;
      page.push(routed);
      bare.push(plain);
    }
    const ratio = median(page) / median(bare);
    await app.session.execute(GO_INSIDE, path);
    await poll(
      async () =>
        (await app!.session.execute<string | null>(
          `return document.querySelector("vellis-view")?.lastLocation?.cfi ?? null`,
        ))
          ? true
          : undefined,
      { what: "the book open" },
    );
    const started = Date.now();
    await app.session.execute('document.querySelector(".desktop-close").click();');
    await app.waitForExit();
    const exitMs = Date.now() - started;
    await app.stop();
    app = undefined;
    console.log(
      `[bench] our binary: route start to the restored page ${median(page).toFixed(0)} ms vs bare vellis-view at the same CFI ${median(bare).toFixed(0)} ms (ratio ${ratio.toFixed(2)}); quit through the window to process exit with an open book ${exitMs} ms (the shell's exit window holds the hooks at most 1,500 ms)`,
    );
    expect(ratio).toBeLessThan(4);
  });
});

describe("open-and-close cycles in Chromium", () => {
  it(`${CYCLES} cycles against the first`, async () => {
    const browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--js-flags=--expose-gc"],
    });
    const site = await buildReaderTestSite();
    const server = await startStaticServer({ root: site });
    try {
      const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
      await installFakeShell(context);
      const page = await context.newPage();
      await page.goto(`${server.origin}/library`);
      await page
        .locator('input[type="file"]')
        .first()
        .setInputFiles({
          name: "bench.epub",
          mimeType: "application/epub+zip",
          buffer: Buffer.from(await bookBytes()),
        });
      const hash = await poll(
        () =>
          page.evaluate(
            () =>
              new Promise<string | undefined>((resolve) => {
                const open = indexedDB.open("AppFileSystem");
                open.onsuccess = () => {
                  const db = open.result;
                  if (!db.objectStoreNames.contains("books")) return resolve(undefined);
                  const request = db.transaction("books").objectStore("books").getAll();
                  request.onsuccess = () =>
                    resolve((request.result as { value: { hash: string } }[])[0]?.value.hash);
                };
              }),
          ),
        { what: "the imported book", timeoutMs: 30_000 },
      );
      const measure = () =>
        page.evaluate(() => {
          (window as unknown as { gc: () => void }).gc();
          let nodes = 0;
          const walk = (root: Node) => {
            const walker = document.createTreeWalker(root, NodeFilter.SHOW_ALL);
            for (let node: Node | null = walker.currentNode; node; node = walker.nextNode()) {
              nodes++;
              const shadow = (node as Element).shadowRoot;
              if (shadow) walk(shadow);
            }
          };
          walk(document);
          const memory = (performance as unknown as { memory: { usedJSHeapSize: number } }).memory;
          const bus = (
            window as unknown as {
              readerTest: { listeners(): { total: number; byName: Record<string, number> } };
            }
          ).readerTest.listeners();
          return { nodes, frames: window.frames.length, heap: memory.usedJSHeapSize, bus };
        });
      const inChromium = (body: string, ...args: unknown[]) =>
        page.evaluate(
          `new Promise((done) => (function () { ${body} }).apply(null, ${JSON.stringify(args)}))`,
        );
      const busWhileOpen: number[] = [];
      const cycle = async () => {
        await inChromium(OPEN_AND_WAIT, `/reader?ids=${hash}`, null);
        busWhileOpen.push(
          await page.evaluate(
            () =>
              (window as unknown as { readerTest: { listeners(): { total: number } } }).readerTest.listeners()
                .total,
          ),
        );
        await inChromium(BACK_AND_WAIT);
      };
      await cycle();
      const first = await measure();
      for (let i = 1; i < CYCLES; i++) await cycle();
      const last = await measure();
      console.log(
        `[bench] Chromium, ${CYCLES} open-and-close cycles: DOM nodes ${first.nodes} after the first, ${last.nodes} after the last; frames ${first.frames} / ${last.frames}; bus listeners ${first.bus.total} / ${last.bus.total} (with the book open ${busWhileOpen[0]} / ${busWhileOpen.at(-1)}); heap after GC ${(first.heap / 2 ** 20).toFixed(1)} MiB / ${(last.heap / 2 ** 20).toFixed(1)} MiB (ratio ${(last.heap / first.heap).toFixed(2)})`,
      );
      expect(last.frames).toBe(first.frames);
      expect(last.bus.byName).toEqual(first.bus.byName);
      expect(new Set(busWhileOpen).size).toBe(1);
      expect(last.nodes).toBeLessThanOrEqual(first.nodes * 1.1);
      expect(last.heap).toBeLessThan(first.heap * 1.5);
    } finally {
      await server.close();
      await browser.close();
      rmSync(site, { recursive: true, force: true });
    }
  });
});
