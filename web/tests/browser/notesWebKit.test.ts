// Highlights, notes and bookmarks in our own binary (WebKitGTK under WebKitWebDriver), as a guest:
// a mouse drag selects words in the book frame, the pop-up highlights them, the drawing sits on
// those words after a restart and through a font size there and back, paginated and scrolled, a
// highlight across two merges them, one inside removes it, a note draws dashed, and a bookmark
// lights the ribbon and comes back with its id.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { poll } from "../support/processes";
import { AppHome, ShellApp } from "../support/shell";
import {
  clickItem,
  drawn,
  fontSize,
  marksBook,
  pickMode,
  stepFontSize,
  togglePanel,
  wordPoints,
} from "../support/marksPage";

interface MarkState {
  id: string;
  type: string;
  cfi?: string;
  text?: string;
  note?: string | null;
  deletedAt?: number | null;
}

// The guest's live marks as stored in the profile database (its config saves mirror them there).
const marks = (app: ShellApp) =>
  app.session.executeAsync<MarkState[]>(`
    const open = indexedDB.open("AppFileSystem");
    open.onerror = () => done([]);
    open.onsuccess = () => {
      const db = open.result;
      if (!Array.from(db.objectStoreNames).includes("marks")) { db.close(); return done([]); }
      const request = db.transaction("marks").objectStore("marks").getAll();
      request.onsuccess = () => {
        db.close();
        done(request.result.filter((r) => !r.deleted).map((r) => r.value));
      };
    };`);

describe("notes and bookmarks in our binary", () => {
  let home: AppHome;
  let app: ShellApp | undefined;
  let book: string;

  let readerPath = "";

  // With the book's path the application opens it; a later start goes back to its reader address.
  const launch = async (args: string[] = []) => {
    app = await ShellApp.launch(home, args);
    const kept = readerPath;
    // The start-up's own route can replace an address pushed while it runs: push until it holds.
    readerPath = await poll(
      async () => {
        const path = await app!.session.execute<string>("return location.pathname + location.search");
        if (/^\/reader\?ids=/.test(path)) return path;
        if (kept)
          await app!.session.execute(
            `history.pushState(null, "", arguments[0]); window.dispatchEvent(new Event("quorvel:navigation"));`,
            kept,
          );
        return undefined;
      },
      { what: "the reader", timeoutMs: 60_000 },
    );
    await poll(async () => ((await wordPoints(app!, 0, 0)) ? true : undefined), {
      what: "the book's words shown",
      timeoutMs: 60_000,
    });
    return app;
  };

  async function select(from: number, to: number): Promise<string> {
    const points = await wordPoints(app!, from, to);
    if (!points) throw new Error("no visible paragraph");
    await app!.session.drag(points.start, points.end);
    return points.words;
  }

  beforeAll(async () => {
    home = new AppHome();
    book = join(home.root, "Marks Book.epub");
    writeFileSync(book, await marksBook("Marks Book"));
  });
  afterAll(async () => {
    await app?.stop().catch(() => undefined);
    home?.remove();
  });

  it("highlights, merges, removes, notes and bookmarks", async () => {
    await launch([book]);

    // A highlight on two words, drawn on them.
    const words = await select(2, 3);
    await clickItem(app!, "highlight");
    const first = await poll(async () => (await marks(app!)).find((m) => m.type === "annotation"), {
      what: "the highlight",
    });
    expect(first.text).toBe(words);
    await poll(async () => ((await drawn(app!))[first.cfi!] === words ? true : undefined), {
      what: "the highlight drawn on its words",
    });

    // After a restart it is drawn on the same words.
    await app!.stop();
    await launch();
    await poll(async () => ((await drawn(app!))[first.cfi!] === words ? true : undefined), {
      what: "the highlight drawn again after the restart",
    });

    // A font size there and back, paginated and then scrolled: the drawing follows its words.
    const onItsWords = (what: string) =>
      poll(async () => ((await drawn(app!))[first.cfi!] === words ? true : undefined), { what });
    await togglePanel(app!);
    const size = await poll(() => fontSize(app!), { what: "the font size" });
    for (const [mode, tile] of [
      ["paginated", 0],
      ["scrolled", 2],
    ] as const) {
      await pickMode(app!, tile);
      await onItsWords(`the highlight on its words, ${mode}`);
      await stepFontSize(app!, true, 8);
      await poll(async () => ((await fontSize(app!)) !== size ? true : undefined), {
        what: "the larger font",
      });
      await onItsWords(`the highlight on its words in the larger font, ${mode}`);
      await stepFontSize(app!, false, 8);
      await poll(async () => ((await fontSize(app!)) === size ? true : undefined), {
        what: "the font again",
      });
      await onItsWords(`the highlight on its words in the first font again, ${mode}`);
    }
    await pickMode(app!, 0);
    await togglePanel(app!);
    await poll(
      async () =>
        !(await app!.session.execute<boolean>(
          `return !!document.querySelector('[data-testid="reader-settings"]')`,
        ))
          ? true
          : undefined,
      { what: "the panel closed" },
    );

    // A second highlight, then one across both: one mark remains, over all their words.
    await select(6, 7);
    await clickItem(app!, "highlight");
    await poll(async () => ((await marks(app!)).length === 2 ? true : undefined), { what: "two highlights" });
    const across = await select(3, 6);
    expect(across.length).toBeGreaterThan(0);
    await clickItem(app!, "highlight");
    const merged = await poll(
      async () => {
        const list = await marks(app!);
        return list.length === 1 && list[0]!.id !== first.id ? list[0] : undefined;
      },
      { what: "the merged highlight" },
    );
    const span = await wordPoints(app!, 2, 7);
    expect(merged.text).toBe(span!.words);
    await poll(async () => (Object.keys(await drawn(app!)).length === 1 ? true : undefined), {
      what: "only the merged drawing left",
    });

    // Inside one: it goes.
    await select(4, 4);
    await clickItem(app!, "highlight");
    await poll(async () => ((await marks(app!)).length === 0 ? true : undefined), { what: "no marks" });
    await poll(async () => (Object.keys(await drawn(app!)).length === 0 ? true : undefined), {
      what: "no drawings",
    });

    // A note: the editor saves it, and it is drawn dashed with its badge.
    await select(0, 1);
    await clickItem(app!, "note");
    const area = await poll(
      () => app!.session.find('[data-testid="note-editor-input"]').catch(() => undefined),
      { what: "the note editor" },
    );
    await app!.session.sendKeys(area, "a thought");
    await poll(
      async () =>
        (await app!.session.execute<boolean>(
          `const b = document.querySelector('[data-testid="note-editor-save"]');
           if (!b || b.disabled) return false; b.click(); return true;`,
        ))
          ? true
          : undefined,
      { what: "the save button" },
    );
    const note = await poll(async () => (await marks(app!)).find((m) => m.note === "a thought"), {
      what: "the note",
    });
    const dashed = await poll(
      async () =>
        (await app!.session.execute<boolean>(`
          const view = document.querySelector("vellis-view");
          return (view?.renderer?.getContents() ?? []).some((c) =>
            c.overlayer?.element.querySelector('[stroke-dasharray]'));`))
          ? true
          : undefined,
      { what: "a dashed drawing" },
    );
    expect(dashed).toBe(true);
    expect(note.cfi).toBeTruthy();

    // A bookmark lights the ribbon; removing and adding it again brings back the same id.
    const bookmark = async () =>
      app!.session.execute(`document.querySelector('[data-testid="bookmark-button"]').click();`);
    const ribbon = () => app!.session.execute<boolean>(`return !!document.querySelector(".reader-ribbon");`);
    await bookmark();
    await poll(async () => ((await ribbon()) ? true : undefined), { what: "the ribbon" });
    const saved = await poll(async () => (await marks(app!)).find((m) => m.type === "bookmark"), {
      what: "the stored bookmark",
    });
    await bookmark();
    await poll(async () => (!(await ribbon()) ? true : undefined), { what: "the ribbon gone" });
    await bookmark();
    await poll(async () => ((await ribbon()) ? true : undefined), { what: "the ribbon again" });
    const again = await poll(
      async () => {
        const list = (await marks(app!)).filter((m) => m.type === "bookmark");
        return list.length > 0 ? list : undefined;
      },
      { what: "the revived bookmark stored" },
    );
    expect(again).toEqual([expect.objectContaining({ id: saved.id, cfi: saved.cfi })]);

    // The notes page lists the note; a click on it opens the reader where the note is drawn.
    await app!.session.execute(
      `history.pushState(null, "", "/library/notes"); window.dispatchEvent(new Event("quorvel:navigation"));`,
    );
    await poll(
      async () =>
        (await app!.session.execute<boolean>(
          `const card = [...document.querySelectorAll('[data-testid="note-card"]')]
             .find((c) => c.dataset.markId === arguments[0]);
           if (!card) return false; card.click(); return true;`,
          note.id,
        ))
          ? true
          : undefined,
      { what: "the note on the notes page", timeoutMs: 30_000 },
    );
    await poll(
      async () =>
        /^\/reader\?ids=/.test(
          await app!.session.execute<string>("return location.pathname + location.search"),
        )
          ? true
          : undefined,
      { what: "the reader from the notes page", timeoutMs: 30_000 },
    );
    await poll(async () => ((await drawn(app!))[note.cfi!] !== undefined ? true : undefined), {
      what: "the note drawn in the reopened reader",
      timeoutMs: 30_000,
    });
  });
});
