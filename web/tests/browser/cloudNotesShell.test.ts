// The notes page of a signed-in account in our binary, for a book the account keeps only on the
// service: its notebook and note come from the sync stand-in, and opening the note downloads the
// book from the file stand-in's storage, then the reader shows the note on its words; highlights made
// there (combined, removed, a note) and a note deleted from the notes page reach the service as the
// page shows them.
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
import { clickItem, drawn, marksBook, wordPoints } from "../support/marksPage";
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

const BOOK_ID = "cloud-only-book";
const TITLE = "Cloud Book";
// The second chapter's eleventh paragraph, its first two words (spine item 2, body, paragraph 11).
const WORDS = "a210 b210";
const POSITION = "epubcfi(/6/4!/4/22,/1:0,/1:9)";
const NOTE = "Written on another device";

describe.skipIf(!existsSync(launcherBinary))("the notes page of a book kept only on the service", () => {
  it("lists the book's note from the service, and opening it downloads the book and shows the note on its words; marks made there reach the service as shown", async () => {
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
      const epub = Buffer.from(await marksBook(TITLE));
      const entry = {
        title: TITLE,
        author: "Ann Author",
        sourceFileType: "epub",
        sourceFileMd5: createHash("md5").update(epub).digest("hex"),
      };

      shell = await launchServiceShell(service, home);
      const running = shell;
      await signIn(running, service);
      // Another device adds the book and its note to the account (the stand-in's shelf is one for
      // every user, so before the sign-in the guest would pull it too).
      const bookFile = files.addBook(BOOK_ID, epub, { ...entry, status: 1 }, "application/epub+zip");
      sync.addBooks([{ bookId: BOOK_ID, ...entry, bookFile }]);
      sync.addNote({ bookId: BOOK_ID, position: POSITION, originalText: WORDS, note: NOTE, type: 2 });
      await running.session.execute(
        'history.pushState(null, "", "/library/notes"); window.dispatchEvent(new Event("quorvel:navigation"));',
      );
      // The book's entry with its count, and its note (pulled while the book is chosen).
      const page = () =>
        running.session.execute<{
          books: string[];
          covers: number;
          cards: string[];
          path: string;
          text: string;
        }>(`
          return {
            books: [...document.querySelectorAll('[data-testid="notes-book"]')].map((b) => b.textContent),
            covers: document.querySelectorAll('[data-testid="notes-book"] .book-cover img').length,
            cards: [...document.querySelectorAll('[data-testid="note-card"]')].map((c) => c.textContent),
            path: location.pathname,
            text: document.body.textContent,
          };`);
      const listed = await poll(
        () =>
          page().then((p) => {
            if (p.cards.some((c) => c.includes(NOTE))) return p;
            throw new Error(`shown: ${JSON.stringify({ books: p.books, cards: p.cards, path: p.path })}`);
          }),
        {
          what: "the cloud book's note on the notes page",
          timeoutMs: 90_000,
        },
      );
      expect(listed.books).toEqual([expect.stringContaining(TITLE)]);
      expect(listed.books[0]).toContain("1 Notes");
      expect(listed.covers).toBe(1);
      expect(listed.cards[0]).toContain(WORDS);
      expect(files.count("download")).toBe(0);

      const openNote = () =>
        running.session.execute(`document.querySelector('[data-testid="note-card"]').click();`);
      await openNote();
      await poll(
        async () =>
          (await running.session.execute<boolean>(
            'return location.pathname === "/reader" && !!document.querySelector("vellis-view")?.lastLocation;',
          ))
            ? true
            : undefined,
        { what: "the reader after the download", timeoutMs: 90_000 },
      );
      // The reader opens at the note, drawn on its words.
      await poll(async () => (Object.values(await drawn(running)).includes(WORDS) ? true : undefined), {
        what: "the note drawn on its words",
        timeoutMs: 60_000,
      });
      expect(files.count("download")).toBe(1);
      // The file came from storage without the account's credentials.
      expect(files.leaks).toEqual([]);

      // Marks made here reach the service as the page shows them: two highlights, one across both
      // (combined into one), then a selection inside it removes it; the other device's note stays.
      const select = async (from: number, to: number) => {
        const points = await poll(() => wordPoints(running, from, to).then((p) => p ?? undefined), {
          what: "a visible paragraph",
        });
        await running.session.drag(points.start, points.end);
        return points.words;
      };
      const held = () =>
        [...sync.notes.values()]
          .filter((n) => n.bookId === BOOK_ID && n.status !== 0)
          .map((n) => String(n.originalText))
          .sort();
      const holds = (what: string, texts: string[]) =>
        poll(() => (JSON.stringify(held()) === JSON.stringify([...texts].sort()) ? true : undefined), {
          what: `${what} at the service`,
          timeoutMs: 60_000,
        }).catch((error: unknown) => {
          throw new Error(`${String(error)}; held ${JSON.stringify(held())}`);
        });
      const first = await select(2, 3);
      await clickItem(running, "highlight");
      await holds("the first highlight", [WORDS, first]);
      const second = await select(6, 7);
      await clickItem(running, "highlight");
      await holds("the second highlight", [WORDS, first, second]);
      const across = (await wordPoints(running, 2, 7))!.words;
      await select(3, 6);
      await clickItem(running, "highlight");
      await holds("the combined highlight", [WORDS, across]);
      expect(sync.effects.filter((e) => e.startsWith("mark.combine:"))).toHaveLength(1);
      await poll(async () => (Object.values(await drawn(running)).includes(across) ? true : undefined), {
        what: "the combined highlight drawn",
      });
      await select(4, 4);
      await clickItem(running, "highlight");
      await holds("the removal", [WORDS]);
      await poll(
        async () =>
          JSON.stringify(Object.values(await drawn(running))) === JSON.stringify([WORDS]) ? true : undefined,
        { what: "only the other device's note drawn" },
      );

      // A note written here; then, on the notes page, the other device's note deleted from its card.
      const noted = await select(2, 3);
      await clickItem(running, "note");
      const area = await poll(
        () => running.session.find('[data-testid="note-editor-input"]').catch(() => undefined),
        { what: "the note editor" },
      );
      await running.session.sendKeys(area, "Written here");
      await poll(
        async () =>
          (await running.session.execute<boolean>(
            `const b = document.querySelector('[data-testid="note-editor-save"]');
             if (!b || b.disabled) return false; b.click(); return true;`,
          ))
            ? true
            : undefined,
        { what: "the save button" },
      );
      await holds("the note", [WORDS, noted]);
      expect([...sync.notes.values()].find((n) => n.originalText === noted && n.status !== 0)?.note).toBe(
        "Written here",
      );
      await running.session.execute(
        'history.pushState(null, "", "/library/notes"); window.dispatchEvent(new Event("quorvel:navigation"));',
      );
      await poll(() => page().then((p) => (p.cards.length === 2 ? true : undefined)), {
        what: "both notes on the notes page",
        timeoutMs: 30_000,
      });
      // The card's menu opens under a real pointer; its delete item then takes a click.
      const more = await running.session.execute<{ x: number; y: number }>(
        `const card = [...document.querySelectorAll('[data-testid="note-card"]')].find((c) => c.textContent.includes(arguments[0]));
         const box = card.querySelector(".note-card-more button").getBoundingClientRect();
         return { x: box.left + box.width / 2, y: box.top + box.height / 2 };`,
        NOTE,
      );
      await running.session.clickAt(more);
      await poll(
        async () =>
          (await running.session.execute<boolean>(
            `const item = [...document.querySelectorAll(".quorvel-dropdown-menu-item")].find((i) => i.textContent === "Delete" && i.offsetParent);
             if (!item) return false;
             item.click();
             return true;`,
          ))
            ? true
            : undefined,
        { what: "the card's delete item" },
      );
      await holds("the deleted note", [noted]);
      await poll(
        () =>
          page().then((p) =>
            p.cards.length === 1 && p.cards[0]!.includes("Written here") ? true : undefined,
          ),
        { what: "the page without the deleted note", timeoutMs: 30_000 },
      );
    } finally {
      await shell?.stop().catch(() => undefined);
      home.remove();
      await storage?.close();
      await service.stop();
    }
  }, 300_000);
});
