// A text book's bookmarks of a signed-in account in our binary: the service launcher against the
// account-service and sync stand-ins. A bookmark in a text book carries its place as a character
// offset in the kept text, and a bookmark from another device with only that offset lights its page
// and is found again from the bookmarks tab.
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { poll } from "../support/processes";
import { newestSavedPosition } from "../support/savedPosition";
import {
  GUEST_SIGNING_KEY,
  launcherBinary,
  launchServiceShell,
  signIn,
  type LaunchedShell,
} from "../support/serviceShell";
import { AppHome } from "../support/shell";
import { createSyncService } from "../support/syncService";

// A task a stopped process had claimed waits out its lease (90 s) before the next start sends it.
const SERVICE_WAIT_MS = 150_000;

/** How many times the reader has opened a book in this home (its opening position restored). */
const openedBooks = (home: AppHome) =>
  home
    .sessionLog()
    .filter(
      (entry) =>
        entry.event === "reader.open" &&
        (entry.metadata as { status?: string } | null)?.status === "succeeded",
    ).length;
/** Resolves once the reader has opened a book more than `before` times: a move made now is kept. */
const bookOpened = (home: AppHome, before: number) =>
  poll(() => (openedBooks(home) > before ? true : undefined), {
    what: "the reader's opening to end",
    timeoutMs: 120_000,
  });

const chapters = [
  ["第一章 宴桃园豪杰三结义", "话说天下大势，分久必合，合久必分。"],
  ["第二章 张翼德怒鞭督邮", "且说董卓字仲颖，陇西临洮人也。"],
  ["第三章 议温明董卓叱丁原", "却说张飞拍马赶到关下，关上矢石如雨。"],
] as const;

describe.skipIf(!existsSync(launcherBinary))("a text book's bookmarks in our binary", () => {
  it("places a text book's bookmark by character, and a bookmark from another device with only that place lights its page and is found from the tab", async () => {
    // Everything is made here, so that a retry starts from a new account, home and stand-in.
    const service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    const sync = createSyncService();
    service.mount(sync.handle);
    const home = new AppHome();
    let shell: LaunchedShell | undefined;
    try {
      const text = chapters
        .map(([title, line]) => `${title}\n\n${line.repeat(12)}\n\n${line.repeat(9)}`)
        .join("\n\n");
      const file = join(home.root, "三国.txt");
      writeFileSync(file, text);
      shell = await launchServiceShell(service, home);
      await signIn(shell, service);
      await shell.stop();
      const firstOpening = openedBooks(home);
      shell = await launchServiceShell(service, home, {}, { books: [file] });
      const running = shell;
      await poll(
        async () => {
          const shown = await running.session.execute<string>(
            'return location.pathname + " " + (document.querySelector("vellis-view")?.lastLocation?.range?.toString().slice(0, 40) ?? "")',
          );
          if (shown.startsWith("/reader ") && shown.length > 8) return true;
          throw new Error(`shown: ${shown}`);
        },
        { what: "the text book's first page", timeoutMs: 120_000 },
      );
      // A move made while the opening still restores its position is not kept: the restart would
      // open at the book's start.
      await bookOpened(home, firstOpening);
      // The bookmark is made in the second chapter, so that its place counts the first one too.
      await running.session.execute('document.querySelector("vellis-view").goTo(1);');
      await poll(
        async () =>
          (await running.session.execute<boolean>(
            'return !!document.querySelector("vellis-view")?.lastLocation?.range?.toString().includes(arguments[0]);',
            chapters[1][1],
          ))
            ? true
            : undefined,
        { what: "the second chapter" },
      );
      // The restart opens where the position record says: a stop through the driver (unlike a quit
      // through the window) does not wait for the save a second after the move.
      const place = await running.session.execute<string>(
        'return document.querySelector("vellis-view").lastLocation.cfi;',
      );
      await poll(
        async () =>
          (await newestSavedPosition(running.session, service.accountId)) === place ? true : undefined,
        { what: `the position record ${place}` },
      );
      const before = sync.bookmarks.length;
      const toggle = () =>
        running.session.execute(`document.querySelector('[data-testid="bookmark-button"]').click();`);
      await toggle();
      const made = await poll(() => sync.bookmarks.slice(before).find((r) => r.operation === "CREATE"), {
        what: "the text book's bookmark at the service",
        timeoutMs: SERVICE_WAIT_MS,
      });
      const data = JSON.parse(made.data) as {
        id: string;
        chapter: string;
        locator: {
          type: string;
          value: { charIndex: number | null; length: number | null };
          fallback: { content: string };
        };
      };
      const content = data.locator.fallback.content;
      expect(data.locator.type).toBe("txt");
      const second = text.indexOf(chapters[1][0]);
      expect(content.length).toBeGreaterThan(0);
      expect(data.locator.value).toMatchObject({
        charIndex: text.indexOf(content, second),
        length: content.length,
      });
      expect(data.locator.value.charIndex).toBeGreaterThanOrEqual(second);
      await toggle();
      await poll(() => (sync.liveBookmarks().some((r) => r.bookId === made.bookId) ? undefined : true), {
        what: "the bookmark removed at the service",
        timeoutMs: SERVICE_WAIT_MS,
      });

      // Another device's bookmark on that page: no CFI, no chapter path, only the character place.
      sync.addBookmark({
        bookId: made.bookId,
        bookType: made.bookType,
        dataType: made.dataType,
        operation: "CREATE",
        clientOperationTime: Date.now(),
        data: JSON.stringify({
          ...data,
          id: "other-device-bookmark",
          locator: {
            ...data.locator,
            value: {
              cfi: null,
              chapterCFIPath: null,
              page: null,
              charIndex: data.locator.value.charIndex,
              length: data.locator.value.length,
            },
          },
        }),
      });

      await running.stop();
      const secondOpening = openedBooks(home);
      shell = await launchServiceShell(service, home, {}, { books: [file] });
      const again = shell;
      const lit = () => again.session.execute<boolean>('return !!document.querySelector(".reader-ribbon");');
      await poll(
        async () => {
          if (await lit()) return true;
          throw new Error(
            await again.session.execute<string>(
              'const v = document.querySelector("vellis-view"); return location.pathname + " " + (v?.lastLocation?.cfi ?? "") + " " + (v?.lastLocation?.range?.toString().slice(0, 30) ?? "") + " " + document.querySelectorAll("[data-testid=bookmark-item]").length;',
            ),
          );
        },
        { what: "the pulled bookmark's ribbon", timeoutMs: 120_000 },
      );
      // Elsewhere in the book, its item in the bookmarks tab finds the page again by its text.
      await bookOpened(home, secondOpening);
      await again.session.execute('document.querySelector("vellis-view").goTo(2);');
      await poll(async () => ((await lit()) ? undefined : true), { what: "the third chapter" });
      await poll(
        async () =>
          (await again.session.execute<boolean>(`
            const sideBar = document.querySelector(".reader-sidebar.open");
            if (!sideBar) { document.querySelector('button[aria-label="Contents"]')?.click(); return false; }
            const tab = sideBar.querySelector('[role="tab"]:nth-of-type(3)');
            if (tab?.getAttribute("aria-selected") !== "true") { tab?.click(); return false; }
            const item = sideBar.querySelector('[data-testid="bookmark-item"][data-mark-id="other-device-bookmark"]');
            if (!item) return false;
            item.click();
            return true;`))
            ? true
            : undefined,
        { what: "the bookmark in the tab", timeoutMs: 30_000 },
      );
      await poll(async () => ((await lit()) ? true : undefined), { what: "the bookmark's page found again" });
    } finally {
      await shell?.stop().catch(() => undefined);
      home.remove();
      await service.stop();
    }
  }, 600_000);
});
