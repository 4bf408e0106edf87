// Highlights and bookmarks of a signed-in account in our binary: the service launcher against the
// account-service and sync stand-ins. What the reader marks reaches the stand-in through the
// facade's queue, once, and a bookmark made again comes back with its id.
import { spawnSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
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
import { createSyncService, type SyncService } from "../support/syncService";

// A task a stopped process had claimed waits out its lease (90 s) before the next start sends it.
const SERVICE_WAIT_MS = 150_000;

// A network namespace of our own needs the right to make one and `ip` to bring its loopback up.
const namespaces = spawnSync("unshare", ["--net", "ip", "link", "set", "lo", "up"]).status === 0;

describe.skipIf(!existsSync(launcherBinary))("an account's notes in our binary", () => {
  let service: AccountService;
  let sync: SyncService;
  let home: AppHome;
  let shell: LaunchedShell | undefined;
  let book: string;

  // Each run starts from a stopped application, a new home and a new account, so that a failed run
  // (or its first attempt) leaves the next nothing: a second attempt in the same home would find the
  // account already signed in.
  const fresh = async () => {
    await shell?.stop().catch(() => undefined);
    shell = undefined;
    home?.remove();
    await service?.stop();
    service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    sync = createSyncService();
    service.mount(sync.handle);
    home = new AppHome();
    book = join(home.root, "Account Book.epub");
    writeFileSync(book, await marksBook("Account Book"));
  };
  afterAll(async () => {
    await shell?.stop().catch(() => undefined);
    home?.remove();
    await service?.stop();
  });

  // What the application left when its session was lost: the end of its output and of its log.
  const lastWords = (launched: LaunchedShell) =>
    [
      launched.driver.process.text().slice(-3_000),
      ...home
        .sessionLog()
        .slice(-15)
        .map((entry) => `${entry.timestamp} ${entry.level} ${entry.module} ${entry.event}`),
    ].join("\n");

  it("sends a highlight and a bookmark's save, removal and revival once, shows pulled notes as text, and holds offline marks until online", async () => {
    await fresh();
    shell = await launchServiceShell(service, home);
    await signIn(shell, service);
    await shell.stop();
    shell = await launchServiceShell(service, home, {}, { books: [book] });
    const running = shell;
    await poll(
      async () =>
        /^\/reader\?ids=/.test(
          await running.session.execute<string>("return location.pathname + location.search"),
        )
          ? true
          : undefined,
      { what: "the reader", timeoutMs: 120_000 },
    );
    const points = await poll(() => wordPoints(running, 2, 3).then((p) => p ?? undefined), {
      what: "the book's words",
      timeoutMs: 60_000,
    });
    await running.session.drag(points.start, points.end);
    await clickItem(running, "highlight");
    const held = await poll(
      () => [...sync.notes.values()].find((note) => note.originalText === points.words && note.status === 1),
      { what: "the highlight at the service", timeoutMs: SERVICE_WAIT_MS },
    );
    await poll(async () => (Object.values(await drawn(running)).includes(points.words) ? true : undefined), {
      what: "the highlight drawn",
    });

    const bookmark = () =>
      running.session.execute(`document.querySelector('[data-testid="bookmark-button"]').click();`);
    await bookmark();
    const saved = await poll(() => sync.liveBookmarks()[0], {
      what: "the bookmark at the service",
      timeoutMs: SERVICE_WAIT_MS,
    });
    await bookmark();
    await poll(() => (sync.liveBookmarks().length === 0 ? true : undefined), {
      what: "the bookmark removed at the service",
      timeoutMs: SERVICE_WAIT_MS,
    });
    await bookmark();
    const revived = await poll(() => sync.liveBookmarks()[0], {
      what: "the bookmark again",
      timeoutMs: SERVICE_WAIT_MS,
    });
    expect(JSON.parse(revived.data).id).toBe(JSON.parse(saved.data).id);
    expect(sync.effects.filter((effect) => effect === `mark.create:${held.id}`)).toHaveLength(1);

    // Notes from another device: one holding markup shows as text; broken anchors draw nothing.
    const markup = '<img src=x onerror="window.__pwned=1">';
    sync.addNote({
      bookId: held.bookId,
      position: held.position,
      originalText: "other",
      note: markup,
      type: 2,
    });
    for (const position of ["epubcfi(/6/x", `epubcfi(/6/4!${"/4".repeat(300_000)},/1:0,/1:2)`])
      sync.addNote({ bookId: held.bookId, position, originalText: "junk", note: "junk", type: 2 });
    await running.stop();
    shell = await launchServiceShell(service, home, {}, { books: [book] });
    const again = shell;
    await poll(
      async () =>
        (await again.session.execute<boolean>(
          `const toggle = document.querySelector('button[aria-label="Highlights & Notes"], button[aria-label="reader_highlight_notes"]');
           if (!toggle) return false;
           if (toggle.getAttribute("aria-pressed") !== "true") toggle.click();
           return [...document.querySelectorAll('[data-testid="note-card"]')].some((c) => c.textContent.includes(arguments[0]));`,
          markup,
        ))
          ? true
          : undefined,
      { what: "the pulled note shown as text", timeoutMs: 120_000 },
    );
    expect(
      await again.session.execute<unknown>(
        `return [window.__pwned ?? null, document.querySelectorAll('[data-testid="notes-drawer"] img').length];`,
      ),
    ).toEqual([null, 0]);

    // Offline: a highlight shows at once, survives a restart, and reaches the service once online.
    if (!namespaces) return console.warn("no network namespace here: the offline part is left out");
    await again.stop();
    shell = await launchServiceShell(service, home, {}, { books: [book], offline: true });
    const offline = shell;
    const spot = await poll(() => wordPoints(offline, 5, 6).then((p) => p ?? undefined), {
      what: "the words offline",
      timeoutMs: 60_000,
    });
    await offline.session.drag(spot.start, spot.end);
    await clickItem(offline, "highlight");
    await poll(async () => (Object.values(await drawn(offline)).includes(spot.words) ? true : undefined), {
      what: "the offline highlight drawn",
    });
    await offline.stop();
    expect([...sync.notes.values()].some((note) => note.originalText === spot.words)).toBe(false);
    shell = await launchServiceShell(service, home, {}, { books: [book] });
    const online = shell;
    await poll(async () => (Object.values(await drawn(online)).includes(spot.words) ? true : undefined), {
      what: "the offline highlight drawn after the restart",
      timeoutMs: 60_000,
    }).catch((error: unknown) => {
      throw new Error(`${error instanceof Error ? error.message : String(error)}\n${lastWords(online)}`);
    });
    await poll(
      () => ([...sync.notes.values()].some((note) => note.originalText === spot.words) ? true : undefined),
      { what: "the offline highlight at the service", timeoutMs: SERVICE_WAIT_MS },
    );
    expect([...sync.notes.values()].filter((note) => note.originalText === spot.words)).toHaveLength(1);
  }, 600_000);
});
