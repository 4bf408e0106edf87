// The book upload page in our binary (WebKitGTK under WebKitWebDriver): the service launcher
// against the account-service stand-in with the paired-upload stand-in on its origin. The code is
// typed into the boxes as key presses and Enter pairs; a book chosen through the file picker goes
// up in chunks with the guest's credentials and the stand-in holds exactly its bytes.
import { createHash } from "node:crypto";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { createPairedUploadService, type PairedUploadService } from "../support/pairedUploadService";
import { pairInShell } from "../support/pairedUploadShellPage";
import { poll } from "../support/processes";
import {
  GUEST_SIGNING_KEY,
  launcherBinary,
  launchServiceShell,
  type LaunchedShell,
} from "../support/serviceShell";
import { createSyncService } from "../support/syncService";

describe.skipIf(!existsSync(launcherBinary))("paired upload in our binary", () => {
  let service: AccountService;
  let paired: PairedUploadService;
  let shell: LaunchedShell;
  const headersSeen: string[] = [];

  beforeAll(async () => {
    service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    paired = createPairedUploadService({
      accepts: (headers) => {
        const who = service.accepts(headers);
        headersSeen.push(who ?? "none");
        return who !== null;
      },
    });
    service.mount(paired.handle);
    service.mount(createSyncService().handle);
    shell = await launchServiceShell(service);
  });
  afterAll(async () => {
    await shell?.stop();
    shell?.home.remove();
    await service?.stop();
  });

  it("pairs with a typed code and sends one book through the picker", async () => {
    const session = paired.openSession({ code: "493817" });
    await pairInShell(shell, session.code);
    expect(paired.of("bind").map((r) => r.body.pairingCode)).toEqual([session.code]);

    const book = Buffer.alloc(2 * 1_048_576 + 4_321);
    for (let i = 0; i < book.length; i++) book[i] = (i * 37 + 11) & 0xff;
    const path = join(shell.home.root, "Shell Book.epub");
    writeFileSync(path, book);
    await shell.session.sendKeys(await shell.session.find("input[type=file]"), path);
    const status = () =>
      shell.session.execute<string | null>(
        'const row = document.querySelector(".paired-entry"); return row && row.getAttribute("data-status")',
      );
    await poll(async () => ((await status()) === "success" ? true : undefined), {
      what: "the book uploaded",
      timeoutMs: 60_000,
    });
    const init = paired.of("init")[0]!;
    expect(init.body).toMatchObject({
      fileName: "Shell Book.epub",
      fileSize: book.length,
      fileHash: createHash("md5").update(book).digest("hex"),
      bizType: "BOOK",
      totalChunks: 3,
    });
    const transferId = paired.of("commit")[0]!.transferId!;
    expect(paired.of("chunk").map((r) => r.index)).toEqual([0, 1, 2]);
    expect(paired.bytesOf(transferId).equals(book)).toBe(true);
    expect(new Set(headersSeen)).toEqual(new Set(["guest"]));
  });
});
