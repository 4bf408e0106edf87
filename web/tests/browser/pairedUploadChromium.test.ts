// The paired upload pages of the built application in Chromium, signed in through a fake of the
// shell whose request context points at the account-service stand-in, with the paired-upload
// stand-in on its origin: a pasted code and Enter pair; of three books one is already on the
// session (no chunk goes), one resumes where the service says and one is cancelled midway; a
// session that ends mid-upload clears the page; the font page refuses a PDF. No pairing code,
// bind token or access token reaches the forwarded log.
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { installFakeShell, launchChromium, type FakeShell } from "../support/chromium";
import { createPairedUploadService, type PairedUploadService } from "../support/pairedUploadService";
import { poll } from "../support/processes";
import { serviceBridge, signedInShell, type ServiceBridge } from "../support/serviceBridge";
import { distDir, startStaticServer, type StaticServer } from "../support/staticServer";
import { createSyncService } from "../support/syncService";

const MiB = 1_048_576;
const CODE = "123456";

let browser: Browser;
let server: StaticServer;
let service: AccountService;
let paired: PairedUploadService;
let context: BrowserContext | undefined;
let shell: FakeShell;
let bridge: ServiceBridge;

beforeAll(async () => {
  service = await AccountService.start();
  paired = createPairedUploadService({ accepts: (headers) => service.accepts(headers) === "account" });
  service.mount(paired.handle);
  service.mount(createSyncService().handle);
  server = await startStaticServer({ root: process.env.QV_WEB_DIST ?? distDir });
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
  await service?.stop();
});
beforeEach(() => {
  paired.requests.length = 0;
});
afterEach(async () => {
  paired.releaseAll();
  await context?.close();
  context = undefined;
});

async function signedInPage(path: string): Promise<Page> {
  context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1200, height: 800 } });
  bridge = serviceBridge(service, { account: true });
  shell = await installFakeShell(context, signedInShell(service, bridge));
  const page = await context.newPage();
  await page.goto(`${server.origin}${path}`);
  await page.locator(".paired-code-box").first().waitFor();
  return page;
}

async function pasteAndEnter(page: Page, code: string): Promise<void> {
  const first = page.locator(".paired-code-box").first();
  await first.focus();
  await first.evaluate((box, text) => {
    const data = new DataTransfer();
    data.setData("text", text);
    box.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, code);
  await page.keyboard.press("Enter");
}

const bytesOf = (size: number, seed: number) => {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 131 + seed) & 0xff;
  return bytes;
};
const row = (page: Page, name: string) => page.locator(".paired-entry", { hasText: name });
const statusOf = (page: Page, name: string) =>
  row(page, name).getAttribute("data-status", { timeout: 1_000 });

describe("paired upload pages in Chromium", () => {
  it("pairs with a pasted code, sends three books and starts over when the session ends", async () => {
    const session = paired.openSession({ code: CODE, idleTimeoutSeconds: 300 });
    const page = await signedInPage("/import");
    await pasteAndEnter(page, CODE);
    await page.getByText("Connected · 5分钟 left").waitFor();
    await page.locator(".paired-drop").waitFor();
    expect(paired.of("bind").map((r) => r.body)).toEqual([
      { pairingCode: CODE, webClientId: expect.stringMatching(/^web-[0-9a-f-]{36}$/) },
    ]);

    const held = bytesOf(2 * MiB + 10, 1);
    const cancelled = bytesOf(3 * MiB, 2);
    const resumed = bytesOf(3 * MiB - 7, 3);
    paired.holdFile(session.sessionId, held);
    paired.seedPartial(session.sessionId, "resumed.pdf", resumed, MiB, 2);
    paired.fault("chunk", { kind: "hold" }, 1, 1);
    await page.locator("input[type=file]").setInputFiles([
      { name: "held.epub", mimeType: "application/epub+zip", buffer: held },
      { name: "cancelled.txt", mimeType: "text/plain", buffer: cancelled },
      { name: "resumed.pdf", mimeType: "application/pdf", buffer: resumed },
    ]);
    await poll(() => paired.heldCount("chunk") === 1, { what: "the cancelled book's second chunk held" });
    expect(await statusOf(page, "cancelled.txt")).toBe("uploading");
    await row(page, "cancelled.txt").getByRole("button").click();
    await poll(async () => (await statusOf(page, "resumed.pdf").catch(() => null)) === "success", {
      what: "the resumed book",
      timeoutMs: 30_000,
    });
    expect(await statusOf(page, "held.epub")).toBe("success");
    expect(await row(page, "cancelled.txt").count()).toBe(0);

    const [heldInit, cancelledInit, resumedInit] = paired.of("init").map((r) => r.body.fileName);
    expect([heldInit, cancelledInit, resumedInit]).toEqual(["held.epub", "cancelled.txt", "resumed.pdf"]);
    const chunks = paired.of("chunk");
    const byTransfer = (name: string) => {
      const commit = paired.of("commit").find((r) => paired.transfer(r.transferId!)?.fileName === name);
      return commit?.transferId ?? "";
    };
    const heldId = byTransfer("held.epub");
    expect(chunks.filter((r) => r.transferId === heldId)).toEqual([]);
    const resumedId = byTransfer("resumed.pdf");
    expect(chunks.filter((r) => r.transferId === resumedId).map((r) => r.index)).toEqual([1, 2]);
    expect(paired.bytesOf(resumedId).equals(resumed)).toBe(true);
    const cancels = paired.of("cancel");
    expect(cancels).toHaveLength(1);
    expect(cancels[0]!.body).toEqual({
      sessionId: session.sessionId,
      bindToken: session.bindToken,
      reason: "WEB_CANCEL",
    });
    expect(paired.transfer(cancels[0]!.transferId!)?.fileName).toBe("cancelled.txt");

    // The session ends on the service while the next book goes up.
    const refusedAt = new Date().toISOString();
    paired.fault("chunk", { kind: "code", code: 260003 }, 1, 1);
    await page
      .locator("input[type=file]")
      .setInputFiles([{ name: "late.epub", mimeType: "application/epub+zip", buffer: bytesOf(2 * MiB, 4) }]);
    await page.getByText("Session invalid. Pair again").waitFor();
    await page.locator(".paired-code-box").first().waitFor();
    expect(await page.locator(".paired-entry").count()).toBe(0);
    expect(
      await page
        .locator(".paired-code-box")
        .evaluateAll((boxes) => boxes.map((b) => (b as HTMLInputElement).value)),
    ).toEqual(["", "", "", "", "", ""]);

    // What the page forwarded to the session log names none of the pairing's secrets.
    // The client's print of the refusal is the last thing forwarded.
    await poll(() => shell.log.some((e) => e.event === "console.message" && e.timestamp >= refusedAt), {
      what: "the refusal's print in the forwarded log",
      timeoutMs: 20_000,
    });
    const forwarded = JSON.stringify(shell.log);
    expect(forwarded).not.toMatch(new RegExp(`(?<![0-9a-f])${CODE}(?![0-9a-f])`));
    expect(forwarded).not.toContain(session.bindToken);
    for (const token of bridge.tokens) expect(forwarded).not.toContain(token);
  });

  it("refuses a PDF on the font page with the font formats", async () => {
    const session = paired.openSession({ importType: "FONT" });
    const page = await signedInPage("/font");
    await pasteAndEnter(page, session.code);
    await page.locator(".paired-drop").waitFor();
    expect(paired.of("bind")[0]!.body).toMatchObject({ importType: "FONT" });
    expect(await page.locator("input[type=file]").getAttribute("accept")).toBe(".ttf, .otf, .woff, .woff2");
    await page
      .locator("input[type=file]")
      .setInputFiles([{ name: "paper.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.7\n") }]);
    await page.getByText("Unsupported format. Only: ttf / otf / woff / woff2").waitFor();
    expect(await page.locator(".paired-entry").count()).toBe(0);
    expect(paired.of("init")).toEqual([]);
  });
});
