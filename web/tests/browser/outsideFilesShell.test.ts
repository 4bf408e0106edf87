// Files from outside in our binary (WebKitGTK under WebKitWebDriver, temporary data folders): a
// 210 MB book opened with the application is refused by the shell with the oversize message, and
// the library goes on importing afterwards; a book dragged from another program shows the overlay
// while it hovers and is imported when it lands.
import { mkdtempSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildEpub, paragraphs } from "../support/epub";
import { Group, poll, run } from "../support/processes";
import { AppHome, ShellApp, appBinary, buildDir, geometryOf, windowOf } from "../support/shell";

const dragSource = join(buildDir, "tests/drag_source/qv_drag_source");

describe.skipIf(!existsSync(appBinary))("files from outside in our binary", () => {
  let dir: string;
  const home = new AppHome();
  let app: ShellApp | undefined;
  const big = () => join(dir, "Huge book.epub");
  const small = () => join(dir, "small.epub");
  const dragged = () => join(dir, "dragged.epub");

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "qv-outside-"));
    // Sparse: 210 MB on paper, nothing on the disk.
    writeFileSync(big(), "");
    truncateSync(big(), 210_000_000);
    writeFileSync(
      small(),
      await buildEpub({ title: "Small", chapters: [{ id: "c1", title: "One", body: paragraphs(2) }] }),
    );
    writeFileSync(
      dragged(),
      await buildEpub({ title: "Dragged", chapters: [{ id: "c1", title: "One", body: paragraphs(2) }] }),
    );
  });

  afterAll(async () => {
    await app?.stop();
    home.remove();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const script = <T>(body: string, ...args: unknown[]) => app!.session.execute<T>(body, ...args);
  const messages = () =>
    script<string[]>(
      'return [...document.querySelectorAll(".quorvel-message-notice")].map((node) => node.textContent.trim())',
    );
  const titles = () =>
    script<string[]>(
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

  // A drag from another program, as from a file manager: the pointer carries the book from the
  // drag source's window onto ours.
  it.skipIf(!existsSync(dragSource))(
    "shows the overlay while a dragged book hovers and imports it when it lands",
    async () => {
      app ??= await ShellApp.launch(home);
      await poll(
        async () =>
          (await script<string>('return document.querySelector(".library-page")?.dataset.loaded ?? ""')) ===
          "true",
        {
          what: "the loaded shelf",
          timeoutMs: 60_000,
        },
      );
      const window = await poll(() => windowOf(app!.pid), { what: "the main window" });
      const where = await geometryOf(window);
      const source = new Group(dragSource, [dragged()], { env: process.env });
      try {
        await poll(() => source.text().includes("ready"), { what: "the drag source" });
        const x = Math.round(where.x + where.width / 2);
        const y = Math.round(where.y + where.height / 2);
        await run("xdotool", ["mousemove", "100", "100", "mousedown", "1"]);
        for (const [dx, dy] of [
          [110, 110],
          [140, 140],
          [x - 20, y - 20],
        ])
          await run("xdotool", ["mousemove", String(dx), String(dy)]);
        await poll(
          async () => {
            await run("xdotool", ["mousemove", String(x), String(y + (Date.now() % 2))]);
            return script<boolean>('return Boolean(document.querySelector("[data-testid=drop-overlay]"))');
          },
          { what: "the overlay while the book hovers" },
        );
        await run("xdotool", ["mouseup", "1"]);
        await poll(async () => (await titles()).includes("Dragged"), {
          what: "the dropped book on the shelf",
          timeoutMs: 60_000,
        });
        expect(
          await script<boolean>('return Boolean(document.querySelector("[data-testid=drop-overlay]"))'),
        ).toBe(false);
      } finally {
        await source.stop();
      }
    },
  );
});
