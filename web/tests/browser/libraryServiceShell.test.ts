// The library against the service in our binary: the service launcher with the sync and file
// stand-ins mounted on the account stand-in's origin and the object storage on a second loopback
// origin. A guest's DOCX goes to the service for conversion and stays on the shelf at 80 % until
// the service reports it converted; a signed-in account's book imported with automatic upload off
// is uploaded from its item menu.
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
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
  signIn,
  type LaunchedShell,
} from "../support/serviceShell";
import { AppHome } from "../support/shell";
import { createSyncService, type SyncService } from "../support/syncService";
import { bundleTestPage, callPage } from "../support/testBundle";

const CHANGES = "/api/bookshelves/books/sync/changes";

describe.skipIf(!existsSync(launcherBinary))("the library against the service in our binary", () => {
  let dir: string;
  let service: AccountService;
  let sync: SyncService;
  let files: FileService;
  let storage: ObjectStorage;
  let home: AppHome;
  let shell: LaunchedShell | undefined;

  const script = <T>(body: string, ...args: unknown[]) => shell!.session.execute<T>(body, ...args);
  const page = <T>(name: string, ...args: unknown[]) =>
    callPage<T>(shell!.session, "libraryServiceShell", name, args, { serialise: true });
  const shelfLoaded = () =>
    poll(
      async () =>
        (await script<string>('return document.querySelector(".library-page")?.dataset.loaded ?? ""')) ===
        "true",
      { what: "the loaded shelf", timeoutMs: 60_000 },
    );
  // The shelf's import and book tiles in order: an import tile's cover shows its progress.
  const shelf = () =>
    script<{ kind: string; title: string; cover: string }[]>(
      `return [...document.querySelectorAll(".import-tile, .book-tile")].map((tile) => ({
        ...(tile.classList.contains("book-tile") ? { kind: "book" } : {}),
        title: tile.querySelector(".tile-title")?.textContent ?? "",
        cover: tile.querySelector(".book-tile-cover")?.textContent ?? "",
      }))`,
    );
  const bookTitles = () =>
    script<string[]>(
      'return [...document.querySelectorAll(".book-tile .tile-title")].map((node) => node.textContent)',
    );
  const messages = () =>
    script<string[]>(
      'return [...document.querySelectorAll(".quorvel-message-notice")].map((node) => node.textContent.trim())',
    );
  const importFile = async (path: string) =>
    shell!.session.sendKeys(await shell!.session.find('[data-testid="library-file-input"]'), path);
  // Marks the element `css` finds (among those holding `text`, when given) once it is the one a
  // pointer at its middle reaches and no popup is still moving in, and clicks it for real.
  // Marks the element to click once it is shown (scrolled into view), no animation runs and nothing
  // covers its middle; a wait that fails says which of these it was.
  async function click(css: string, text?: string): Promise<void> {
    await poll(
      async () => {
        const state = await script<string>(
          `document.querySelector("[data-clicked]")?.removeAttribute("data-clicked");
          const node = [...document.querySelectorAll(arguments[0])].find(
            (one) => arguments[1] === null || one.textContent.trim() === arguments[1],
          );
          if (!node) return "missing";
          const moving = document.querySelector("[class*='-enter'], [class*='-appear']");
          if (moving) return "animating: " + moving.className;
          let box = node.getBoundingClientRect();
          if (box.bottom < 0 || box.top > innerHeight || box.right < 0 || box.left > innerWidth) {
            node.scrollIntoView({ block: "center", inline: "center" });
            box = node.getBoundingClientRect();
          }
          const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
          if (!hit || !node.contains(hit)) return "covered by " + (hit?.outerHTML.slice(0, 160) ?? "nothing");
          node.setAttribute("data-clicked", "");
          return "ready";`,
          css,
          text ?? null,
        );
        if (state !== "ready") throw new Error(state);
        return true;
      },
      { what: `the element ${css} ${text ?? ""}` },
    );
    await shell!.session.click(await shell!.session.find("[data-clicked]"));
  }

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "qv-library-service-"));
    // No parsing happens on the device: the service converts the document.
    writeFileSync(join(dir, "Guest notes.docx"), "PK\u0003\u0004 a document the service converts");
    writeFileSync(
      join(dir, "Local.epub"),
      await buildEpub({ title: "Local", chapters: [{ id: "c1", title: "One", body: paragraphs(2) }] }),
    );
    service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    files = createFileService({ storageOrigin: () => storage.origin });
    storage = await startObjectStorage(files, service.tls);
    service.mount(fileServiceMount(files));
    sync = createSyncService({ converts: (item) => item.title === "Guest notes" });
    service.mount(sync.handle);
    const bundle = await bundleTestPage(
      "tests/support/libraryServiceShellPage.ts",
      "LibraryServiceShellPage",
      {
        "process.env.NODE_ENV": JSON.stringify("production"),
      },
    );
    home = new AppHome();
    shell = await launchServiceShell(service, home);
    await shell.session.setTimeouts({ script: 60_000 });
    await shell.session.execute(bundle);
    await shelfLoaded();
  });
  afterAll(async () => {
    await shell?.stop();
    home?.remove();
    await storage?.close();
    await service?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it("a guest's DOCX is uploaded for conversion and stays on the shelf at 80 % until the service has converted it", async () => {
    expect(await page<boolean>("online")).toBe(true);
    await importFile(join(dir, "Guest notes.docx"));
    const entry = await poll(() => [...sync.books.values()].find((book) => book.title === "Guest notes"), {
      what: "the guest's document at the service",
      timeoutMs: 60_000,
    });
    // From here the shelf hears nothing from the service until the document's wait has
    // outlasted the moment a finished import leaves the list.
    sync.fault(CHANGES, { kind: "hold", apply: false }, { times: 1_000 });
    try {
      await poll(() => files.binds.some((bind) => bind.bookId === entry.bookId), {
        what: "the document's file bound to its book",
        timeoutMs: 60_000,
      });
      const waiting = [{ title: "Guest notes", cover: "80%×" }];
      await poll(async () => JSON.stringify(await shelf()) === JSON.stringify(waiting), {
        what: "the document waiting at 80 %",
        timeoutMs: 30_000,
      });
      const since = Date.now();
      const otherwise: unknown[] = [];
      await poll(
        async () => {
          const now = await shelf();
          if (JSON.stringify(now) !== JSON.stringify(waiting)) otherwise.push(now);
          return otherwise.length > 0 || Date.now() - since > 1_500;
        },
        { what: "the document to outlast the import" },
      );
      expect(otherwise).toEqual([]);
    } finally {
      sync.clearFaults();
      sync.releaseAll();
    }

    // The service calls it converting: the shelf shows the book as such, then converted.
    await script('window.dispatchEvent(new Event("focus"))');
    await poll(async () => (await shelf()).some((tile) => tile.cover.includes("Converting format...")), {
      what: "the converting book",
      timeoutMs: 60_000,
    });
    expect(await shelf()).toMatchObject([{ title: "Guest notes", kind: "book" }]);
    sync.setStatus(entry.bookId, 1);
    await script('window.dispatchEvent(new Event("focus"))');
    await poll(async () => !(await shelf()).some((tile) => tile.cover.includes("Converting")), {
      what: "the converted book",
      timeoutMs: 60_000,
    });
    expect(await shelf()).toMatchObject([{ title: "Guest notes", kind: "book" }]);
  });

  it("a signed-in account's book imported without automatic upload is uploaded from its item menu", async () => {
    await page("setAutoUpload", service.accountId, false);
    await signIn(shell!, service);
    const boundBefore = files.binds.length;
    await shelfLoaded();
    await importFile(join(dir, "Local.epub"));
    await poll(async () => (await bookTitles()).includes("Local"), {
      what: "the imported book",
      timeoutMs: 60_000,
    });
    const bookId = await script<string>(
      `return [...document.querySelectorAll(".book-tile")]
        .find((tile) => tile.querySelector(".tile-title")?.textContent === "Local")?.dataset.bookKey ?? ""`,
    );
    expect(bookId).not.toBe("");
    // Nothing went to the service on its own.
    expect(files.binds.length).toBe(boundBefore);
    expect(sync.effects).not.toContain(`book.metadata:${bookId}`);

    // The shelf may draw again while the menu opens or as its item is pressed (the import's pull
    // ends), and then the press reaches nothing: the menu is opened and its item pressed again
    // while nothing of the book has reached the service and its tile shows no upload. A second
    // press of an upload that did start finds its queued transfer and waits for the same one.
    const uploadShown = () =>
      script<boolean>(
        `return [...document.querySelectorAll('[role="menuitem"]')].some((one) => one.textContent.trim() === "Upload")`,
      );
    const tileState = () =>
      script<{ mark: string; messages: string[] }>(
        `const tile = document.querySelector('.book-tile[data-book-key="' + arguments[0] + '"]');
        return {
          mark: tile?.querySelector(".tile-upload")?.getAttribute("title") ?? tile?.querySelector(".tile-upload img")?.getAttribute("alt") ?? "",
          messages: [...document.querySelectorAll(".quorvel-message-notice")].map((node) => node.textContent.trim()),
        };`,
        bookId,
      );
    const started = () =>
      sync.effects.includes(`book.metadata:${bookId}`) || files.binds.some((bind) => bind.bookId === bookId);
    // A menu without the item (another tile's, the shelf having moved under the press, or this
    // one's drawn before the sign-in reached it) covers the tile's button: it is closed first.
    const menuOpen = () =>
      script<boolean>(
        `return [...document.querySelectorAll(".quorvel-dropdown")].some((menu) => !menu.classList.contains("quorvel-dropdown-hidden"))`,
      );
    await poll(
      async () => {
        if (!(await uploadShown())) {
          if (await menuOpen()) {
            await shell!.session.pressKeys(["\uE00C"]);
            await poll(async () => !(await menuOpen()), { what: "the other menu closed", timeoutMs: 10_000 });
          }
          await click(`.book-tile[data-book-key="${bookId}"] .tile-menu-button`);
          await poll(uploadShown, { what: "the item menu", timeoutMs: 10_000 }).catch(() => false);
        }
        await click('[role="menuitem"]', "Upload");
        return poll(async () => started() || (await tileState()).mark !== "", {
          what: "the upload to start",
          timeoutMs: 15_000,
        }).catch(() => false);
      },
      { what: "the item menu's Upload", timeoutMs: 90_000 },
    );
    await poll(
      async () => {
        if (files.binds.some((bind) => bind.bookId === bookId)) return true;
        const effects = sync.effects.filter((effect) => effect.includes(bookId));
        throw new Error(
          `service effects ${JSON.stringify(effects)}, tile ${JSON.stringify(await tileState())}`,
        );
      },
      { what: "the book's file bound at the service", timeoutMs: 60_000, intervalMs: 250 },
    );
    expect(sync.effects).toContain(`book.metadata:${bookId}`);
    await poll(async () => (await messages()).some((text) => text.includes("Done")), {
      what: "the upload's success message",
    });
    expect(files.leaks).toEqual([]);
  });
});
