// Files from outside in our binary (WebKitGTK under WebKitWebDriver, temporary data folders): a
// 210 MB book opened with the application is refused by the shell with the oversize message, and
// the library goes on importing afterwards; 21 books opened at once are refused with the limit's
// message and a log line.
import { mkdtempSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildEpub, paragraphs } from "../support/epub";
import { poll } from "../support/processes";
import { AppHome, ShellApp, appBinary } from "../support/shell";

describe.skipIf(!existsSync(appBinary))("files from outside in our binary", () => {
  let dir: string;
  const home = new AppHome();
  let app: ShellApp | undefined;
  const big = () => join(dir, "Huge book.epub");
  const small = () => join(dir, "small.epub");

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "qv-outside-"));
    // Sparse: 210 MB on paper, nothing on the disk.
    writeFileSync(big(), "");
    truncateSync(big(), 210_000_000);
    writeFileSync(
      small(),
      await buildEpub({ title: "Small", chapters: [{ id: "c1", title: "One", body: paragraphs(2) }] }),
    );
  });

  afterAll(async () => {
    await app?.stop();
    home.remove();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const run = <T>(body: string, ...args: unknown[]) => app!.session.execute<T>(body, ...args);
  const messages = () =>
    run<string[]>(
      'return [...document.querySelectorAll(".quorvel-message-notice")].map((node) => node.textContent.trim())',
    );
  const titles = () =>
    run<string[]>(
      'return [...document.querySelectorAll(".book-tile .tile-title")].map((node) => node.textContent)',
    );

  it("refuses a 210 MB book opened with the application with its message, and imports afterwards", async () => {
    app = await ShellApp.launch(home, [big()]);
    await app.session.setTimeouts({ script: 60_000 });
    await poll(async () => (await messages()).includes("Oversized files skipped"), {
      what: "the oversize message",
      timeoutMs: 60_000,
    });
    expect(await titles()).toEqual([]);
    const input = await app.session.find('[data-testid="library-file-input"]');
    await app.session.sendKeys(input, small());
    await poll(async () => (await titles()).includes("Small"), {
      what: "the book imported afterwards",
      timeoutMs: 60_000,
    });
  });

  it("refuses 21 books opened with the application as a whole, with its message", async () => {
    await app?.stop();
    const many = Array.from({ length: 21 }, (_, index) => join(dir, `many-${index}.epub`));
    for (const path of many) writeFileSync(path, "");
    app = await ShellApp.launch(home, many);
    await app.session.setTimeouts({ script: 60_000 });
    await poll(
      async () => (await messages()).includes("File limit exceeded. Please select up to 20 files."),
      { what: "the file limit message", timeoutMs: 60_000 },
    );
    await home.waitForLog("import.batch.refused");
    await poll(async () => (await titles()).join() === "Small", { what: "the shelf unchanged" });
  });
});
