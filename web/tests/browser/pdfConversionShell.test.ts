// A PDF's text version in our binary: the service launcher with the file, sync and conversion
// stand-ins on the account stand-in's origin and the object storage on a second loopback origin.
// A guest's generated PDF, read to 40 %, is uploaded and converted from the header's switch with
// its progress; the completion dialog opens the text version, hidden from the shelf, at the PDF's
// place, and the way back, whose stored PDF lost its first bytes, downloads the PDF again and
// opens it at the EPUB's place. A failed conversion shows its lasting notice, whose retry starts
// the conversion again; once the book is closed its status is no longer asked.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { ConversionService } from "../support/conversionService";
import { buildEpub, paragraphs } from "../support/epub";
import {
  createFileService,
  fileServiceMount,
  startObjectStorage,
  type ObjectStorage,
} from "../support/fileService";
import { numberedPdf } from "../support/pdfWriter";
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
const SWITCH = '[data-testid="pdf-text-switch"]';
// A dialog or popup still moving in (toasts, which come and go on their own, do not count).
const MOVING = JSON.stringify(
  "[class*='-enter']:not(.quorvel-message *), [class*='-appear']:not(.quorvel-message *)",
);

describe.skipIf(!existsSync(launcherBinary))("a PDF's text version in our binary", () => {
  let dir: string;
  let service: AccountService;
  let conversion: ConversionService;
  let storage: ObjectStorage;
  let files: ReturnType<typeof createFileService>;
  let home: AppHome;
  let shell: LaunchedShell | undefined;

  const script = <T>(body: string, ...args: unknown[]) => shell!.session.execute<T>(body, ...args);
  const waitFor = <T>(
    what: string,
    probe: () => Promise<T | undefined | null | false>,
    timeoutMs = 60_000,
  ) => {
    return poll(probe, { what, timeoutMs, intervalMs: 100 });
  };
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
  const dialogTitles = () => texts(".quorvel-modal-confirm-title");
  async function switchText(): Promise<string> {
    await showHeader();
    return script<string>(`return document.querySelector(arguments[0])?.textContent.trim() ?? ""`, SWITCH);
  }
  /** The switch's progress circle value, or null when it shows no circle. */
  const switchPercent = () =>
    script<number | null>(
      `const node = document.querySelector(arguments[0] + '[role="progressbar"]');
      return node ? Number(node.getAttribute("aria-valuenow")) : null;`,
      SWITCH,
    );
  const toLibrary = async () => {
    await script(
      'history.pushState(null, "", "/library"); window.dispatchEvent(new Event("quorvel:navigation"));',
    );
    await shelfLoaded(shell!);
  };
  /** The first five bytes of the stored PDF (after overwriting them, when asked). */
  const storedPdfHead = (overwrite = false) =>
    script<string | null>(
      `const overwrite = arguments[0];
      const ask = (request) => new Promise((resolve, reject) => {
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(request.error);
      });
      return (async () => {
        for (const { name } of await indexedDB.databases()) {
          const db = await ask(indexedDB.open(name));
          try {
            if (!db.objectStoreNames.contains("files")) continue;
            const files = (mode) => db.transaction("files", mode).objectStore("files");
            const key = (await ask(files("readonly").getAllKeys())).find((k) => String(k).endsWith(".pdf"));
            if (key === undefined) continue;
            const record = await ask(files("readonly").get(key));
            const blob = record.content instanceof Blob ? record.content : new Blob([record.content]);
            if (overwrite) {
              // Stored as the bytes themselves, as a file written from memory is.
              const bytes = new Uint8Array(await blob.arrayBuffer());
              bytes.set(new TextEncoder().encode("<html"));
              await ask(files("readwrite").put({ ...record, content: bytes.buffer }));
            }
            return new TextDecoder().decode(await blob.slice(0, 5).arrayBuffer());
          } finally {
            db.close();
          }
        }
        return null;
      })();`,
      overwrite,
    );
  const importPdf = async (file: string, title: string) => {
    await shell!.session.sendKeys(await shell!.session.find('[data-testid="library-file-input"]'), file);
    return waitFor(`${title} on the shelf`, () =>
      script<string | null>(
        `return [...document.querySelectorAll(".book-tile")].find((t) => t.querySelector(".tile-title")?.textContent === arguments[0])?.dataset.bookKey ?? null`,
        title,
      ),
    );
  };

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "qv-pdf-text-"));
    writeFileSync(join(dir, "numbers.pdf"), numberedPdf(20, { title: "Numbered pages" }));
    writeFileSync(join(dir, "failing.pdf"), numberedPdf(3, { title: "Failing pages" }));
    service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    files = createFileService({ storageOrigin: () => storage.origin });
    storage = await startObjectStorage(files, service.tls);
    conversion = new ConversionService(
      () => service.origin,
      (headers) => service.accepts(headers) !== null,
    );
    conversion.convertedBytes = await buildEpub({
      title: "Numbered pages",
      chapters: [1, 2, 3, 4, 5].map((n) => ({ id: `c${n}`, title: `Part ${n}`, body: paragraphs(30) })),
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
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it("converts a guest's PDF, opens the text version at the PDF's place and goes back", async () => {
    await toLibrary();
    const pdfBookId = await importPdf(join(dir, "numbers.pdf"), "Numbered pages");
    await click(".book-tile .tile-title", "Numbered pages");
    await waitFor("the PDF open", async () => (await fraction()) !== null, 90_000);
    const pdfKey = await readerKey();
    await script(`${VIEW}.goToFraction(0.4)`);
    // The page holding 40 % (its fraction is the page's).
    const pdfFraction = await waitFor("the page at 40 %", async () => {
      const now = await fraction();
      return now !== null && now > 0.3 && now < 0.5 ? now : null;
    }).catch(async (error) => {
      throw new Error(`${String(error)}: at ${await fraction()}`);
    });

    // The first-run tip, then the switch starts the conversion: upload, start, progress.
    await showHeader();
    await click(".quorvel-tooltip button", EN.common_got_it);
    expect(await waitFor("the convert button", async () => (await switchText()) || null)).toBe(
      EN.reader_pdf_convert_to_text,
    );
    await click(SWITCH);
    await waitFor("the start", async () => conversion.starts[0]);
    const seen = new Set<number>();
    const labels = new Set<string>();
    await waitFor(
      "the completion dialog",
      async () => {
        const percent = await switchPercent();
        if (percent !== null) seen.add(percent);
        labels.add(
          await script<string>(`return document.querySelector(".reader-section-label")?.textContent ?? ""`),
        );
        return (await dialogTitles()).includes(EN.reader_pdf_convert_completed!);
      },
      120_000,
    ).catch((error) => {
      throw new Error(
        `${String(error)}: seen ${[...seen].join(", ")}, ${conversion.statusCalls.length} status calls`,
      );
    });
    // Parsing 3 of 9 pages is 30 %; generating starts at 91 %.
    expect([...seen]).toEqual(expect.arrayContaining([30, 91]));
    expect(Math.max(...seen)).toBeLessThan(100);
    // The file went up first; the section label shows each stage, with the parsing counts.
    expect(files.count("bind")).toBe(1);
    expect([...labels]).toEqual(
      expect.arrayContaining([
        EN.reader_pdf_waiting_parse,
        EN.reader_pdf_parsing!.replace("{{current}}", "3").replace("{{total}}", "9"),
        EN.reader_pdf_generating_epub,
      ]),
    );

    await click(".quorvel-modal-confirm-btns button", EN.common_view_now);
    await waitFor("the text version", async () => {
      const key = await readerKey();
      return key !== "" && key !== pdfKey && (await fraction()) !== null;
    });
    const epubKey = await readerKey();
    const epubFraction = (await fraction())!;
    expect(Math.abs(epubFraction - pdfFraction)).toBeLessThan(0.08);
    expect(
      await waitFor("the way back", async () => (await switchText()) === EN.reader_pdf_view_as_pdf),
    ).toBe(true);

    // The text version is hidden from the shelf.
    await toLibrary();
    expect(await texts(".book-tile .tile-title")).toEqual(["Numbered pages"]);
    await script(
      `history.pushState(null, "", "/reader?ids=" + arguments[0]); window.dispatchEvent(new Event("quorvel:navigation"));`,
      epubKey,
    );
    await waitFor("the text version again", async () => (await fraction()) !== null, 90_000);
    const againFraction = (await fraction())!;

    // Back to the PDF (opened by its hash) at the EPUB's place; its stored file, whose first bytes
    // were overwritten, is downloaded again first.
    // (A read racing the application's own writes of the file store may fail: it is tried again.)
    await waitFor("the stored PDF overwritten", () => storedPdfHead(true));
    expect(await waitFor("the stored PDF's head", () => storedPdfHead())).toBe("<html");
    // The service's copy to fetch it from again.
    files.addBook(pdfBookId, readFileSync(join(dir, "numbers.pdf")), {}, "application/pdf");
    const downloads = files.count("download");
    await waitFor("the way back", async () => (await switchText()) === EN.reader_pdf_view_as_pdf);
    await click(SWITCH);
    await waitFor(
      "the PDF again",
      async () =>
        ![epubKey, ""].includes(await readerKey()) &&
        (await switchText()) === EN.reader_pdf_view_as_text &&
        (await fraction()) !== null,
      90_000,
    );
    await waitFor(
      `the EPUB's place ${againFraction}`,
      async () => Math.abs(((await fraction()) ?? -1) - againFraction) < 0.08,
      20_000,
    ).catch(async (error) => {
      throw new Error(`${String(error)}: at ${await fraction()}`);
    });

    expect(await fraction()).not.toBeNull();
    expect(files.count("download")).toBeGreaterThan(downloads);
    expect(await waitFor("the stored PDF's head", () => storedPdfHead())).toBe("%PDF-");
  }, 300_000);

  it("a failed conversion shows its lasting notice, whose retry starts it again; a closed book asks no status", async () => {
    await toLibrary();
    const bookId = await importPdf(join(dir, "failing.pdf"), "Failing pages");
    conversion.preset(bookId, { epubStatus: 3 });
    conversion.script(bookId, [{ epubStatus: 1, status: "waiting_parse" }]);
    await click(".book-tile .tile-title", "Failing pages");
    const notice = await waitFor("the failure notice", async () =>
      (await texts(".quorvel-message-notice")).find((text) =>
        text.includes(EN.reader_pdf_convert_failed_title!),
      ),
    );
    expect(notice).toContain(EN.common_retry);
    const before = conversion.starts.length;
    await click('[data-testid="pdf-convert-retry"]');
    await waitFor("the restart", async () => conversion.starts.length > before);
    expect(conversion.starts.at(-1)).toBe(bookId);
    await waitFor(
      "the notice closed",
      async () =>
        !(await texts(".quorvel-message-notice")).some((text) =>
          text.includes(EN.reader_pdf_convert_failed_title!),
        ),
    );
    await waitFor("the waiting circle", async () => (await switchPercent()) === 0);

    // The status is asked every 3 s while converting, and never again once the book is closed.
    const asked = () => conversion.statusCalls.filter((call) => call.bookId === bookId).length;
    const polled = asked();
    await waitFor("the next poll", async () => asked() > polled, 20_000);
    await toLibrary();
    await waitFor("the book closed", async () => script<boolean>(`return !${VIEW}`));
    // Two poll periods with the book closed; a call sent before it closed may still come in the
    // first second.
    const closedAt = Date.now();
    const late = () =>
      conversion.statusCalls.filter((call) => call.bookId === bookId && call.at > closedAt + 1_000).length;
    await waitFor(
      "two poll periods without a status call",
      async () => {
        if (late() > 0) throw new Error(`${late()} status calls after closing`);
        return Date.now() - closedAt > 7_000;
      },
      20_000,
    );
    expect(late()).toBe(0);
  });
});
