// Reading time of a signed-in reader in our own binary (the service launcher, WebKitGTK under
// WebKitWebDriver): reading with activity in the book's frame and then closing sends one interval
// in whole seconds and marks it sent; an interval the service refuses with a business code stays
// unsent and goes, once and in one request, when the book opens again; the end is sent once.
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { buildEpub } from "../support/epub";
import { poll } from "../support/processes";
import {
  GUEST_SIGNING_KEY,
  launchServiceShell,
  launcherBinary,
  type LaunchedShell,
} from "../support/serviceShell";
import { AppHome } from "../support/shell";
import { createSyncService } from "../support/syncService";
import type { Session } from "../support/webdriver";

const TITLE = "Statistics Road";
const INTERVALS = "/api/stat/reading/intervalDot";
const FINISHED = "/api/stat/reading/finished";
const VIEW = `document.querySelector(".reader-content vellis-view")`;

interface StoredInterval {
  startTime: number;
  endTime: number;
  s1: number;
}

const waitFor = <T>(
  what: string,
  probe: () => T | undefined | null | false | Promise<T | undefined | null | false>,
  timeoutMs = 30_000,
) => poll(async () => await probe(), { what, timeoutMs, intervalMs: 100 });

const go = (s: Session, path: string) =>
  s.execute(
    `history.pushState(null, "", ${JSON.stringify(path)}); window.dispatchEvent(new Event("quorvel:navigation"));`,
  );

/**
 * The first answer `pick` (a page function of the records) gives over the records of `store` in
 * any profile database, or null.
 */
const inProfiles = <T>(s: Session, store: string, pick: string) =>
  s.evaluate<T | null>(`(async () => {
    const pick = ${pick};
    for (const { name } of await indexedDB.databases()) {
      const found = await new Promise((resolve) => {
        const open = indexedDB.open(name);
        open.onerror = () => resolve(null);
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains(${JSON.stringify(store)})) return db.close(), resolve(null);
          const request = db.transaction(${JSON.stringify(store)}).objectStore(${JSON.stringify(store)}).getAll();
          request.onsuccess = () => {
            db.close();
            resolve(pick(request.result));
          };
        };
      });
      if (found) return found;
    }
    return null;
  })()`);

/** The book's stored reading intervals. */
const storedIntervals = (s: Session) =>
  inProfiles<StoredInterval[]>(
    s,
    "settings",
    `(records) => {
      const config = records.find((r) => String(r.id).startsWith("config:") && r.value?.readingIntervals);
      return config ? Object.values(config.value.readingIntervals).flat() : null;
    }`,
  );

describe.skipIf(!existsSync(launcherBinary))("reading time of a signed-in reader in our binary", () => {
  let service: AccountService;
  let home: AppHome;
  let shell: LaunchedShell | undefined;
  let file: string;

  beforeAll(async () => {
    service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    service.mount(createSyncService().handle);
    home = new AppHome();
    file = join(home.root, "statistics.epub");
    writeFileSync(
      file,
      await buildEpub({
        title: TITLE,
        chapters: [
          { id: "one", title: "One", body: "<p>First words of the book.</p>" },
          { id: "two", title: "Two", body: "<p>Last words of the book.</p>" },
        ],
      }),
    );
    shell = await launchServiceShell(service, home);
    await shell.session.setTimeouts({ script: 60_000 });
  });
  afterAll(async () => {
    await shell?.stop();
    home?.remove();
    await service?.stop();
  });

  // As the library's sign-in road does it: the browser visit approved, the callback handed back.
  async function signIn(running: LaunchedShell): Promise<void> {
    const before = running.home.browserVisits().length;
    await go(running.session, "/auth");
    const visit = await poll(() => running.home.browserVisits()[before], {
      what: "the sign-in's browser",
      timeoutMs: 30_000,
    });
    running.openLink(service.approve(visit));
    await waitFor(
      "the library after the callback",
      async () => (await running.session.execute<string>("return location.pathname")) === "/library",
    );
  }

  async function openBook(s: Session): Promise<void> {
    await go(s, "/library");
    const hash = await waitFor("the imported book", () =>
      inProfiles<string>(
        s,
        "books",
        `(records) => records.find((r) => r.value.title === ${JSON.stringify(TITLE)} && !r.deleted)?.value.hash`,
      ),
    );
    await go(s, `/reader?ids=${hash}`);
    await waitFor("the book open", () => s.evaluate(`!!${VIEW}?.renderer?.getContents()[0]?.doc`));
    // Activity in the book's own frame, which the page's document never hears.
    await s.execute(
      `${VIEW}.renderer.getContents()[0].doc.dispatchEvent(new MouseEvent("mousemove", { bubbles: true }));`,
    );
  }

  it("sends one interval in whole seconds; a refused one stays unsent and goes once on reopening; the end once", async () => {
    const running = shell!;
    const s = running.session;
    await signIn(running);
    await go(s, "/library");
    await s.sendKeys(await poll(() => s.find('input[type="file"]'), { what: "the import input" }), file);

    service.statisticsCodes = [0, 1001, 0];
    await openBook(s);
    await go(s, "/library");
    await waitFor("the first interval sent", () => service.requestsTo(INTERVALS).length === 1);
    const [first] = JSON.parse(service.requestsTo(INTERVALS)[0]!.body) as StoredInterval[];
    expect(Number.isInteger(first!.startTime) && Number.isInteger(first!.endTime)).toBe(true);
    expect(first!.endTime).toBeGreaterThanOrEqual(first!.startTime);
    await waitFor("the first interval marked sent", async () => (await storedIntervals(s))?.[0]?.s1 === 1);

    // The second reading is refused with a business code: it stays unsent.
    await openBook(s);
    await go(s, "/library");
    await waitFor("the refused interval", () => service.requestsTo(INTERVALS).length === 2);
    const refused = JSON.parse(service.requestsTo(INTERVALS)[1]!.body) as StoredInterval[];
    await waitFor("the refused interval kept", async () => (await storedIntervals(s))?.length === 2);
    expect((await storedIntervals(s))!.map((i) => i.s1)).toEqual([1, 0]);

    // Opening again sends it, alone and once, then the end of the book goes once.
    await openBook(s);
    await waitFor("the resend", () => service.requestsTo(INTERVALS).length === 3);
    expect(JSON.parse(service.requestsTo(INTERVALS)[2]!.body)).toEqual(refused);
    await waitFor("the refused interval marked sent", async () => (await storedIntervals(s))?.[1]?.s1 === 1);
    await s.evaluate(`${VIEW}.goToFraction(1)`);
    await waitFor("the end sent", () => service.requestsTo(FINISHED).length === 1);
    await go(s, "/library");
    await waitFor("the last interval", () => service.requestsTo(INTERVALS).length === 4);
    await openBook(s);
    await s.evaluate(`${VIEW}.goToFraction(1)`);
    await go(s, "/library");
    await waitFor("the reading after the end", () => service.requestsTo(INTERVALS).length === 5);
    expect(service.requestsTo(FINISHED)).toHaveLength(1);
    expect(JSON.parse(service.requestsTo(FINISHED)[0]!.body)).toEqual({ bookId: expect.any(String) });
  });
});
