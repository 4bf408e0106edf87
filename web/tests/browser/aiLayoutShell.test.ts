// The AI layout of a text book in our binary: the service launcher with the file, sync and
// conversion stand-ins on the account stand-in's origin and the object storage on a second
// loopback origin. A guest's generated TXT, read to 30 %, offers the layout after its first-run
// hint; a full service refuses it without a start; once free, the confirmation, the upload, the
// start, the progress in the header and the section label, the completion with its generated
// cover, the optimised EPUB opened at the text's place and the way back to the text at the EPUB's.
// After a restart the completion dialog stays away and a direction whose box was checked asks
// nothing; a failed layout shows its toast with a retry; a hostile optimised EPUB runs nothing and
// loads nothing remote.
import { createServer, type Server } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { ConversionService } from "../support/conversionService";
import { buildEpub, paragraphs } from "../support/epub";
import { CANARY, buildHostileEpub } from "../support/hostileEpub";
import {
  createFileService,
  fileServiceMount,
  startObjectStorage,
  type ObjectStorage,
} from "../support/fileService";
import { PNG_BASE64 } from "../support/formatFixtures";
import { poll } from "../support/processes";
import {
  GUEST_SIGNING_KEY,
  launcherBinary,
  launchServiceShell,
  shelfLoaded,
  type LaunchedShell,
} from "../support/serviceShell";
import { AppHome } from "../support/shell";
import { createSyncService } from "../support/syncService";

const EN = JSON.parse(readFileSync(join(__dirname, "../../locales/en.json"), "utf8")) as Record<
  string,
  string
>;
const VIEW = `document.querySelector(".reader-content vellis-view")`;
const SWITCH = '[data-testid="ai-layout-switch"]';
// A dialog or popup still moving in (toasts, which come and go on their own, do not count).
const MOVING = JSON.stringify(
  "[class*='-enter']:not(.quorvel-message *), [class*='-appear']:not(.quorvel-message *)",
);

describe.skipIf(!existsSync(launcherBinary))("the AI layout of a text book in our binary", () => {
  let dir: string;
  let service: AccountService;
  let conversion: ConversionService;
  let storage: ObjectStorage;
  let home: AppHome;
  let shell: LaunchedShell | undefined;
  /** The text book's reader key once the reader has switched back to it. */
  let textHash = "";
  let beacon: Server;
  const beaconRequests: string[] = [];

  const script = <T>(body: string, ...args: unknown[]) => shell!.session.execute<T>(body, ...args);
  const waitFor = <T>(what: string, probe: () => Promise<T | undefined | null | false>, timeoutMs = 60_000) =>
    poll(probe, { what, timeoutMs, intervalMs: 100 });
  const texts = (css: string) =>
    script<string[]>(
      `return [...document.querySelectorAll(arguments[0])].map((node) => node.textContent.trim())`,
      css,
    );
  const showHeader = () =>
    script(
      `document.querySelector(".reader-header")?.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));`,
    );
  const readerKey = () => script<string>(`return new URLSearchParams(location.search).get("ids") ?? ""`);
  const fraction = () => script<number | null>(`return ${VIEW}?.lastLocation?.fraction ?? null`);
  // Clicks the element `css` finds (among those holding `text`, when given) once no popup moves in.
  async function click(css: string, text?: string): Promise<void> {
    await waitFor(`the element ${css} ${text ?? ""}`, () =>
      script<boolean>(
        `const node = [...document.querySelectorAll(arguments[0])].find(
          (one) => arguments[1] === null || one.textContent.trim() === arguments[1],
        );
        if (!node || document.querySelector(${MOVING})) return false;
        node.click();
        return true;`,
        css,
        text ?? null,
      ),
    );
  }
  const dialogButton = (text: string) => click(".quorvel-modal-confirm-btns button", text);
  const dialogTitles = () => texts(".quorvel-modal-confirm-title");
  const tileCover = () =>
    script<string>(
      `const tile = [...document.querySelectorAll(".book-tile")].find((t) => t.querySelector(".tile-title")?.textContent === "Plain notes");
      return tile?.querySelector(".book-tile-cover img")?.getAttribute("src") ?? "";`,
    );
  async function switchLabel(): Promise<string> {
    await showHeader();
    return script<string>(
      `return document.querySelector(arguments[0])?.getAttribute("aria-label") ?? ""`,
      SWITCH,
    );
  }

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "qv-ai-layout-"));
    const lines = Array.from(
      { length: 400 },
      (_, i) => `Line ${i + 1} of the plain notes, with some words to read.`,
    );
    writeFileSync(join(dir, "Plain notes.txt"), lines.join("\n\n"));
    writeFileSync(join(dir, "Failing notes.txt"), lines.slice(0, 40).join("\n\n"));
    writeFileSync(join(dir, "Hostile notes.txt"), lines.slice(0, 60).join("\n\n"));
    beacon = createServer((request, response) => {
      beaconRequests.push(request.url ?? "");
      response.writeHead(204).end();
    });
    await new Promise<void>((resolve) => beacon.listen(0, "127.0.0.1", resolve));
    service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    const files = createFileService({ storageOrigin: () => storage.origin });
    storage = await startObjectStorage(files, service.tls);
    conversion = new ConversionService(
      () => service.origin,
      (headers) => service.accepts(headers) !== null,
    );
    conversion.coverBytes = Buffer.from(PNG_BASE64, "base64");
    conversion.convertedBytes = await buildEpub({
      title: "Plain notes",
      chapters: [1, 2, 3, 4].map((n) => ({ id: `c${n}`, title: `Part ${n}`, body: paragraphs(30) })),
    });
    service.mount(conversion.mount());
    service.mount(fileServiceMount(files));
    service.mount(createSyncService().handle);
    home = new AppHome();
    shell = await launchServiceShell(service, home);
    await shell.session.setTimeouts({ script: 60_000 });
    await shelfLoaded(shell);
  });
  afterAll(async () => {
    await shell?.stop();
    home?.remove();
    await storage?.close();
    await service?.stop();
    beacon?.closeAllConnections();
    await new Promise<void>((resolve) => (beacon ? beacon.close(() => resolve()) : resolve()));
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it("from the hint to the optimised EPUB at the text's place and back", async () => {
    await shell!.session.sendKeys(
      await shell!.session.find('[data-testid="library-file-input"]'),
      join(dir, "Plain notes.txt"),
    );
    await waitFor("the text book on the shelf", async () =>
      (await texts(".book-tile .tile-title")).includes("Plain notes"),
    );
    const coverBefore = await tileCover();
    await click(".book-tile", undefined);
    await waitFor("the text open", async () => (await fraction()) !== null, 90_000);
    const textKey = await readerKey();
    await script(`${VIEW}.goToFraction(0.3)`);
    await waitFor("30 %", async () => Math.abs(((await fraction()) ?? 0) - 0.3) < 0.02);

    // The first-run hint, then the button.
    await showHeader();
    await waitFor("the hint", async () => (await texts('[data-testid="ai-layout-hint"]')).length > 0);
    await click('[data-testid="ai-layout-hint"] button');
    expect(await waitFor("the button", async () => (await switchLabel()) || null)).toBe(EN.ai_layout_title);

    // A full service: the info and no start.
    conversion.isFull = true;
    await showHeader();
    await click(SWITCH);
    await waitFor("the busy info", async () =>
      (await texts(".quorvel-modal-confirm-content")).includes(EN.ai_layout_too_many_users!),
    );
    expect(conversion.starts).toEqual([]);
    await click(".quorvel-modal-confirm-btns button");
    await waitFor("the info closed", async () => (await dialogTitles()).length === 0);

    // Free: the confirmation with its box, the upload, the start and the progress.
    conversion.isFull = false;
    await showHeader();
    await click(SWITCH);
    await waitFor("the confirmation", async () => (await dialogTitles()).includes(EN.ai_layout_start!));
    expect(await texts(".quorvel-modal-confirm .quorvel-checkbox-wrapper")).toEqual([EN.common_dont_remind]);
    await dialogButton(EN.common_confirm!);
    await waitFor("the start", async () => conversion.starts[0]);
    await waitFor("the progress circle", async () => {
      await showHeader();
      return script<boolean>(
        `return !!document.querySelector(arguments[0] + '[role="progressbar"]')`,
        SWITCH,
      );
    });
    await waitFor("the section label", async () =>
      (await script<string>("return document.body.textContent")).includes(EN.ai_layout_processing!),
    );

    // Done: the completion dialog, the cover on the text's record, view now.
    await waitFor(
      "the completion",
      async () => (await dialogTitles()).includes(EN.ai_layout_completed!),
      120_000,
    );
    await dialogButton(EN.common_view_now!);
    await waitFor("the optimised EPUB", async () => {
      const key = await readerKey();
      return key !== "" && key !== textKey && (await fraction()) !== null;
    });
    const epubKey = await readerKey();
    const epubFraction = (await fraction())!;
    // Within a page of the text's place (a page of either book is about 0.05 of it).
    expect(Math.abs(epubFraction - 0.3)).toBeLessThan(0.08);
    expect(
      await waitFor("the way back", async () => (await switchLabel()) === EN.ai_layout_view_original),
    ).toBe(true);

    // Back after its confirmation.
    await showHeader();
    await click(SWITCH);
    await waitFor("the back confirmation", async () =>
      (await dialogTitles()).includes(EN.ai_layout_switch_to_original!),
    );
    await click(".quorvel-modal-confirm .quorvel-checkbox-wrapper input");
    await dialogButton(EN.ai_layout_switch_anyway!);
    await waitFor(
      "the text again",
      async () => ![epubKey, ""].includes(await readerKey()) && (await fraction()) !== null,
    );
    textHash = await readerKey();
    await waitFor(
      `the EPUB's place ${epubFraction}`,
      async () => Math.abs(((await fraction()) ?? -1) - epubFraction) < 0.08,
      20_000,
    ).catch(async (error) => {
      throw new Error(`${String(error)}: at ${await fraction()}`);
    });

    // The cover the service generated is the text's tile cover.
    await script(
      'history.pushState(null, "", "/library"); window.dispatchEvent(new Event("quorvel:navigation"));',
    );
    await shelfLoaded(shell!);
    await waitFor("the generated cover", async () => {
      const src = await tileCover();
      return src !== coverBefore && src.startsWith("blob:");
    });
  });

  it("after a restart: no completion dialog again, and a direction whose box was checked asks nothing", async () => {
    await shell!.stop();
    shell = await launchServiceShell(service, home);
    await shell.session.setTimeouts({ script: 60_000 });
    await shelfLoaded(shell);
    const opened = async (key: string) => {
      await script(
        `history.pushState(null, "", "/reader?ids=" + arguments[0]); window.dispatchEvent(new Event("quorvel:navigation"));`,
        key,
      );
      await waitFor(
        `the book ${key}`,
        async () => (await readerKey()) === key && (await fraction()) !== null,
        90_000,
      );
    };
    await opened(textHash);
    await waitFor(
      "the offer of the optimised version",
      async () => (await switchLabel()) === EN.ai_layout_view_optimized,
    );
    await click(SWITCH);
    await waitFor("the forward confirmation", async () => (await dialogTitles()).length > 0);
    expect(await dialogTitles()).toEqual([EN.ai_layout_switch_to_optimized]);
    await click(".quorvel-modal-confirm .quorvel-checkbox-wrapper input");
    await dialogButton(EN.ai_layout_switch_now!);
    await waitFor(
      "the optimised EPUB",
      async () => ![textHash, ""].includes(await readerKey()) && (await fraction()) !== null,
    );
    // Back and forward again: both boxes are checked now.
    await waitFor("the way back", async () => (await switchLabel()) === EN.ai_layout_view_original);
    await click(SWITCH);
    await waitFor(
      "the text again",
      async () => (await readerKey()) === textHash && (await fraction()) !== null,
    );
    await waitFor("the offer again", async () => (await switchLabel()) === EN.ai_layout_view_optimized);
    await click(SWITCH);
    await waitFor(
      "the EPUB again",
      async () => ![textHash, ""].includes(await readerKey()) && (await fraction()) !== null,
    );
    expect(await dialogTitles()).toEqual([]);
  });

  it("a failed layout shows its toast with a retry", async () => {
    await script(
      'history.pushState(null, "", "/library"); window.dispatchEvent(new Event("quorvel:navigation"));',
    );
    await shelfLoaded(shell!);
    await shell!.session.sendKeys(
      await shell!.session.find('[data-testid="library-file-input"]'),
      join(dir, "Failing notes.txt"),
    );
    const bookId = await waitFor("the second text on the shelf", () =>
      script<string | null>(
        `return [...document.querySelectorAll(".book-tile")].find((t) => t.querySelector(".tile-title")?.textContent === "Failing notes")?.dataset.bookKey ?? null`,
      ),
    );
    conversion.preset(bookId, { epubStatus: 3 });
    await click(".book-tile .tile-title", "Failing notes");
    const toast = await waitFor("the failure toast", async () =>
      (await texts(".quorvel-message-notice")).find((text) => text.includes(EN.ai_layout_failed!)),
    );
    expect(toast).toContain(EN.common_retry);
  });

  it("a hostile optimised EPUB opens through the engine's cleaner and runs nothing", async () => {
    const address = beacon.address();
    const origin = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
    conversion.convertedBytes = await buildHostileEpub(origin);
    await script(
      'history.pushState(null, "", "/library"); window.dispatchEvent(new Event("quorvel:navigation"));',
    );
    await shelfLoaded(shell!);
    await shell!.session.sendKeys(
      await shell!.session.find('[data-testid="library-file-input"]'),
      join(dir, "Hostile notes.txt"),
    );
    const bookId = await waitFor("the third text on the shelf", () =>
      script<string | null>(
        `return [...document.querySelectorAll(".book-tile")].find((t) => t.querySelector(".tile-title")?.textContent === "Hostile notes")?.dataset.bookKey ?? null`,
      ),
    );
    // A short job: one answer while running, then done.
    conversion.script(bookId, [{ epubStatus: 1 }, { epubStatus: 2 }]);
    await click(".book-tile .tile-title", "Hostile notes");
    await waitFor("the text open", async () => (await fraction()) !== null, 90_000);
    const textKey = await readerKey();
    await waitFor("the button", async () => (await switchLabel()) === EN.ai_layout_title);
    await click(SWITCH);
    await waitFor("the confirmation", async () => (await dialogTitles()).includes(EN.ai_layout_start!));
    await dialogButton(EN.common_confirm!);
    await waitFor(
      "the completion",
      async () => (await dialogTitles()).includes(EN.ai_layout_completed!),
      120_000,
    );
    await dialogButton(EN.common_view_now!);
    await waitFor("the hostile EPUB shown", async () =>
      ![textKey, ""].includes(await readerKey())
        ? script<boolean>(
            `return /Hostile book/.test(${VIEW}?.renderer?.getContents?.()[0]?.doc?.body?.textContent ?? "")`,
          )
        : false,
    );
    await shell!.session.evaluate(
      "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))",
    );
    expect(await script(`return window[${JSON.stringify(CANARY)}] === undefined`)).toBe(true);
    expect(beaconRequests).toEqual([]);
  });
});
