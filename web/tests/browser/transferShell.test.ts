// File transfers in our binary: the service launcher against the account-service stand-in with the
// file and sync stand-ins mounted on its origin and the object storage on a second loopback
// origin. The frame's own engine uploads a stored book by pre-signed PUTs, resumes at binding after
// being killed there without sending a file byte again, stops an upload whose book was deleted,
// and renews an expired download URL once.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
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

interface Task {
  id: string;
  entity: string;
  operation: string;
  status: string;
}
interface State {
  tasks: Task[];
  books: { id: string; value: Record<string, unknown>; deleted: boolean }[];
  transfers: { id: string; value?: Record<string, unknown> }[];
}

const MIB = 1_048_576;
const BOOK_SIZE = 12 * MIB + 17;

describe.skipIf(!existsSync(launcherBinary))("file transfers in our binary", () => {
  let service: AccountService;
  let sync: SyncService;
  let files: FileService;
  let storage: ObjectStorage;
  let home: AppHome;
  let shell: LaunchedShell | undefined;
  let bundle: string;

  const page = <T>(name: string, ...args: unknown[]) =>
    callPage<T>(shell!.session, "transferShell", name, args, { serialise: true });
  const state = () => page<State>("state", service.accountId);
  const tasksOf = async (bookId: string) =>
    (await state()).tasks.filter((task) => task.entity === `book:${bookId}`);

  async function launch(): Promise<LaunchedShell> {
    shell = await launchServiceShell(service, home);
    await shell.session.setTimeouts({ script: 120_000 });
    await shell.session.execute(bundle);
    return shell;
  }

  beforeAll(async () => {
    service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    files = createFileService({ storageOrigin: () => storage.origin });
    storage = await startObjectStorage(files, service.tls);
    // The file stand-in answers the shelf entry of its own books before the sync stand-in.
    service.mount(fileServiceMount(files));
    sync = createSyncService();
    service.mount(sync.handle);
    bundle = await bundleTestPage("tests/support/transferShellPage.ts", "TransferShellPage", {
      "process.env.NODE_ENV": JSON.stringify("production"),
    });
    home = new AppHome();
    await launch();
    await signIn(shell!, service);
  });
  afterAll(async () => {
    await shell?.stop();
    home?.remove();
    await storage?.close();
    await service?.stop();
  });

  it("a pre-signed PUT reports its upload progress", async () => {
    const answer = await files.service(
      "POST",
      "/api/files/uploads/direct",
      JSON.stringify({
        fileName: "p.bin",
        md5: "progress",
        fileSize: 4 * MIB,
        chunkSize: 4 * MIB,
        totalChunks: 1,
      }),
      { "content-type": "application/json" },
    );
    const url = (answer!.json as { data: { presignedUrls: { url: string }[] } }).data.presignedUrls[0]!.url;
    const progress = await page<{ events: number; loaded: number }>("putWithProgress", url, 4 * MIB);
    expect(progress.events).toBeGreaterThan(0);
    expect(progress.loaded).toBe(4 * MIB);
  });

  it("uploads by pre-signed PUTs; killed at binding, it resumes there without a file byte sent again", async () => {
    const earlier = { put: files.count("put"), bytes: files.bytesAt("put") };
    files.fault("bind", { kind: "hold" });
    await page("storeBook", service.accountId, "ub1", BOOK_SIZE);
    await poll(() => files.heldCount("bind") > 0, { what: "the held binding", timeoutMs: 60_000 });
    expect(files.count("put") - earlier.put).toBe(3);
    expect(files.bytesAt("put") - earlier.bytes).toBe(BOOK_SIZE);
    expect(sync.effects).toContain("book.metadata:ub1");
    const sent = {
      direct: files.count("direct"),
      put: files.count("put"),
      bytes: files.bytesAt("put", "chunk"),
    };

    await shell!.kill();
    files.releaseAll();
    await launch();
    await page("ageLeases", service.accountId);
    await poll(async () => (await tasksOf("ub1")).length === 0, {
      what: "the resumed binding",
      timeoutMs: 60_000,
    });
    expect(files.count("direct")).toBe(sent.direct);
    expect(files.count("put")).toBe(sent.put);
    expect(files.bytesAt("put", "chunk")).toBe(sent.bytes);
    const fileIds = new Set(files.binds.filter((bind) => bind.bookId === "ub1").map((bind) => bind.fileId));
    expect(fileIds.size).toBe(1);
    const record = (await state()).books.find((book) => book.id === "book:ub1")!;
    expect(record.value).toMatchObject({ fileId: [...fileIds][0], synced: true });
  });

  it("a book deleted while its upload is held ends with the upload stopped, the deletion sent and no task", async () => {
    files.fault("put", { kind: "hold" });
    // Another size is another file: the service does not know it yet.
    await page("storeBook", service.accountId, "ub2", BOOK_SIZE + 1);
    await poll(() => files.heldCount("put") > 0, { what: "the held chunk", timeoutMs: 60_000 });
    await page("deleteBook", "ub2");
    await poll(() => sync.effects.includes("book.delete:ub2"), { what: "the deletion", timeoutMs: 60_000 });
    await poll(async () => (await state()).tasks.length === 0, { what: "an empty queue", timeoutMs: 30_000 });
    files.releaseAll();
    expect(files.binds.some((bind) => bind.bookId === "ub2")).toBe(false);
    expect(files.count("init")).toBe(0);
    expect((await state()).transfers.filter((t) => !(t.value as { complete?: boolean })?.complete)).toEqual(
      [],
    );
  });

  it("an expired download URL is renewed once and the download completes", async () => {
    const bytes = Buffer.alloc(3 * MIB + 5, 7);
    const url = files.addBook("db1", bytes, { title: "Downloaded", sourceFileType: "epub" });
    files.expireUrls(403);
    const before = files.count("book");
    const result = await page<{ size: number; complete: boolean }>("download", service.accountId, "db1", url);
    expect(result).toEqual({ size: bytes.length, complete: true });
    expect(files.count("book") - before).toBe(1);
  });

  it("object storage never saw a token or a cookie", () => {
    expect(files.leaks).toEqual([]);
  });
});
