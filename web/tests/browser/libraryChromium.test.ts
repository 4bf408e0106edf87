// The library's actions in Chromium against the sync and file stand-ins (the page's own origin)
// and the object storage (a second loopback origin): an upload from the item menu, a failed
// upload uploaded again from its mark, and a deletion queued behind an unfinished upload. Also
// the cover editor's crop, decoded by the browser.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { installFakeShell, launchChromium } from "../support/chromium";
import {
  createFileService,
  fileServiceMount,
  startObjectStorage,
  type FileService,
  type ObjectStorage,
} from "../support/fileService";
import { poll } from "../support/processes";
import { createSyncService, type SyncService } from "../support/syncService";
import { bundleTestPage } from "../support/testBundle";

interface TaskLike {
  entity: string;
  operation: string;
  status: string;
}

const ACCOUNT = "acct-library";
let sync: SyncService;
let files: FileService;
let storage: ObjectStorage;
let server: Server;
let origin: string;
let browser: Browser;
let page: Page;

const call = <T>(name: string, ...args: unknown[]) =>
  page.evaluate(
    ([n, a]) =>
      (window as unknown as { libraryTest: Record<string, (...x: unknown[]) => unknown> }).libraryTest[
        n as string
      ]!(...(a as unknown[])),
    [name, args] as const,
  ) as Promise<T>;
const tasksOf = async (bookId: string) =>
  (await call<{ tasks: TaskLike[] }>("state")).tasks.filter((task) => task.entity === `book:${bookId}`);

beforeAll(async () => {
  sync = createSyncService();
  files = createFileService({ storageOrigin: () => storage.origin });
  storage = await startObjectStorage(files);
  const bundle = await bundleTestPage("tests/support/libraryTestPage.ts", "LibraryTestPage", {
    "process.env.NODE_ENV": JSON.stringify("production"),
  });
  const mountFiles = fileServiceMount(files);
  server = createServer((request, response) => {
    const chunks: Buffer[] = [];
    request.on("data", (chunk: Buffer) => chunks.push(chunk));
    request.on("end", () => {
      const raw = Buffer.concat(chunks).toString("utf8");
      if (mountFiles(request, response, raw) || sync.handle(request, response, raw)) return;
      const path = new URL(request.url ?? "/", origin).pathname;
      if (path === "/library.js") {
        response.writeHead(200, { "content-type": "text/javascript" });
        response.end(bundle);
        return;
      }
      response.writeHead(200, { "content-type": "text/html" });
      response.end("<!doctype html><title>library</title>");
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  browser = await launchChromium();
  const context = await browser.newContext();
  // The shell's side of the session: the account the page works under.
  await installFakeShell(context, (command) =>
    command === "get_api_session" ? { profileId: "p", database: ACCOUNT, generation: 1 } : undefined,
  );
  page = await context.newPage();
  await page.goto(`${origin}/index.html`);
  await page.addScriptTag({ url: `${origin}/library.js` });
  await call("start", ACCOUNT);
});

afterAll(async () => {
  await browser?.close();
  await storage?.close();
  await new Promise<void>((resolve) => {
    if (!server) return resolve();
    server.closeAllConnections();
    server.close(() => resolve());
  });
});

describe("library actions against the stand-ins", () => {
  it("uploads a local book from its item menu", async () => {
    await call("storeBook", "lb1", 40_000);
    await call("showTile", "lb1");
    await page.click("#tile-host .tile-menu-button");
    await page.getByRole("menuitem", { name: "Upload", exact: true }).click();
    await poll(async () => (await call<string[]>("shown")).includes("finished"), {
      what: "the upload chosen from the menu",
      timeoutMs: 30_000,
    });
    expect(await call<string[]>("shown")).toEqual(["ok:common_done", "finished"]);
    expect(files.binds.map((bind) => bind.bookId)).toContain("lb1");
    expect(sync.effects).toContain("book.metadata:lb1");
    await poll(async () => (await tasksOf("lb1")).length === 0, {
      what: "the finished tasks",
      timeoutMs: 30_000,
    });
    expect(await call("entry", "lb1")).toMatchObject({ cloudSyncFailed: false });
    expect(await call("record", "lb1")).toMatchObject({ synced: true });
  });

  it("a failed upload is marked, and its mark uploads it again", async () => {
    await call("storeBook", "lb2", 30_000);
    files.fault("bind", { kind: "status", status: 400 });
    expect(await call<string[]>("upload", "lb2")).toEqual(["error:library_upload_fail"]);
    expect(await call("entry", "lb2")).toMatchObject({ cloudSyncFailed: true });
    files.clearFaults();
    expect(await call<string[]>("upload", "lb2")).toEqual(["ok:common_done"]);
    expect(files.binds.filter((bind) => bind.bookId === "lb2")).toHaveLength(1);
    expect(await call("entry", "lb2")).toMatchObject({ cloudSyncFailed: false });
    expect(await call("record", "lb2")).toMatchObject({ synced: true });
  });

  it("deleting a book whose upload is still pending reaches the service as a deletion and leaves no task", async () => {
    await call("storeBook", "lb3", 30_000);
    files.fault("direct", { kind: "hold" });
    await call("startUpload", "lb3");
    await poll(() => files.heldCount("direct") > 0, { what: "the held upload", timeoutMs: 30_000 });
    expect(await call<string[]>("deleteBook", "lb3")).toEqual(["ok:library_delete_success"]);
    files.releaseAll();
    await poll(() => sync.effects.includes("book.delete:lb3"), {
      what: "the deletion at the service",
      timeoutMs: 30_000,
    });
    await poll(async () => (await tasksOf("lb3")).length === 0, { what: "no task left", timeoutMs: 30_000 });
    expect(files.binds.some((bind) => bind.bookId === "lb3")).toBe(false);
  });
});

describe("cover crop", () => {
  it("decodes as a 400 × 600 JPEG named by its time", async () => {
    expect(await call("crop")).toEqual({
      name: "book-cover-42.jpg",
      type: "image/jpeg",
      width: 400,
      height: 600,
      magic: [0xff, 0xd8, 0xff],
    });
  });
});
