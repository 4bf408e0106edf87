// Reading fonts in our own binary (the service launcher, WebKitGTK under WebKitWebDriver), with a web
// build whose web-font hosts are down: a downloadable family shows its download's progress, is
// stored, becomes the book's computed family and loads; it still applies after a restart with the
// service stopped; a file that is no font shows the parse message and leaves the settings alone.
import { copyFileSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { buildEpub } from "../support/epub";
import { poll } from "../support/processes";
import { go } from "../support/readerShell";
import {
  GUEST_SIGNING_KEY,
  launchServiceShell,
  launcherBinary,
  type LaunchedShell,
} from "../support/serviceShell";
import { AppHome } from "../support/shell";
import { buildWebResources, type WebResources } from "../support/webResources";
import type { Session } from "../support/webdriver";

const DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const TITLE = "Fonts Road";
const GOOD = "霞鹜文楷";
const BROKEN = "朱雀仿宋";
const VIEW = `document.querySelector(".reader-content vellis-view")`;
const SECTION = `${VIEW}?.renderer?.getContents()[0]?.doc`;
// Nothing listens there: the web-font hosts are down.
const DOWN = "https://127.0.0.1:9";

const waitFor = <T>(
  what: string,
  probe: () => T | undefined | null | false | Promise<T | undefined | null | false>,
  timeoutMs = 60_000,
) => poll(async () => await probe(), { what, timeoutMs, intervalMs: 50 });

const fontButton = (family: string) =>
  `document.querySelector('[data-testid="reader-settings"] [data-font="${family}"]')`;

/** The stored font record of the family, or null. */
const fontRecord = (s: Session, family: string) =>
  s.evaluate<{ status: string; progress: number; size: number } | null>(`new Promise((resolve) => {
    const open = indexedDB.open("PalvexFontStorage");
    open.onerror = () => resolve(null);
    open.onsuccess = () => {
      const db = open.result;
      if (!db.objectStoreNames.contains("fontFiles")) return db.close(), resolve(null);
      const request = db.transaction("fontFiles").objectStore("fontFiles").index("family").get(${JSON.stringify(family)});
      request.onsuccess = () => {
        db.close();
        const r = request.result;
        resolve(r ? { status: r.status, progress: r.progress, size: r.blob ? r.blob.size : 0 } : null);
      };
    };
  })`);

/** The computed family of the section's paragraph (its own family was inline) and the family's load. */
const sectionFont = (s: Session, family: string) =>
  s.evaluate<{ computed: string; check: boolean; loaded: boolean } | null>(`(() => {
    const doc = ${SECTION};
    const target = doc?.querySelector("p");
    if (!target) return null;
    return {
      computed: doc.defaultView.getComputedStyle(target).fontFamily,
      check: doc.fonts.check('16px "${family}"'),
      loaded: [...doc.fonts].some((face) => face.family.replace(/"/g, "") === ${JSON.stringify(family)} && face.status === "loaded"),
    };
  })()`);

describe.skipIf(!existsSync(launcherBinary) || !existsSync(DEJAVU))("reading fonts in our binary", () => {
  let service: AccountService;
  let home: AppHome;
  let web: WebResources;
  let shell: LaunchedShell | undefined;
  let file: string;
  let env: Record<string, string>;

  beforeAll(async () => {
    web = await buildWebResources({
      VITE_QV_WEB_FONT_SERVICE: DOWN,
      VITE_QV_FONT_CDN: DOWN,
      VITE_QV_WEB_FONT_SITE: DOWN,
    });
    service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    service.fontFiles.set(`${GOOD}.ttf`, { body: readFileSync(DEJAVU), pieces: 12, pieceDelayMs: 60 });
    service.fontFiles.set(`${BROKEN}.ttf`, { body: new TextEncoder().encode("no font here ".repeat(200)) });
    home = new AppHome();
    // The restart runs with the service stopped: its certificates are kept in the home.
    const ca = join(home.root, "service-ca.pem");
    const cert = join(home.root, "service-cert.pem");
    copyFileSync(service.tls.caFile, ca);
    copyFileSync(service.tls.certFile, cert);
    env = { QV_TEST_WEB_RESOURCES: web.file, QV_TEST_SERVICE_CA: ca, QV_TEST_SERVICE_CERT: cert };
    file = join(home.root, "fonts.epub");
    writeFileSync(
      file,
      await buildEpub({
        title: TITLE,
        chapters: [
          { id: "one", title: "One", body: `<p style="font-family: monospace">Words of the book.</p>` },
        ],
      }),
    );
    shell = await launchServiceShell(service, home, env);
    await shell.session.setTimeouts({ script: 60_000 });
  }, 300_000);
  afterAll(async () => {
    await shell?.stop();
    home?.remove();
    await service?.stop();
    web?.remove();
  });

  async function openBook(s: Session, imported: boolean): Promise<void> {
    await go(s, "/library");
    if (!imported)
      await s.sendKeys(await poll(() => s.find('input[type="file"]'), { what: "the import input" }), file);
    const hash = await waitFor("the imported book", () =>
      s.evaluate<string | null>(`(async () => {
        for (const { name } of await indexedDB.databases()) {
          const found = await new Promise((resolve) => {
            const open = indexedDB.open(name);
            open.onerror = () => resolve(null);
            open.onsuccess = () => {
              const db = open.result;
              if (!db.objectStoreNames.contains("books")) return db.close(), resolve(null);
              const request = db.transaction("books").objectStore("books").getAll();
              request.onsuccess = () => {
                db.close();
                resolve(request.result.find((r) => r.value.title === ${JSON.stringify(TITLE)} && !r.deleted)?.value.hash);
              };
            };
          });
          if (found) return found;
        }
        return null;
      })()`),
    );
    await go(s, `/reader?ids=${hash}`);
    await waitFor("the book open", () => s.evaluate(`!!${SECTION}?.body`));
  }

  async function openPanel(s: Session): Promise<void> {
    await s.execute(
      `document.querySelector(".reader-header").dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));`,
    );
    await s.execute(`document.querySelector('button[aria-label="Fonts & Layout"]').click();`);
    await waitFor("the font list", () => s.evaluate(`!!${fontButton(GOOD)}`));
  }

  it("downloads with progress, applies, survives a restart without the service; a broken file changes nothing", async () => {
    const s = shell!.session;
    await openBook(s, false);
    // The book's own family is gone before any choice.
    expect((await sectionFont(s, GOOD))!.computed).not.toMatch(/monospace/);
    await openPanel(s);

    await s.execute(`${fontButton(GOOD)}.click();`);
    const shown = await waitFor("the download's progress", () =>
      s.evaluate<string | null>(
        `${fontButton(GOOD)}.dataset.status === "downloading" ? ${fontButton(GOOD)}.querySelector('[role="progressbar"]')?.textContent : null`,
      ),
    );
    expect(shown).toMatch(/^\d+%$/);
    await waitFor("the family applied", async () => {
      const now = await sectionFont(s, GOOD);
      return now?.check && now.loaded && now.computed.includes(GOOD) ? now : null;
    });
    expect(await fontRecord(s, GOOD)).toEqual({
      status: "cached",
      progress: 100,
      size: readFileSync(DEJAVU).byteLength,
    });
    expect(await s.evaluate(`${fontButton(GOOD)}.getAttribute("aria-selected")`)).toBe("true");

    await s.execute(`${fontButton(BROKEN)}.click();`);
    await waitFor("the parse message", () =>
      s.evaluate(
        `document.body.innerText.includes("“${BROKEN}” could not be parsed or took too long to load.")`,
      ),
    );
    expect(await s.evaluate(`${fontButton(GOOD)}.getAttribute("aria-selected")`)).toBe("true");
    expect((await sectionFont(s, GOOD))!.computed).toContain(GOOD);

    // The settings are written 400 ms after the last change.
    await waitFor("the saved family", () =>
      s.evaluate(`new Promise((resolve) => {
        const open = indexedDB.open("AppFileSystem");
        open.onsuccess = () => {
          const request = open.result.transaction("settings").objectStore("settings").get("serifFont");
          request.onsuccess = () => {
            open.result.close();
            resolve(request.result?.value?.value === ${JSON.stringify(GOOD)});
          };
        };
      })`),
    );
    await shell!.stop();
    shell = undefined;
    await service.stop();
    shell = await launchServiceShell(service, home, env);
    await shell.session.setTimeouts({ script: 60_000 });
    await openBook(shell.session, true);
    await waitFor("the family applied after the restart", async () => {
      const now = await sectionFont(shell!.session, GOOD);
      return now?.check && now.loaded && now.computed.includes(GOOD) ? now : null;
    });
  }, 300_000);
});
