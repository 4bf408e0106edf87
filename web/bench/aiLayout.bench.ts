// The switch from a text book to its optimised version already stored, in our binary (the service
// launcher with the file, sync and conversion stand-ins): from the click on the header button to
// the optimised EPUB's page restored at the carried place, against opening an EPUB of the same
// content from its library tile to its restored page, in the same run. Medians of five warm runs
// taken in turn, after one unmeasured run of each.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../tests/support/accountService";
import { ConversionService } from "../tests/support/conversionService";
import { buildEpub, paragraphs } from "../tests/support/epub";
import {
  createFileService,
  fileServiceMount,
  startObjectStorage,
  type ObjectStorage,
} from "../tests/support/fileService";
import { poll } from "../tests/support/processes";
import {
  GUEST_SIGNING_KEY,
  launcherBinary,
  launchServiceShell,
  shelfLoaded,
  type LaunchedShell,
} from "../tests/support/serviceShell";
import { AppHome } from "../tests/support/shell";
import { createSyncService } from "../tests/support/syncService";
import { median } from "./benchShell";

const EN = JSON.parse(readFileSync(join(import.meta.dirname, "../locales/en.json"), "utf8")) as Record<
  string,
  string
>;
const RUNS = 5;
const FRACTION = 0.3;
const SWITCH = '[data-testid="ai-layout-switch"]';
// A dialog or popup still moving in (toasts, which come and go on their own, do not count).
const MOVING = JSON.stringify(
  "[class*='-enter']:not(.quorvel-message *), [class*='-appear']:not(.quorvel-message *)",
);
const CHAPTERS = [1, 2, 3, 4].map((n) => ({ id: `c${n}`, title: `Part ${n}`, body: paragraphs(30) }));

// In the page: marks the open view as the old one, clicks what `css` (with `text`) finds and
// resolves with the milliseconds until a view that is not the old one reports a place within 0.08 (a page)
// of `fraction`, checked on every animation frame.
const MEASURE = `(css, text, fraction) => new Promise((resolve, reject) => {
  const view = () => document.querySelector(".reader-content vellis-view");
  view()?.setAttribute("data-bench-old", "");
  const target = [...document.querySelectorAll(css)].find((n) => text === null || n.textContent.trim() === text);
  if (!target) return reject(new Error("nothing to click: " + css));
  const start = performance.now();
  target.click();
  const tick = () => {
    const now = view();
    const at = now && !now.hasAttribute("data-bench-old") ? now.lastLocation?.fraction : undefined;
    if (typeof at === "number" && Math.abs(at - fraction) < 0.08) resolve(performance.now() - start);
    else if (performance.now() - start > 60000) reject(new Error("no restored page"));
    else requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
})`;

describe.skipIf(!existsSync(launcherBinary))("the AI layout switch in our binary", () => {
  let dir: string;
  let service: AccountService;
  let storage: ObjectStorage;
  let home: AppHome;
  let shell: LaunchedShell | undefined;

  const script = <T>(body: string, ...args: unknown[]) => shell!.session.execute<T>(body, ...args);
  const waitFor = <T>(what: string, probe: () => Promise<T | undefined | null | false>, timeoutMs = 60_000) =>
    poll(probe, { what, timeoutMs, intervalMs: 50 });
  const readerKey = () => script<string>(`return new URLSearchParams(location.search).get("ids") ?? ""`);
  const fraction = () =>
    script<number | null>(
      `return document.querySelector(".reader-content vellis-view")?.lastLocation?.fraction ?? null`,
    );
  const showHeader = () =>
    script(
      `document.querySelector(".reader-header")?.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));`,
    );
  const go = (path: string) =>
    script(
      `history.pushState(null, "", arguments[0]); window.dispatchEvent(new Event("quorvel:navigation"));`,
      path,
    );
  const clickWhenThere = (css: string, text: string | null = null) =>
    waitFor(`the element ${css} ${text ?? ""}`, () =>
      script<boolean>(
        `const node = [...document.querySelectorAll(arguments[0])].find((n) => arguments[1] === null || n.textContent.trim() === arguments[1]);
        if (!node || document.querySelector(${MOVING})) return false;
        node.click();
        return true;`,
        css,
        text,
      ),
    );
  const placed = (what: string, near: number) =>
    waitFor(what, async () => Math.abs(((await fraction()) ?? -1) - near) < 0.08, 90_000).catch(
      async (error) => {
        const at = await script(
          `return [location.pathname, location.search, document.querySelector(".reader-content vellis-view")?.lastLocation?.fraction ?? null]`,
        );
        throw new Error(`${String(error)} ${JSON.stringify(at)}`);
      },
    );
  const measure = (css: string, text: string | null, near: number) =>
    shell!.session.evaluate<number>(`(${MEASURE})(${JSON.stringify(css)}, ${JSON.stringify(text)}, ${near})`);

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "qv-ai-layout-bench-"));
    mkdirSync(dir, { recursive: true });
    const lines = Array.from(
      { length: 400 },
      (_, i) => `Line ${i + 1} of the plain notes, with some words to read.`,
    );
    writeFileSync(join(dir, "Plain notes.txt"), lines.join("\n\n"));
    writeFileSync(
      join(dir, "Same content.epub"),
      await buildEpub({ title: "Same content", chapters: CHAPTERS }),
    );
    service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    const files = createFileService({ storageOrigin: () => storage.origin });
    storage = await startObjectStorage(files, service.tls);
    const conversion = new ConversionService(
      () => service.origin,
      (headers) => service.accepts(headers) !== null,
    );
    conversion.convertedBytes = await buildEpub({ title: "Plain notes", chapters: CHAPTERS });
    service.mount(conversion.mount());
    service.mount(fileServiceMount(files));
    service.mount(createSyncService().handle);
    home = new AppHome();
    shell = await launchServiceShell(service, home);
    await shell.session.setTimeouts({ script: 120_000 });
    await shelfLoaded(shell);
  });
  afterAll(async () => {
    await shell?.stop();
    home?.remove();
    await storage?.close();
    await service?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it("switch to the stored optimised version against opening the same EPUB from the library", async () => {
    // No question on the way: the hint, the start and both switch confirmations are turned off.
    await script(`const key = "defaultLocalCache";
      const cache = JSON.parse(localStorage.getItem(key) || "{}");
      localStorage.setItem(key, JSON.stringify({ ...cache, txt2epubTip: true, noStartSwitchTip: true, txtSwitchEpubTip: true, epubSwitchTxtTip: true }));`);
    const input = await shell!.session.find('[data-testid="library-file-input"]');
    await shell!.session.sendKeys(input, join(dir, "Plain notes.txt"));
    await waitFor("the text on the shelf", () =>
      script<boolean>(
        `return [...document.querySelectorAll(".book-tile .tile-title")].some((n) => n.textContent === "Plain notes")`,
      ),
    );
    await shell!.session.sendKeys(
      await shell!.session.find('[data-testid="library-file-input"]'),
      join(dir, "Same content.epub"),
    );
    await waitFor("the EPUB on the shelf", () =>
      script<boolean>(
        `return [...document.querySelectorAll(".book-tile .tile-title")].some((n) => n.textContent === "Same content")`,
      ),
    );

    // The EPUB read once to 30 %, so that each opening restores that place.
    await clickWhenThere(".book-tile .tile-title", "Same content");
    await waitFor("the EPUB open", async () => (await fraction()) !== null, 90_000);
    await script(`document.querySelector(".reader-content vellis-view").goToFraction(${FRACTION})`);
    await placed("the EPUB at 30 %", FRACTION);

    // The text read to 30 %, its layout made and opened once (the download), then back.
    await go("/library");
    await shelfLoaded(shell!);
    await clickWhenThere(".book-tile .tile-title", "Plain notes");
    await waitFor("the text open", async () => (await fraction()) !== null, 90_000);
    await script(`document.querySelector(".reader-content vellis-view").goToFraction(${FRACTION})`);
    await placed("the text at 30 %", FRACTION);
    await showHeader();
    await clickWhenThere(SWITCH);
    await waitFor(
      "the completion",
      () =>
        script<boolean>(
          `return [...document.querySelectorAll(".quorvel-modal-confirm-title")].some((n) => n.textContent === arguments[0])`,
          EN.ai_layout_completed,
        ),
      120_000,
    );
    const textKey = await readerKey();
    await clickWhenThere(".quorvel-modal-confirm-btns button", EN.common_view_now!);
    await waitFor("the optimised version", async () => ![textKey, ""].includes(await readerKey()), 90_000);
    await placed("the optimised version at 30 %", FRACTION);
    const epubKey = await readerKey();
    await showHeader();
    await clickWhenThere(SWITCH);
    await waitFor(
      "the text again",
      async () => ![epubKey, ""].includes(await readerKey()) && (await fraction()) !== null,
    );
    const textHash = await readerKey();
    await placed("the text again at 30 %", FRACTION);

    const switchRuns: number[] = [];
    const openRuns: number[] = [];
    for (let run = 0; run <= RUNS; run += 1) {
      // The switch: on the text at 30 %, the click on the header button.
      await go(`/reader?ids=${textHash}`);
      await placed("the text at its place", FRACTION);
      await showHeader();
      await waitFor("the button", async () => {
        await showHeader();
        return script<boolean>(
          `return document.querySelector(arguments[0])?.getAttribute("aria-label") === arguments[1]`,
          SWITCH,
          EN.ai_layout_view_optimized,
        );
      }).catch(async (error) => {
        const seen = await script(
          `const b = document.querySelector(arguments[0]); return [location.search, b ? b.outerHTML.slice(0, 300) : null, document.querySelector(".reader-header")?.outerHTML.slice(0, 200)]`,
          SWITCH,
        );
        throw new Error(`${String(error)} ${JSON.stringify(seen)}`);
      });
      const switched = await measure(SWITCH, null, FRACTION);
      // The opening: from the shelf, the click on the EPUB's tile.
      await go("/library");
      await shelfLoaded(shell!);
      await waitFor("the EPUB's tile", () =>
        script<boolean>(
          `return [...document.querySelectorAll(".book-tile .tile-title")].some((n) => n.textContent === "Same content")`,
        ),
      );
      const opened = await measure(".book-tile .tile-title", "Same content", FRACTION);
      if (run > 0) {
        switchRuns.push(switched);
        openRuns.push(opened);
      }
    }
    const ratio = median(switchRuns) / median(openRuns);
    const report = [
      `switch to the stored optimised version: median ${median(switchRuns).toFixed(0)} ms (${switchRuns.map((v) => v.toFixed(0)).join(", ")})`,
      `the same EPUB from its tile: median ${median(openRuns).toFixed(0)} ms (${openRuns.map((v) => v.toFixed(0)).join(", ")})`,
      `ratio ${ratio.toFixed(2)}`,
    ].join("\n");
    mkdirSync("test-results", { recursive: true });
    writeFileSync("test-results/ai-layout-bench.txt", `${report}\n`);
    console.log(report);
    expect(switchRuns).toHaveLength(RUNS);
  });
});
