// Books given to our own binary at launch (WebKitGTK under WebKitWebDriver, temporary data
// directories): an EPUB reaches the reader and is found again at the next launch, a GBK text and
// an encrypted PDF are shelved, a batch of 21 is refused.
import { execFileSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { strFromU8, unzipSync } from "fflate";
import iconv from "iconv-lite";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { buildEpub, paragraphs } from "../support/epub";
import { numberedPdf } from "../support/pdfWriter";
import { poll } from "../support/processes";
import { AppHome, ShellApp } from "../support/shell";

const qpdf = "/usr/bin/qpdf";

interface Stored {
  books: Record<string, unknown>[];
  files: string[];
}

// The guest profile database as the page holds it.
const readDatabase = (app: ShellApp) =>
  app.session.executeAsync<Stored>(`
    const request = indexedDB.open("AppFileSystem");
    request.onerror = () => done({ books: [], files: [] });
    request.onsuccess = () => {
      const db = request.result;
      const names = Array.from(db.objectStoreNames);
      if (!names.includes("books")) { db.close(); return done({ books: [], files: [] }); }
      const tx = db.transaction(["books", "files"], "readonly");
      const books = tx.objectStore("books").getAll();
      const files = tx.objectStore("files").getAllKeys();
      tx.oncomplete = () => {
        db.close();
        done({ books: books.result.filter((r) => !r.deleted).map((r) => r.value), files: files.result.map(String) });
      };
    };`);

const pathOf = (app: ShellApp) => app.session.execute<string>("return location.pathname + location.search");

// The window's own close: its close button where the page shows the window controls, else the
// same window command the button sends.
async function close(app: ShellApp): Promise<void> {
  await app.session.execute(`
    const button = document.querySelector(".desktop-close");
    if (button) button.click();
    else window.__QUORVEL_NATIVE__.call("plugin:window|close", "{}");`);
  await app.waitForExit();
  await app.stop();
}

describe("books given at launch", () => {
  let home: AppHome;
  let app: ShellApp | undefined;

  beforeAll(() => {
    home = new AppHome();
  });
  afterEach(async () => {
    if (app) await app.stop().catch(() => undefined);
    app = undefined;
  });
  afterAll(() => home?.remove());

  it("an EPUB given at launch reaches the reader, and the next launch opens it without a second entry", async () => {
    const epub = join(home.root, "Launch Book.epub");
    writeFileSync(
      epub,
      await buildEpub({ title: "Launch Book", chapters: [{ id: "c1", title: "One", body: paragraphs(3) }] }),
    );
    app = await ShellApp.launch(home, [epub]);
    const first = await poll(async () => /^\/reader\?ids=/.test(await pathOf(app!)) && (await pathOf(app!)), {
      timeoutMs: 60_000,
      what: "the reader with the launched book",
    });
    expect((await readDatabase(app)).books).toHaveLength(1);
    await close(app);
    app = await ShellApp.launch(home, [epub]);
    const second = await poll(
      async () => /^\/reader\?ids=/.test(await pathOf(app!)) && (await pathOf(app!)),
      {
        timeoutMs: 60_000,
        what: "the reader at the second launch",
      },
    );
    expect(second).toBe(first);
    expect((await readDatabase(app)).books).toHaveLength(1);
    await close(app);
    app = undefined;
  });

  it.skipIf(!existsSync(qpdf))(
    "shelves a GBK text with its chapter headings and an encrypted PDF without a cover",
    async () => {
      const fresh = new AppHome();
      try {
        const text = join(fresh.root, "三国演义.txt");
        const body = `第一章 宴桃园豪杰三结义\n${"话说天下大势，分久必合，合久必分。".repeat(8)}\n第二章 张翼德怒鞭督邮\n${"且说董卓字仲颖，陇西临洮人也。".repeat(8)}`;
        writeFileSync(text, iconv.encode(body, "gbk"));
        const plain = join(fresh.root, "plain.pdf");
        const locked = join(fresh.root, "Locked.pdf");
        writeFileSync(plain, numberedPdf(2));
        execFileSync(qpdf, ["--encrypt", "user", "owner", "256", "--", plain, locked]);
        app = await ShellApp.launch(fresh, [text, locked]);
        const stored = await poll(
          async () => {
            const now = await readDatabase(app!);
            return now.books.length === 2 && now;
          },
          { timeoutMs: 90_000, what: "both books on the shelf" },
        );
        const book = (title: string) => stored.books.find((b) => b.title === title)!;
        expect(book("三国演义")).toMatchObject({ format: "EPUB", sourceFileType: "txt" });
        expect(book("Locked")).toMatchObject({ format: "PDF", pdfEncrypted: true });
        expect(stored.files.filter((f) => f.endsWith("/cover.png"))).toEqual([]);
        // On the shelf both show a default picture with their title written over it.
        const tiles = await poll(
          async () => {
            const now = await app!.session.execute<{ title: string; src: string; titled: boolean }[]>(
              `return [...document.querySelectorAll(".book-tile")].map((tile) => ({
                 title: tile.querySelector(".tile-title").textContent,
                 src: tile.querySelector(".book-cover img")?.src ?? "",
                 titled: Boolean(tile.querySelector(".book-cover-title")),
               }))`,
            );
            return now.length === 2 && now.every((tile) => tile.src) && now;
          },
          { timeoutMs: 30_000, what: "both tiles with their pictures" },
        );
        expect(
          tiles.map((tile) => [tile.title, /\/bookCover[1-7]\.webp$/.test(tile.src), tile.titled]).sort(),
        ).toEqual([
          ["Locked", true, true],
          ["三国演义", true, true],
        ]);
        const toc = await app.session.executeAsync<string>(`
        const request = indexedDB.open("AppFileSystem");
        request.onsuccess = async () => {
          const db = request.result;
          const key = ${JSON.stringify(stored.files.find((f) => f.endsWith(".epub")))};
          const record = await new Promise((r) => { const g = db.transaction("files").objectStore("files").get(key); g.onsuccess = () => r(g.result); });
          db.close();
          const bytes = new Uint8Array(await record.content.arrayBuffer());
          let binary = "";
          for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
          done(btoa(binary));
        };`);
        const ncx = strFromU8(unzipSync(new Uint8Array(Buffer.from(toc, "base64")))["toc.ncx"]!);
        expect(ncx).toContain("第一章 宴桃园豪杰三结义");
        expect(ncx).toContain("第二章 张翼德怒鞭督邮");
      } finally {
        await app?.stop();
        app = undefined;
        fresh.remove();
      }
    },
  );

  it("refuses a batch of 21 files with the limit message and logs the refusal", async () => {
    const fresh = new AppHome();
    try {
      const bytes = await buildEpub({
        title: "Many",
        chapters: [{ id: "c1", title: "One", body: paragraphs(1) }],
      });
      const paths = Array.from({ length: 21 }, (_, i) => {
        const path = join(fresh.root, `many-${i}.epub`);
        writeFileSync(path, bytes);
        return path;
      });
      app = await ShellApp.launch(fresh, paths);
      await poll(
        () => app!.session.execute<boolean>("return document.body.innerText.includes('File limit exceeded')"),
        { timeoutMs: 30_000, what: "the file-limit message" },
      );
      await fresh.waitForLog("import.batch.refused");
      expect((await readDatabase(app)).books).toEqual([]);
    } finally {
      await app?.stop();
      app = undefined;
      fresh.remove();
    }
  });
});
