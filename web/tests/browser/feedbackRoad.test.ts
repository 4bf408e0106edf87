// The feedback and update road in our binary under Xvfb: the service launcher serves a web build
// made by this test with its own archive key and analytics receiver, and its updater trusts this
// test's minisign key; the account, file, ticket and update stand-ins share one loopback origin.
// A guest signs in (the receiver holds the page's show and click events); a ticket with text, a
// PNG and an SVG reaches the service with both uploads and the encrypted log archive; a support
// reply in markup raises the badge when the window gains the focus, shows as text and is read;
// the contact page's mail link reaches the mail handler. The service then offers 1.2.0: the
// automatic check downloads it with progress to the "ready" toast, the installer refuses the
// package and the application carries on, and a mandatory answer shows the banner and a dialog
// that cannot be put off.
import {
  Uint8ArrayReader,
  Uint8ArrayWriter,
  TextWriter,
  ZipReader,
  ZipWriter,
  BlobWriter,
  type FileEntry,
} from "@zip.js/zip.js";
import { existsSync, readdirSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService, USAGE_EVENTS_PATH } from "../support/accountService";
import { createFeedbackService, MEDIA_PATH, type FeedbackService } from "../support/feedbackService";
import {
  createFileService,
  fileServiceMount,
  parseMultipart,
  startObjectStorage,
  type FileService,
  type ObjectStorage,
} from "../support/fileService";
import { Group, poll, run } from "../support/processes";
import {
  GUEST_SIGNING_KEY,
  launcherBinary,
  launchServiceShell,
  shelfLoaded,
  type LaunchedShell,
} from "../support/serviceShell";
import { AppHome, windowOf } from "../support/shell";
import { createSyncService } from "../support/syncService";
import { createUpdateService, makeUpdateKey, type UpdateService } from "../support/updateService";
import { buildWebResources, type WebResources } from "../support/webResources";
import { WindowManager } from "../support/windowManager";

const ARCHIVE_PASSWORD = "road-archive-password";
const EMAIL = "road.reader@example.com";
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGNQaDgARww4OQA6dhCB5qeGGQAAAABJRU5ErkJggg==",
  "base64",
);
const SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="#2a6"/></svg>';
const HOSTILE_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8" onload="window.__mediaRan=1"><script>window.__mediaRan=2</script></svg>';
const HOSTILE_HTML = "<!doctype html><script>window.__mediaRan=3</script><p>page</p>";
const REPLY = "<img src=x onerror=alert(1)>Thanks, we are on it";
const isPng = (bytes: Buffer | undefined) => bytes?.subarray(0, 8).equals(PNG.subarray(0, 8)) === true;

// A package the installer refuses: a sound, signed archive without the launcher.
async function packageWithoutLauncher(): Promise<Buffer> {
  const writer = new ZipWriter(new BlobWriter("application/zip"));
  await writer.add("README.txt", new Uint8ArrayReader(randomBytes(2 * 1_048_576)), { level: 0 });
  return Buffer.from(await (await writer.close()).arrayBuffer());
}

describe.skipIf(!existsSync(launcherBinary))("feedback and update road in our binary", () => {
  let manager: WindowManager;
  let service: AccountService;
  let files: FileService;
  let storage: ObjectStorage;
  let tickets: FeedbackService;
  let updates: UpdateService;
  let resources: WebResources;
  let home: AppHome;
  let shell: LaunchedShell;
  let updatePackage: Buffer;

  beforeAll(async () => {
    manager = await WindowManager.start();
    service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY, user: { email: EMAIL } });
    files = createFileService({ storageOrigin: () => storage.origin });
    storage = await startObjectStorage(files, service.tls);
    service.mount(fileServiceMount(files));
    tickets = createFeedbackService({
      signedIn: (headers) =>
        typeof headers["x-token"] === "string" &&
        service.accepts({ "x-token": headers["x-token"] }) === "account",
      uploaded: (fileId) => {
        const chunks = files.uploads.get(fileId)?.chunks;
        const parts = chunks ? [...chunks.entries()].sort((a, b) => a[0] - b[0]).map(([, v]) => v) : [];
        return parts.length > 0 && parts.every(Buffer.isBuffer)
          ? Buffer.concat(parts as Buffer[])
          : undefined;
      },
    });
    service.mount(tickets.handle);
    const key = makeUpdateKey();
    updates = createUpdateService(key, () => service.origin);
    service.mount(updates.handle);
    service.mount(createSyncService().handle);
    updatePackage = await packageWithoutLauncher();
    resources = await buildWebResources({
      VITE_QV_LOG_ARCHIVE_KEY: Buffer.from(ARCHIVE_PASSWORD).toString("base64"),
      VITE_QV_ANALYTICS_ENDPOINT: service.url(USAGE_EVENTS_PATH),
    });
    home = new AppHome();
    shell = await launchServiceShell(service, home, {
      QV_TEST_WEB_RESOURCES: resources.file,
      QV_TEST_UPDATE_KEY: key.publicKeySetting,
      QV_TEST_UPDATE_INSTALL_ROOT: join(home.root, "install"),
    });
  }, 240_000);
  afterAll(async () => {
    await shell?.stop();
    home?.remove();
    resources?.remove();
    await storage?.close();
    await service?.stop();
    await manager?.stop();
  });

  const bodyText = () => shell.session.execute<string>("return document.body.innerText");
  const location = () => shell.session.execute<string>("return location.pathname + location.search");
  const go = (path: string) =>
    shell.session.execute(
      `history.pushState(null, "", ${JSON.stringify(path)}); window.dispatchEvent(new Event("quorvel:navigation"));`,
    );
  const present = (css: string) =>
    shell.session.execute<boolean>(`return !!document.querySelector(${JSON.stringify(css)})`);
  // The last enabled button with this label inside `scope` (a CSS selector).
  const buttonIn = (label: string, scope: string) =>
    `[...document.querySelectorAll(${JSON.stringify(`${scope} button`)})].filter((b) => b.textContent.trim() === ${JSON.stringify(label)} && !b.disabled).at(-1)`;
  const clickable = (label: string, scope: string) =>
    shell.session.execute<boolean>(`return !!${buttonIn(label, scope)}`);
  const clickButton = async (label: string, scope = "body") => {
    await poll(() => clickable(label, scope), { what: `the "${label}" button` });
    await shell.session.execute(`${buttonIn(label, scope)}.click();`);
  };
  const events = () => service.usageEvents.map((event) => (event as { event: string }).event);

  // Real X focus changes: another window takes the focus, then ours gets it back.
  async function refocus(): Promise<void> {
    const own = await poll(() => windowOf(shell.pid), { what: "the application's window" });
    const other = new Group("xmessage", ["-title", "qv-road-thief", "focus"], { env: process.env });
    try {
      const thief = await poll(
        async () =>
          (await run("xdotool", ["search", "--name", "^qv-road-thief$"]).catch(() => "")).trim() || undefined,
        { what: "the other window" },
      );
      await run("xdotool", ["windowactivate", "--sync", thief.split("\n")[0] as string]);
      await run("xdotool", ["windowactivate", "--sync", own]);
    } finally {
      await other.stop();
    }
  }

  it("a guest signs in from the account page; the receiver holds the show and click events", async () => {
    await shelfLoaded(shell);
    await go("/library/profiles");
    await poll(
      async () =>
        (await bodyText()).includes("Sign up / Log in") && (await location()) === "/library/profiles",
      {
        what: "the account page",
      },
    );
    await clickButton("Sign up / Log in", ".profile-page");
    const visit = await poll(() => shell.home.browserVisits()[0], {
      what: "the sign-in's browser",
      timeoutMs: 30_000,
    });
    shell.openLink(service.approve(visit));
    await poll(async () => (await location()) === "/library", {
      what: "the library after the callback",
      timeoutMs: 30_000,
    });
    const expected = [
      "webapp_libraryProfiles_show_page",
      "webapp_library_click_login",
      "webapp_auth_show_page",
      "webapp_library_show_page",
    ];
    await poll(
      () => {
        const missing = expected.filter((name) => !events().includes(name));
        if (missing.length > 0) throw new Error(`missing ${missing.join(", ")}`);
        return true;
      },
      {
        what: "the show and click events at the receiver",
        timeoutMs: 20_000,
      },
    );
    const click = service.usageEvents.find(
      (event) => (event as { event: string }).event === "webapp_library_click_login",
    ) as { properties: Record<string, unknown> };
    expect(click.properties).toMatchObject({ platform: "pc", os_type: expect.any(String) });
  });

  it("a ticket with text, a PNG and an SVG reaches the service with both uploads and the log archive", async () => {
    await poll(() => present('[data-testid="feedback-entry"]'), {
      what: "the feedback entry",
      timeoutMs: 20_000,
    });
    await shell.session.execute('document.querySelector("[data-testid=feedback-entry]").click()');
    await poll(async () => (await bodyText()).includes("No feedback yet"), { what: "the empty drawer" });
    await clickButton("New", ".feedback-drawer");
    const area = await poll(
      async () =>
        (await present(".quorvel-drawer-open [data-testid=feedback-composer] textarea")) &&
        shell.session.find(".quorvel-drawer-open [data-testid=feedback-composer] textarea"),
      { what: "the new ticket's text area" },
    );
    await shell.session.sendKeys(area, "Pages turn twice");
    const picture = join(home.root, "screen.png");
    const drawing = join(home.root, "drawing.svg");
    writeFileSync(picture, PNG);
    writeFileSync(drawing, SVG);
    for (const file of [picture, drawing]) {
      await shell.session.execute(
        'for (const input of document.querySelectorAll("[data-testid=feedback-file-input]")) input.hidden = false;',
      );
      await shell.session.sendKeys(await shell.session.find("[data-testid=feedback-file-input]"), file);
    }
    await poll(
      async () =>
        (await shell.session.execute<number>(
          'return document.querySelectorAll(".feedback-attachments li[data-status=done]").length',
        )) === 2,
      { what: "both attachments uploaded", timeoutMs: 30_000 },
    );
    await clickButton("Submit", ".quorvel-drawer-open [data-testid=feedback-composer]");
    const ticket = await poll(() => [...tickets.tickets.values()][0], {
      what: "the ticket",
      timeoutMs: 20_000,
    });
    expect(ticket.question).toBe("Pages turn twice");

    const direct = files.log.filter((entry) => entry.step === "direct");
    // Each file is asked for once, then again once its pre-signed PUT went through.
    expect(new Set(direct.map((entry) => (entry.body as { bizType?: string }).bizType))).toEqual(
      new Set(["feedback"]),
    );
    expect(ticket.images).toHaveLength(2);
    const [first, second] = ticket.images.map((id) => files.uploads.get(id));
    expect(first?.fileName).toBe("screen.png");
    expect(second?.fileName).toBe("drawing.png");
    const stored = (id: string) => files.uploads.get(id)?.chunks.get(0) as Buffer | undefined;
    expect(stored(ticket.images[0]!)?.equals(PNG)).toBe(true);
    // The SVG was drawn at twice its size into a PNG.
    const converted = stored(ticket.images[1]!);
    expect(isPng(converted)).toBe(true);
    expect([converted!.readUInt32BE(16), converted!.readUInt32BE(20)]).toEqual([80, 60]);

    // The archive: a chunked "log" upload whose bytes open only with the build's key.
    const init = await poll(
      () =>
        files.log.find(
          (entry) => entry.step === "init" && (entry.body as { bizType?: string }).bizType === "log",
        ),
      { what: "the log archive's upload", timeoutMs: 30_000 },
    );
    expect((init.body as { fileName: string }).fileName).toMatch(/^pc_palvex_logs_\d+\.zip$/);
    await poll(() => files.count("commit") > 0, { what: "the archive's commit", timeoutMs: 30_000 });
    const chunkIndex = (path: string) => Number(path.slice(path.lastIndexOf("/") + 1));
    const chunkRequests = service.requests
      .filter((request) => request.path.startsWith("/api/files/uploads/chunk/"))
      .sort((a, b) => chunkIndex(a.path) - chunkIndex(b.path));
    const archive = Buffer.concat(
      chunkRequests.map(
        (request) =>
          parseMultipart(request.headers["content-type"] ?? "", request.bytes).find(
            (part) => part.name === "chunk",
          )?.data ?? Buffer.alloc(0),
      ),
    );
    const reader = new ZipReader(new Uint8ArrayReader(archive));
    const entries = await reader.getEntries();
    expect(entries.map((entry) => entry.filename)).toEqual([
      "pc-diagnostics.zip",
      expect.stringMatching(/^meta-\d{8}_\d{6}\.json$/),
    ]);
    expect(entries.every((entry) => entry.encrypted)).toBe(true);
    const [nativeEntry, metaEntry] = entries.filter((entry): entry is FileEntry => !entry.directory);
    await expect(metaEntry!.getData(new TextWriter())).rejects.toThrow();
    const meta = JSON.parse(await metaEntry!.getData(new TextWriter(), { password: ARCHIVE_PASSWORD })) as {
      system: Record<string, unknown>;
      browser: { webview: unknown };
      user?: unknown;
    };
    expect(meta.system).toMatchObject({
      os: "linux",
      version: expect.stringMatching(/\S/),
      architecture: "x86_64",
      source: "native",
    });
    expect(meta.browser.webview).toMatchObject({ name: expect.any(String), engine: expect.any(String) });
    expect(meta).not.toHaveProperty("user");
    const metaText = JSON.stringify(meta);
    for (const secret of [...service.issued, EMAIL])
      expect(metaText.includes(secret), "the meta record").toBe(false);
    const native = await nativeEntry!.getData(new Uint8ArrayWriter(), { password: ARCHIVE_PASSWORD });
    const inner = new ZipReader(new Uint8ArrayReader(native));
    expect((await inner.getEntries()).map((entry) => entry.filename)).toContain("manifest.json");
    await inner.close();
    await reader.close();
  });

  it("a support reply in markup raises the badge on focus, shows as text and is read", async () => {
    await shell.session.execute('document.querySelector(".feedback-drawer .quorvel-drawer-close")?.click()');
    const ticket = [...tickets.tickets.values()][0]!;
    tickets.reply(ticket.ticketId, REPLY);
    // Media answers: a picture, and an SVG and an HTML page that would run scripts as this page.
    tickets.replyMedia(ticket.ticketId, "IMG", PNG, "image/png");
    tickets.replyMedia(ticket.ticketId, "IMG", Buffer.from(HOSTILE_SVG), "image/svg+xml");
    tickets.replyMedia(ticket.ticketId, "IMG", Buffer.from(HOSTILE_HTML), "text/html");
    const unread = String(tickets.unreadTotal());
    expect(unread).toBe("4");
    await refocus();
    await poll(
      async () =>
        (await shell.session.execute<string | null>(
          'return document.querySelector("[data-testid=feedback-unread]")?.textContent ?? null',
        )) === unread,
      { what: "the unread badge", timeoutMs: 20_000 },
    );
    // Opened at once, the drawer reads the shown ticket again: the total rose since its messages
    // were last read, however recent that read.
    await shell.session.execute('document.querySelector("[data-testid=feedback-entry]").click()');
    await poll(async () => (await bodyText()).includes(REPLY), {
      what: "the reply as text",
      timeoutMs: 20_000,
    });
    expect(await shell.session.execute<number>('return document.querySelectorAll("img[src=x]").length')).toBe(
      0,
    );
    expect(await bodyText()).toContain("Official Reply");
    expect(tickets.unreadTotal()).toBe(0);
    await poll(async () => !(await present("[data-testid=feedback-unread]")), { what: "the badge to go" });
    // Media come through the download path as local object URLs in image elements only.
    const mediaBefore = service.requestsTo(MEDIA_PATH).length;
    expect(mediaBefore).toBeGreaterThan(0);
    await poll(
      async () =>
        (await shell.session.execute<number>(
          "return document.querySelectorAll(\"[data-testid=feedback-messages] img[src^='blob:']\").length",
        )) >= 3,
      { what: "the media thumbnails", timeoutMs: 20_000 },
    );
    const fetched = new Set(service.requestsTo(MEDIA_PATH).map((request) => request.query.fileId));
    for (const id of ticket.images) expect(fetched.has(id), `the upload ${id}`).toBe(true);
    expect(
      await shell.session.execute<number>(
        'return document.querySelectorAll(".feedback-drawer iframe, .feedback-drawer object, .feedback-drawer embed").length',
      ),
    ).toBe(0);
    expect(await shell.session.execute<unknown>("return window.__mediaRan ?? null")).toBeNull();
    await shell.session.execute('document.querySelector(".feedback-drawer .quorvel-drawer-close")?.click()');
  });

  it("the contact page's mail link reaches the mail handler and the view stays", async () => {
    await go("/contactus");
    const link = await poll(
      async () => (await present("a.contact-email")) && shell.session.find("a.contact-email"),
      {
        what: "the mail link",
        timeoutMs: 20_000,
      },
    );
    const href = await shell.session.execute<string>('return document.querySelector("a.contact-email").href');
    expect(href.startsWith("mailto:")).toBe(true);
    await poll(
      () =>
        shell.session.click(link).then(
          () => true,
          () => undefined,
        ),
      { what: "a click on the link" },
    );
    await poll(() => shell.home.browserVisits().includes(href) || undefined, {
      what: "the mail handler's visit",
    });
    expect(await location()).toBe("/contactus");
  });

  const updateStatus = () =>
    shell.session.execute<string | null>(
      'return document.querySelector("[data-testid=desktop-update-dialog] [data-status]")?.dataset.status ?? null',
    );

  it("1.2.0: the automatic check downloads it with progress to the ready toast; a refused package leaves the application working", async () => {
    updates.offer({
      version: "1.2.0",
      notes: "Faster page turns",
      package: updatePackage,
      holdAfter: 1_048_576,
    });
    await go("/library/profiles");
    // A new start of the page is the provider's new mount, which checks at once.
    await shell.session.execute("location.reload()");
    await poll(() => updates.heldPackages() > 0, { what: "the download under way", timeoutMs: 30_000 });
    await clickButton("Check for updates");
    await poll(async () => (await updateStatus()) === "downloading", {
      what: "the dialog while downloading",
    });
    // Half the package has come: the share and the byte counts of the progress events.
    const dialogText = () =>
      shell.session.execute<string>(
        'return document.querySelector("[data-testid=desktop-update-dialog]").innerText',
      );
    await poll(async () => /50%[\s\S]*1\.0 MB \/ 2\.0 MB/.test(await dialogText()), {
      what: "the download's progress",
      timeoutMs: 20_000,
    });
    updates.releasePackage();
    await poll(async () => (await updateStatus()) === "ready", {
      what: "the verified package",
      timeoutMs: 30_000,
    });
    await clickButton("Later", "[data-testid=desktop-update-dialog]");
    await poll(async () => await present("[data-testid=desktop-update-toast]"), { what: "the ready toast" });
    expect(await bodyText()).toContain("Update downloaded. Restart to use the new version.");
    expect(updates.count("package")).toBe(1);

    await clickButton("Restart now", "[data-testid=desktop-update-toast]");
    const refused = await poll(
      () =>
        home
          .sessionLog()
          .find(
            (entry) =>
              entry.event === "update.install_update" &&
              (entry.metadata as { status?: string }).status === "failed",
          ),
      { what: "the installation's failure", timeoutMs: 30_000 },
    );
    expect(refused.metadata).toMatchObject({ errorCode: "UPDATE_INSTALL_FAILED" });
    await poll(
      async () =>
        (
          await shell.session.execute<string>(
            'return document.querySelector("[data-testid=desktop-update-toast]")?.innerText ?? ""',
          )
        ).includes("The update could not be completed. Your current version is unchanged."),
      { what: "the toast with the error", timeoutMs: 30_000 },
    );
    expect(await clickable("Restart now", "[data-testid=desktop-update-toast]")).toBe(true);
    expect(existsSync(join(home.root, "install", "current"))).toBe(false);
    expect(readdirSync(join(home.root, "install", "versions"))).toEqual([]);
    // The application carries on: it navigates, and its shell answers.
    await go("/contactus");
    await poll(() => present("a.contact-email"), { what: "the next page" });
    const state = JSON.parse(
      await shell.session.evaluate<string>('window.__QUORVEL_NATIVE__.call("get_auth_state", "{}")'),
    ) as { status: string };
    expect(state.status).toBe("authenticated");
  });

  it("a mandatory answer shows the banner and a dialog without Later", async () => {
    updates.offer({ version: "1.2.0", notes: "Faster page turns", package: updatePackage, mandatory: true });
    await go("/library");
    await shell.session.execute("location.reload()");
    await poll(() => present("[data-testid=desktop-update-banner]"), {
      what: "the banner",
      timeoutMs: 30_000,
    });
    expect(await bodyText()).toContain("Update required for online features · View update");
    await shell.session.execute('document.querySelector("[data-testid=desktop-update-banner]").click()');
    await poll(() => present("[data-testid=desktop-update-dialog]"), { what: "the dialog" });
    const dialog = await shell.session.execute<string>(
      'return document.querySelector("[data-testid=desktop-update-dialog]").innerText',
    );
    expect(dialog).toContain("This update is required to continue using online features.");
    expect(
      await shell.session.execute<boolean>(
        'return [...document.querySelectorAll("[data-testid=desktop-update-dialog] button")].some((b) => b.textContent.trim() === "Later")',
      ),
    ).toBe(false);
    expect(updates.count("package")).toBe(1);
  });
});
