// The library road in our binary (WebKitGTK under WebKitWebDriver, temporary data folders): an
// empty shelf; an EPUB, a PDF and a text file added through the file input; their covers; a
// rename held at 20 units; a deletion and the same file imported again; pasted Markdown saved and
// opened; a restart with a book path opening that book; the shelf's choices surviving it.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildEpub, paragraphs } from "../support/epub";
import { buildPdf } from "../support/pdfWriter";
import { poll } from "../support/processes";
import { AppHome, ShellApp, appBinary } from "../support/shell";
import { existsSync } from "node:fs";

function crc32(bytes: Uint8Array): number {
  let crc = -1;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ -1) >>> 0;
}

/** A solid 60 × 90 PNG. */
function solidPng(): Uint8Array {
  const chunk = (type: string, data: Uint8Array) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "latin1");
    const body = Buffer.concat([head.subarray(4), data]);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc32(body), 0);
    return Buffer.concat([head.subarray(0, 4), body, tail]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(60, 0);
  header.writeUInt32BE(90, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc(90 * (1 + 60 * 3));
  for (let y = 0; y < 90; y += 1)
    for (let x = 0; x < 60; x += 1) rows.set([40, 120, 200], y * 181 + 1 + x * 3);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", new Uint8Array()),
  ]);
}

interface Tile {
  key: string;
  title: string;
  src: string;
  titled: boolean;
}

describe.skipIf(!existsSync(appBinary))("the library road in our binary", () => {
  let dir: string;
  let home: AppHome;
  let app: ShellApp | undefined;
  const files: Record<"epub" | "pdf" | "txt", string> = { epub: "", pdf: "", txt: "" };

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "qv-road-"));
    home = new AppHome();
    files.epub = join(dir, "road.epub");
    writeFileSync(
      files.epub,
      await buildEpub({
        title: "Road EPUB",
        chapters: [{ id: "c1", title: "One", body: paragraphs(3) }],
        extras: [
          {
            id: "cover",
            href: "cover.png",
            mediaType: "image/png",
            properties: "cover-image",
            data: solidPng(),
          },
        ],
      }),
    );
    files.pdf = join(dir, "road.pdf");
    writeFileSync(files.pdf, buildPdf({ title: "Road PDF", pages: [{ lines: ["First page of the road"] }] }));
    files.txt = join(dir, "road-notes.txt");
    writeFileSync(files.txt, "Road notes\n\nA plain text book for the road.\n");
  });

  afterAll(async () => {
    await app?.stop();
    home?.remove();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const run = <T>(body: string, ...args: unknown[]) => app!.session.execute<T>(body, ...args);
  const tiles = () =>
    run<Tile[]>(`return [...document.querySelectorAll(".book-tile")].map((tile) => ({
      key: tile.dataset.bookKey,
      title: tile.querySelector(".tile-title").textContent,
      src: tile.querySelector(".book-cover img")?.src ?? "",
      titled: Boolean(tile.querySelector(".book-cover-title")),
    }))`);
  const clickText = (selector: string, text: string) =>
    run<boolean>(
      // Closed menus stay in the document, hidden: only a shown entry counts.
      `const found = [...document.querySelectorAll(arguments[0])].find(
         (node) => node.textContent.trim() === arguments[1] && node.checkVisibility({ visibilityProperty: true, opacityProperty: true }),
       );
       if (found) found.click();
       return Boolean(found);`,
      selector,
      text,
    );
  // The type select opens on a mouse press; the entry is chosen once the menu shows it.
  const chooseType = (type: string) =>
    poll(
      async () => {
        await run(
          `document.querySelector(".library-type-select [role=combobox]")
             ?.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true }))`,
        );
        return clickText(".quorvel-select-item-option", type);
      },
      { what: `the type ${type}` },
    );
  const tileMenu = (title: string, item: string) =>
    poll(
      async () =>
        (await run<boolean>(
          `const tile = [...document.querySelectorAll(".book-tile")].find((node) => node.querySelector(".tile-title").textContent === arguments[0]);
           tile?.querySelector(".tile-menu-button")?.click();
           return Boolean(tile);`,
          title,
        )) &&
        (await poll(
          () =>
            clickText(".quorvel-dropdown:not(.quorvel-dropdown-hidden) .quorvel-dropdown-menu-item", item),
          { what: item },
        )),
      { what: `the menu of ${title}` },
    );
  const pathAndQuery = () => run<string>("return location.pathname + location.search");
  const addFiles = async (paths: string[]) => {
    const input = await app!.session.find('[data-testid="library-file-input"]');
    await app!.session.sendKeys(input, paths.join("\n"));
  };

  it("goes the whole road", async () => {
    app = await ShellApp.launch(home);
    await app.session.setTimeouts({ script: 60_000 });
    // 1. An empty shelf.
    await poll(
      async () =>
        (await run<string | null>(
          'return document.querySelector(".library-page")?.dataset.loaded ?? null',
        )) === "true",
      {
        what: "the loaded shelf",
        timeoutMs: 60_000,
      },
    );
    expect(await tiles()).toEqual([]);

    // 2 and 3. Three books through the add menu's file input; the pill counts to 3.
    await addFiles([files.epub, files.pdf, files.txt]);
    await poll(
      async () =>
        /3\s*successful/.test(
          await run<string>('return document.querySelector(".import-pill")?.textContent ?? ""'),
        ),
      {
        what: "the pill's count of 3",
        timeoutMs: 90_000,
      },
    );
    const shelf = await poll(
      async () => {
        const now = await tiles();
        return now.length === 3 && now.every((tile) => tile.src) ? now : null;
      },
      { what: "three tiles with covers", timeoutMs: 60_000 },
    );
    const byTitle = (title: string) => shelf.find((tile) => tile.title === title)!;
    expect(byTitle("Road EPUB")).toMatchObject({ titled: false });
    expect(byTitle("Road EPUB").src).toMatch(/^blob:/);
    expect(byTitle("Road PDF")).toMatchObject({ titled: false });
    expect(byTitle("Road PDF").src).toMatch(/^blob:/);
    const text = shelf.find((tile) => tile.title.startsWith("road-notes") || tile.title === "Road notes")!;
    expect(text).toMatchObject({ titled: true });
    expect(text.src).toMatch(/\/bookCover[1-7]\.webp$/);

    // 4. Rename the PDF; the field holds 20 units.
    await tileMenu("Road PDF", "Rename");
    const field = await app.session.find(".quorvel-modal input");
    await run('document.querySelector(".quorvel-modal input").select()');
    await app.session.sendKeys(field, "x".repeat(50));
    expect(await run<number>('return document.querySelector(".quorvel-modal input").value.length')).toBe(40);
    await poll(() => clickText(".quorvel-modal .quorvel-btn-primary", "Confirm"), {
      what: "the rename's confirm",
    });
    await poll(async () => (await tiles()).some((tile) => tile.title === "x".repeat(40)), {
      what: "the renamed PDF",
    });
    const pdfKey = (await tiles()).find((tile) => tile.title === "x".repeat(40))!.key;

    // 5. Delete the EPUB after its confirmation; importing it again restores it.
    await tileMenu("Road EPUB", "Delete");
    await poll(() => clickText(".quorvel-modal-confirm .quorvel-btn-dangerous", "Delete"), {
      what: "the confirmation",
    });
    await poll(async () => (await tiles()).length === 2, { what: "the deletion" });
    await addFiles([files.epub]);
    await poll(async () => (await tiles()).some((tile) => tile.title === "Road EPUB"), {
      what: "the EPUB back",
      timeoutMs: 60_000,
    });

    // 6. Pasted Markdown becomes plain text, is saved and opens at the reader route.
    await run('document.querySelector(".library-add-button").click()');
    await poll(
      () => clickText(".quorvel-dropdown:not(.quorvel-dropdown-hidden) .quorvel-dropdown-menu-item", "Text"),
      { what: "the text entry" },
    );
    const area = await poll(
      async () => (await run<boolean>('return Boolean(document.querySelector(".text-dialog-area"))')) || null,
      {
        what: "the text dialog",
      },
    );
    expect(area).toBe(true);
    const pasted = await run<string>(
      `const area = document.querySelector(".text-dialog-area");
       area.focus();
       const data = new DataTransfer();
       data.setData("text/plain", "# Pasted **notes**\\n\\n- first <img src=x onerror=alert(1)>\\n- [second](https://example.invalid)\\n");
       area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
       return new Promise((resolve) => requestAnimationFrame(() => resolve(area.value)));`,
    );
    expect(pasted).toBe("Pasted notes\n\nfirst \nsecond\n");
    await poll(() => clickText(".quorvel-modal .quorvel-btn-primary", "Save"), { what: "the text's save" });
    const opened = await poll(
      async () => {
        const where = await pathAndQuery();
        return where.startsWith("/reader?ids=") ? where : null;
      },
      { what: "the reader route", timeoutMs: 60_000 },
    );
    expect(opened).toMatch(/^\/reader\?ids=[\w-]+$/);

    // Another sort, then "Date Updated" twice: the oldest first; the choice outlives the restart.
    await run(
      'history.pushState(null, "", "/library"); window.dispatchEvent(new Event("quorvel:navigation"))',
    );
    await poll(async () => (await tiles()).length === 4, { what: "four books" });
    for (const sort of ["Date Added", "Date Updated", "Date Updated"]) {
      const before = await run<string>(
        'return document.querySelector(".library-sort-button").dataset.order + document.querySelector(".library-sort-button").dataset.sort',
      );
      await run('document.querySelector(".library-sort-button").click()');
      await poll(() => clickText(".quorvel-dropdown-menu-item", sort), { what: `the sort entry ${sort}` });
      await poll(
        async () =>
          (await run<string>(
            'return document.querySelector(".library-sort-button").dataset.order + document.querySelector(".library-sort-button").dataset.sort',
          )) !== before,
        { what: `the sort ${sort} chosen` },
      );
    }
    await poll(
      async () =>
        (await run<string>('return document.querySelector(".library-sort-button").dataset.order')) === "old",
      {
        what: "the oldest first",
      },
    );

    // The type "PDF" shows the PDF alone; it outlives the restart too.
    await chooseType("PDF");
    await poll(async () => (await tiles()).length === 1, { what: "the PDF alone" });

    // 7. A restart with a book path, as the desktop opens files, commits the reader route with its key.
    // Closed by its window's button, so that the web processes write local storage out.
    await run('document.querySelector(".desktop-close").click()');
    await app.waitForExit();
    await app.stop();
    app = undefined;
    app = await ShellApp.launch(home, [files.pdf]);
    await app.session.setTimeouts({ script: 60_000 });
    await poll(async () => (await pathAndQuery()) === `/reader?ids=${pdfKey}`, {
      what: "the PDF opened from the command line",
      timeoutMs: 60_000,
    });

    // 8. Back in the library: the shelf, the sort and the type survived.
    await run(
      'history.pushState(null, "", "/library"); window.dispatchEvent(new Event("quorvel:navigation"))',
    );
    await poll(async () => (await tiles()).length === 1, {
      what: "the shelf under the type PDF after the restart",
      timeoutMs: 60_000,
    });
    expect((await tiles())[0]!.key).toBe(pdfKey);
    expect(
      await run<{ sort: string; order: string }>(
        'const button = document.querySelector(".library-sort-button"); return { sort: button.dataset.sort, order: button.dataset.order }',
      ),
    ).toEqual({ sort: "Date Updated", order: "old" });
    expect(await run<string>('return document.querySelector(".library-type-select").textContent')).toBe(
      "PDF",
    );
    await chooseType("All Files");
    await poll(async () => (await tiles()).length === 4, { what: "the whole shelf after the restart" });
  });
});
