// Sharing in Chromium: the built application signed in through a fake of the shell whose request
// context points at the account-service stand-in, with the shelf, file and sharing stand-ins on its
// origin and the object storage beside it. A user shares three books (one restricted, one only on
// this device), continues, and gets a link whose QR code decodes to it; the link's landing page
// adds both books and opens the reader; a share whose books are gone shows the deleted view.
import { readFileSync } from "node:fs";
import jsQR from "jsqr";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { installFakeShell, launchChromium, type FakeShell } from "../support/chromium";
import { buildEpub } from "../support/epub";
import {
  createFileService,
  fileServiceMount,
  startObjectStorage,
  type FileService,
  type ObjectStorage,
} from "../support/fileService";
import { poll } from "../support/processes";
import { serviceBridge, signedInShell, type ServiceBridge } from "../support/serviceBridge";
import { createShareService, wechatScript, type ShareService } from "../support/shareService";
import { distDir, startStaticServer, type StaticServer } from "../support/staticServer";
import { createSyncService, type SyncService } from "../support/syncService";

let browser: Browser;
let server: StaticServer;
let service: AccountService;
let sync: SyncService;
let files: FileService;
let share: ShareService;
let storage: ObjectStorage;
let context: BrowserContext | undefined;
let shell: FakeShell;
let bridge: ServiceBridge;

// The build's default address of WeChat's page script (a loopback one).
const WECHAT_SCRIPT_URL = "https://localhost/open/js/jweixin-1.6.0.js";
const WECHAT_ANDROID =
  "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36 MicroMessenger/8.0.40";

const ON_SERVICE = [
  { bookId: "svc-a", title: "Alpha Book", author: "Ann", sourceFileMd5: "a1a1", sourceFileId: "fa" },
  { bookId: "svc-r", title: "Restricted Book", author: "Rob", sourceFileMd5: "b2b2", sourceFileId: "fr" },
];

beforeAll(async () => {
  service = await AccountService.start({ user: { userType: 100 } });
  files = createFileService({ storageOrigin: () => storage.origin });
  storage = await startObjectStorage(files, service.tls);
  sync = createSyncService();
  share = createShareService({ linkOrigin: () => server.origin, serviceOrigin: () => service.origin });
  service.mount(share.tap);
  service.mount(fileServiceMount(files));
  service.mount(sync.handle);
  service.mount(share.handle);
  // The deployment admits WeChat's script host in its page policy.
  process.env.QV_SCRIPT_ORIGINS = new URL(WECHAT_SCRIPT_URL).origin;
  server = await startStaticServer({ root: process.env.QV_WEB_DIST ?? distDir });
  delete process.env.QV_SCRIPT_ORIGINS;
  browser = await launchChromium();
});
afterAll(async () => {
  await context?.close();
  await browser?.close();
  await server?.close();
  await storage?.close();
  await service?.stop();
});

async function signedInPage(userAgent?: string): Promise<Page> {
  await context?.close();
  context = await browser.newContext({
    ignoreHTTPSErrors: true,
    acceptDownloads: true,
    viewport: { width: 1200, height: 800 },
    ...(userAgent ? { userAgent } : {}),
  });
  bridge = serviceBridge(service, { account: true });
  shell = await installFakeShell(context, signedInShell(service, bridge));
  return context.newPage();
}

const tile = (page: Page, title: string) => page.locator(".book-tile", { has: page.getByTitle(title) });
const indexOf = (predicate: (request: ShareService["all"][number]) => boolean) =>
  share.all.findIndex(predicate);

/** The PNG's pixels, drawn by the browser, decoded as a QR code in node. */
async function decodeQr(page: Page, png: Buffer): Promise<string | null> {
  const pixels = await page.evaluate(async (base64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${base64}`;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context2d = canvas.getContext("2d")!;
    context2d.drawImage(image, 0, 0);
    const data = context2d.getImageData(0, 0, canvas.width, canvas.height);
    return { width: data.width, height: data.height, data: Array.from(data.data) };
  }, png.toString("base64"));
  return jsQR(Uint8ClampedArray.from(pixels.data), pixels.width, pixels.height)?.data ?? null;
}

describe("sharing in Chromium", () => {
  it("shares the compliant books, uploading the local one first, and the link adds and opens them", async () => {
    sync.addBooks(ON_SERVICE);
    share.restrict(["svc-r"]);
    // The local book's upload at import fails, so it exists only on this device.
    files.fault("direct", { kind: "status", status: 500 }, 10_000);
    files.fault("init", { kind: "status", status: 500 }, 10_000);

    const page = await signedInPage();
    const outside: string[] = [];
    page.on("request", (request) => {
      const address = new URL(request.url());
      if (/^https?:$/.test(address.protocol) && !["127.0.0.1", "localhost"].includes(address.hostname))
        outside.push(request.url());
    });
    await page.goto(`${server.origin}/library`);
    await tile(page, "Alpha Book").waitFor({ timeout: 30_000 });
    await tile(page, "Restricted Book").waitFor();
    const epub = Buffer.from(
      await buildEpub({
        title: "Local Book",
        chapters: [{ id: "c1", title: "One", body: `<p>${"local words ".repeat(50)}</p>` }],
      }),
    );
    await page
      .getByTestId("library-file-input")
      .setInputFiles({ name: "local.epub", mimeType: "application/epub+zip", buffer: epub });
    await tile(page, "Local Book").waitFor({ timeout: 30_000 });
    await poll(() => indexOf((r) => r.path === "/api/files/uploads/init") >= 0, {
      what: "the refused upload of the local book",
      timeoutMs: 30_000,
    });
    const localId = await tile(page, "Local Book").getAttribute("data-book-key");
    expect(localId).toMatch(/^[0-9a-f-]{36}$/);

    await page.locator(".library-select-button").click();
    for (const title of ["Alpha Book", "Restricted Book", "Local Book"]) await tile(page, title).click();
    await page.getByRole("toolbar").getByRole("button", { name: "Share" }).click();
    await page.getByRole("button", { name: "Agree and Continue" }).click();
    await page.getByText("Only some files can be shared").waitFor({ timeout: 30_000 });
    files.clearFaults();
    // The binding waits, so the pill shows the upload in progress and no link yet.
    files.fault("bind", { kind: "hold" });
    await page.getByRole("button", { name: "Continue" }).click();
    await poll(() => files.heldCount("bind") > 0, { what: "the held binding", timeoutMs: 60_000 });
    expect((await page.getByTestId("share-pill").textContent())?.replace(/\s+/g, "")).toBe(
      "Processingfiles0/1",
    );
    expect(await page.getByTestId("share-url").count()).toBe(0);
    files.releaseAll();
    const url = await page.getByTestId("share-url").textContent({ timeout: 60_000 });

    // The check named all three; the local book was bound after it; the link holds the two others.
    const check = indexOf((r) => r.path === "/api/sensitive/check");
    const bind = indexOf(
      (r) => r.path === "/api/bookshelves/books/file" && (r.body as { bookId?: string }).bookId === localId,
    );
    const create = indexOf((r) => r.path === "/api/share/create");
    expect(check).toBeGreaterThanOrEqual(0);
    expect((share.all[check]!.body as { bookId: string }[]).map((b) => b.bookId).sort()).toEqual(
      ["svc-a", "svc-r", localId!].sort(),
    );
    expect(bind).toBeGreaterThan(check);
    expect(create).toBeGreaterThan(bind);
    expect(share.all.slice(0, check).some((r) => r.path === "/api/bookshelves/books/file")).toBe(false);
    expect(((share.all[create]!.body as { bookIds: string[] }).bookIds ?? []).sort()).toEqual(
      ["svc-a", localId!].sort(),
    );
    expect(url).toBe(`${server.origin}/s/share-1`);

    const download = page.waitForEvent("download");
    await page.getByRole("button", { name: "Download QR Code" }).click();
    const saved = await download;
    expect(saved.suggestedFilename()).toBe("QRCode.png");
    expect(await decodeQr(page, readFileSync(await saved.path()))).toBe(url);

    // The landing page of the link: both books selected, added, the first opens in the reader.
    await page.goto(url!);
    await page.getByText("Local Book").waitFor({ timeout: 30_000 });
    await page.getByTestId("share-open").click();
    await poll(() => new URL(page.url()).pathname === "/reader", { what: "the reader", timeoutMs: 30_000 });
    expect(share.added).toHaveLength(1);
    expect(share.added[0]!.shareId).toBe("share-1");
    expect([...share.added[0]!.bookIds].sort()).toEqual(["svc-a", localId!].sort());
    expect(Object.fromEntries(new URL(page.url()).searchParams)).toEqual({
      ids: share.added[0]!.bookIds[0],
      forceReload: "true",
    });

    // The reader's header shares the open book; it is on the service now, so the link comes at once.
    await page.evaluate((target) => {
      history.pushState(null, "", target);
      window.dispatchEvent(new Event("quorvel:navigation"));
    }, `/reader?ids=${localId}`);
    await page.locator(".reader-header").hover({ timeout: 60_000 });
    await page.getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "Share" }).click();
    await page.getByRole("button", { name: "Agree and Continue" }).click();
    // The reader opens the book and asks the service first; a loaded machine took over 30 s.
    await page.getByTestId("share-url").waitFor({ timeout: 60_000 });
    const creates = share.requests.filter((r) => r.path === "/api/share/create");
    expect(creates.map((r) => r.body)).toEqual([
      { bookIds: expect.arrayContaining(["svc-a", localId]) },
      { bookIds: [localId] },
    ]);

    // Deleting a shared book asks the shared-book question instead of the usual one; cancelled, it stays.
    await page.evaluate(() => {
      history.pushState(null, "", "/library");
      window.dispatchEvent(new Event("quorvel:navigation"));
    });
    await tile(page, "Alpha Book").getByRole("button", { name: "menu" }).click();
    await page.getByRole("menuitem", { name: "Delete" }).click();
    await page.getByText("Delete selected files? Shared link for this file will expire.").waitFor();
    await page.getByRole("button", { name: "Cancel" }).click();
    const preCheck = share.requests.filter((r) => r.path === "/api/bookshelves/books/pre-check").at(-1);
    expect(preCheck?.body).toEqual({ bookIds: ["svc-a"] });
    await page.getByText("Delete selected files?").waitFor({ state: "hidden" });
    expect(await tile(page, "Alpha Book").count()).toBe(1);

    // A share whose books are gone, under a code that must reach the service as it is.
    const code = "gone&x=1#/?y";
    share.addShare(code, ["removed-book"]);
    await page.goto(`${server.origin}/s/${encodeURIComponent(code)}`);
    await page.getByTestId("share-deleted").waitFor({ timeout: 30_000 });
    const detail = share.requests.filter((r) => r.path === "/api/share/detail").at(-1)!;
    expect(detail.query).toEqual({ shareId: code });

    // Ten quick taps in the top right corner open the console over the page's own log.
    const corner = page.getByTestId("share-console-trigger");
    for (let tap = 0; tap < 10; tap += 1) await corner.click();
    await page.getByTestId("share-log-console").waitFor();
    expect(await page.getByTestId("share-log-console").textContent()).toContain(
      "app.startup.frontend_step_started",
    );

    // Nothing was asked of any address but loopback ones.
    expect(outside).toEqual([]);

    // No token the shell handed out reached the page's forwarded log.
    const forwarded = JSON.stringify(shell.log);
    for (const token of bridge.tokens) expect(forwarded).not.toContain(token);
  });

  it("inside WeChat on Android, signs the page, tries three times and shows the browser guide", async () => {
    share.addBooks([{ bookId: "svc-a", title: "Alpha Book", author: "Ann" }]);
    share.addShare("wx", ["svc-a"]);
    share.failWechat(2);
    const page = await signedInPage(WECHAT_ANDROID);
    const scripts: string[] = [];
    page.on("request", (request) => {
      if (request.resourceType() === "script" && !request.url().startsWith(server.origin))
        scripts.push(request.url());
    });
    await context!.route(WECHAT_SCRIPT_URL, (route) =>
      route.fulfill({ contentType: "text/javascript", body: wechatScript(service.origin) }),
    );
    await page.goto(`${server.origin}/s/wx#from-chat`);
    await page.getByText("Alpha Book").waitFor({ timeout: 30_000 });
    await poll(() => share.wechatConfigs.length === 3, { what: "three set-up attempts", timeoutMs: 30_000 });
    const signs = share.requests.filter((r) => r.path === "/api/wechat/jssdk/getSign");
    expect(signs.map((r) => r.body)).toEqual(Array(3).fill({ url: `${server.origin}/s/wx` }));
    const gaps = share.wechatConfigs.slice(1).map((entry, i) => entry.at - share.wechatConfigs[i]!.at);
    for (const gap of gaps) expect(gap).toBeGreaterThanOrEqual(1_400);
    expect(share.wechatConfigs[2]!.config).toMatchObject({
      appId: "wx-stand-in",
      signature: `signed:${server.origin}/s/wx`,
      jsApiList: ["checkJsApi"],
      openTagList: ["wx-open-launch-app"],
    });
    expect(scripts).toEqual([WECHAT_SCRIPT_URL]);

    await page.getByTestId("share-open").click();
    await page.getByText("Select “Open in browser”", { exact: false }).waitFor();
    expect(share.added.filter((entry) => entry.shareId === "wx")).toEqual([]);
  });
});
