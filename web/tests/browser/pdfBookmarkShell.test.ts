// A PDF's bookmark from another device in our binary: the service launcher signed in against the
// account-service, sync and file stand-ins. The account keeps the book and a bookmark on it that
// carries only its page (no CFI, no chapter path); a new home signs in, opens the book from the
// shelf (downloading it), and the bookmark lights the ribbon on its page and not on another, and
// its item in the bookmarks tab goes to that page.
import { createHash } from "node:crypto";
import { existsSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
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
  signIn,
  type LaunchedShell,
} from "../support/serviceShell";
import { AppHome } from "../support/shell";
import { createSyncService } from "../support/syncService";

const BOOK_ID = "other-device-pdf";
const TITLE = "Marked Pages";
const BOOKMARK_ID = "other-device-page-bookmark";
// The third of four pages.
const PAGE = 2;

/** The page index shown, whether the ribbon and the header button say it is bookmarked. */
interface Shown {
  path: string;
  page: number | null;
  ribbon: boolean;
  pressed: string | null;
}
const SHOWN = `
  const view = document.querySelector("vellis-view");
  return {
    path: location.pathname,
    page: view?.lastLocation?.section?.current ?? null,
    ribbon: !!document.querySelector(".reader-ribbon"),
    pressed: document.querySelector('[data-testid="bookmark-button"]')?.getAttribute("aria-pressed") ?? null,
  };`;

describe.skipIf(!existsSync(launcherBinary))("a PDF's bookmark from another device in our binary", () => {
  it("lights the ribbon on the page of a pulled bookmark that carries only its page, and its tab item goes there", async () => {
    // Everything is made here, so that a retry starts from a new account, home and stand-ins.
    const service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    let storage: ObjectStorage | undefined;
    const home = new AppHome();
    let shell: LaunchedShell | undefined;
    try {
      const files = createFileService({ storageOrigin: () => storage!.origin });
      storage = await startObjectStorage(files, service.tls);
      const sync = createSyncService();
      service.mount(fileServiceMount(files));
      service.mount(sync.handle);
      const pdf = Buffer.from(numberedPdf(4, { title: TITLE }));
      const entry = {
        title: TITLE,
        author: "Ann Author",
        sourceFileType: "pdf",
        sourceFileMd5: createHash("md5").update(pdf).digest("hex"),
      };

      shell = await launchServiceShell(service, home);
      const running = shell;
      await signIn(running, service);
      // Another device adds the book and a bookmark on its third page to the account (the
      // stand-in's shelf is one for every user, so before the sign-in the guest would pull it too).
      const bookFile = files.addBook(BOOK_ID, pdf, { ...entry, status: 1 }, "application/pdf");
      sync.addBooks([{ bookId: BOOK_ID, ...entry, bookFile }]);
      sync.addBookmark({
        bookId: BOOK_ID,
        bookType: "pdf",
        dataType: "BOOKMARK",
        operation: "CREATE",
        clientOperationTime: Date.now(),
        data: JSON.stringify({
          id: BOOKMARK_ID,
          chapter: "",
          locator: {
            type: "pdf",
            value: { cfi: null, chapterCFIPath: null, page: PAGE, charIndex: null, length: null },
            fallback: { content: "", contentAfter: "", contentBefore: "" },
          },
        }),
      });
      // Coming back to the window pulls the shelf.
      await running.session.execute('window.dispatchEvent(new Event("focus"));');
      await poll(
        async () =>
          (await running.session.execute<boolean>(
            `const title = [...document.querySelectorAll(".book-tile .tile-title")].find((t) => t.textContent.trim() === arguments[0]);
             if (!title) return false;
             title.click();
             return true;`,
            TITLE,
          ))
            ? true
            : undefined,
        { what: "the other device's book on the shelf", timeoutMs: 60_000 },
      );
      const shown = () => running.session.execute<Shown>(SHOWN);
      await poll(
        async () => {
          const now = await shown();
          if (now.path === "/reader" && now.page === 0) return true;
          throw new Error(`shown: ${JSON.stringify(now)}`);
        },
        { what: "the downloaded book's first page", timeoutMs: 90_000 },
      );
      expect(files.count("download")).toBe(1);

      // The pulled bookmark is listed with its page number.
      const item = await poll(
        async () =>
          (await running.session.execute<string | null>(`
            const sideBar = document.querySelector(".reader-sidebar.open");
            if (!sideBar) { document.querySelector('button[aria-label="Contents"]')?.click(); return null; }
            const tab = sideBar.querySelector('[role="tab"]:nth-of-type(3)');
            if (tab?.getAttribute("aria-selected") !== "true") { tab?.click(); return null; }
            return sideBar.querySelector('[data-testid="bookmark-item"][data-mark-id="${BOOKMARK_ID}"] .note-card-text')?.textContent ?? null;`)) ??
          undefined,
        { what: "the pulled bookmark in the tab", timeoutMs: 60_000 },
      );
      expect(item).toBe(`Page ${PAGE + 1}`);
      // Its marks are loaded, and the first page carries none.
      expect(await shown()).toMatchObject({ page: 0, ribbon: false, pressed: "false" });

      await running.session.execute(
        `document.querySelector('[data-testid="bookmark-item"][data-mark-id="${BOOKMARK_ID}"]').click();`,
      );
      await poll(
        async () => {
          const now = await shown();
          if (now.page === PAGE && now.ribbon && now.pressed === "true") return true;
          throw new Error(`shown: ${JSON.stringify(now)}`);
        },
        { what: "the bookmark's page with its ribbon", timeoutMs: 30_000 },
      );
      await running.session.execute(`document.querySelector("vellis-view").goTo(${PAGE + 1});`);
      await poll(
        async () => {
          const now = await shown();
          if (now.page === PAGE + 1 && !now.ribbon && now.pressed === "false") return true;
          throw new Error(`shown: ${JSON.stringify(now)}`);
        },
        { what: "the next page without a ribbon", timeoutMs: 30_000 },
      );
    } finally {
      await shell?.stop().catch(() => undefined);
      home.remove();
      await storage?.close();
      await service.stop();
    }
  }, 300_000);
});
