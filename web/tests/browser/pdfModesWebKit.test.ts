// The PDF reading modes in our own binary (WebKitGTK under WebKitWebDriver, Xvfb): a 200-page PDF
// given at launch zooms out to 50 and no further, goes back to fit the page from 230 % at a click
// on its percentage and opens at zoom 100 again after a zoom; its page mode follows the panel's
// tiles; its thumbnails lie in one column and in two past a 390 px side bar, draw a bounded window
// of cells while scrolling and take the reader to a clicked page; an encrypted PDF's thumbnails open with
// the password the reader was given; the thumbnail of a page drawing a huge image ends drawn with
// the web process under 1 GB.
import { execFileSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { webProcessRssKb } from "../../bench/benchShell";
import { imageBombPdf } from "../support/hostileBooks";
import { numberedPdf } from "../support/pdfWriter";
import { poll } from "../support/processes";
import { AppHome, ShellApp } from "../support/shell";
import type { Session } from "../support/webdriver";

const RENDERER = `document.querySelector(".reader-content vellis-view")?.renderer`;
const qpdf = "/usr/bin/qpdf";

const waitFor = <T>(what: string, probe: () => Promise<T | undefined | null | false>, timeoutMs = 30_000) =>
  poll(probe, { what, timeoutMs, intervalMs: 100 });

const click = (s: Session, css: string) =>
  s.execute(`document.querySelector(${JSON.stringify(css)}).click();`);

const clickText = (s: Session, css: string, text: string) =>
  s.execute(
    `[...document.querySelectorAll(${JSON.stringify(css)})].find((e) => e.textContent.trim() === ${JSON.stringify(text)}).click();`,
  );

const rendererState = (s: Session) =>
  s.evaluate<{
    index: number;
    zoom: string | null;
    flow: string | null;
    columns: string | null;
  } | null>(`(() => {
    const renderer = ${RENDERER};
    if (!renderer || typeof renderer.index !== "number" || renderer.index < 0) return null;
    return {
      index: renderer.index,
      zoom: renderer.getAttribute("zoom"),
      flow: renderer.getAttribute("flow"),
      columns: renderer.getAttribute("max-column-count"),
    };
  })()`);

const showHeader = (s: Session) =>
  s.execute(
    `document.querySelector(".reader-header").dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));`,
  );

const thumbs = (s: Session) =>
  s.evaluate<{
    columns: number;
    cells: number;
    canvases: number;
    drawn: number;
    rows: number;
    pages: number[];
  } | null>(`(() => {
    const pane = document.querySelector('[data-testid="pdf-thumbnails"]');
    const grid = pane?.querySelector(".reader-thumbs-grid");
    if (!pane || !grid || pane.clientHeight === 0) return null;
    const cells = [...grid.querySelectorAll(".reader-thumb")];
    const canvases = [...grid.querySelectorAll("canvas")];
    return {
      columns: Number(grid.dataset.columns),
      cells: cells.length,
      canvases: canvases.length,
      drawn: canvases.filter((c) => c.width > 1).length,
      rows: Math.ceil(pane.clientHeight / 152) + 1,
      pages: cells.map((c) => Number(c.dataset.page)),
    };
  })()`);

async function openThumbnails(s: Session): Promise<void> {
  await showHeader(s);
  await click(s, 'button[aria-label="Contents"]');
  await waitFor("the side bar", () =>
    s.evaluate(`!!document.querySelector('[data-testid="reader-sidebar"].open')`),
  );
  await clickText(s, ".reader-sidebar-tab", "Thumbnails");
  await waitFor("drawn thumbnails", async () => ((await thumbs(s))?.drawn ?? 0) > 0 || undefined);
}

async function launchWith(home: AppHome, file: string): Promise<ShellApp> {
  const app = await ShellApp.launch(home, [file]);
  await app.session.setTimeouts({ script: 60_000 });
  return app;
}

describe("PDF reading modes in our binary", () => {
  let home: AppHome | undefined;
  let app: ShellApp | undefined;
  afterEach(async () => {
    await app?.stop().catch(() => undefined);
    app = undefined;
    home?.remove();
    home = undefined;
  });

  it("zoom, page modes and thumbnails of a 200-page PDF", async () => {
    home = new AppHome();
    const file = join(home.root, "numbered.pdf");
    writeFileSync(file, numberedPdf(200, { title: "Numbered" }));
    app = await launchWith(home, file);
    const s = app.session;
    expect(await waitFor("the PDF open", () => rendererState(s), 90_000)).toMatchObject({ zoom: "fit-page" });

    // The header's minus stops at 50; a click on the percentage puts a zoom from the renderer
    // back to fit the page; a zoom from the renderer is stored; a reopened book starts at 100 again.
    const zoomShown = async () => ({
      text: await s.evaluate<string | null>(
        `document.querySelector(".reader-pdf-zoom-value")?.textContent ?? null`,
      ),
      zoom: (await rendererState(s))?.zoom ?? null,
    });
    const zoomTo = async (what: string, css: string, want: { text: string; zoom: string }) => {
      await showHeader(s);
      await click(s, css);
      await waitFor(what, async () => {
        const shown = await zoomShown();
        return (shown.text === want.text && shown.zoom === want.zoom) || undefined;
      }).catch(async (error: unknown) => {
        throw new Error(`${String(error)}: ${JSON.stringify(await zoomShown())}`);
      });
    };
    for (const level of [90, 80, 70, 60, 50, 50])
      await zoomTo(`zoom ${level}`, '.reader-pdf-zoom-step[aria-label="-"]', {
        text: `${level}%`,
        zoom: String(level / 100),
      });
    const zoomFromRenderer = async () => {
      await s.execute(`const r = ${RENDERER}; r.setAttribute("zoom", "2.3");
        r.dispatchEvent(new CustomEvent("zoom-change", { detail: { zoomLevel: 230 } }));`);
      await waitFor("the zoom", async () => (await zoomShown()).text === "230%" || undefined);
    };
    await zoomFromRenderer();
    await zoomTo("fit-page", ".reader-pdf-zoom-value", { text: "100%", zoom: "fit-page" });
    await zoomFromRenderer();
    await s.execute('document.querySelector(".desktop-close").click();');
    await app.waitForExit();
    await app.stop();
    app = await launchWith(home, file);
    const t = app.session;
    expect(await waitFor("the PDF reopened", () => rendererState(t), 90_000)).toMatchObject({
      zoom: "fit-page",
    });

    // The panel's tiles change a PDF's page mode.
    await showHeader(t);
    await click(t, 'button[aria-label="Fonts & Layout"]');
    for (const [tile, flow, columns] of [
      ["Two Pages", "paginated", "2"],
      ["Single Page", "paginated", "1"],
      ["Scrolling Mode", "scrolled", "1"],
    ] as const) {
      await clickText(t, '[data-testid="reader-settings"] .reader-settings-tile', tile);
      await waitFor(`the ${tile} mode`, async () => {
        const state = await rendererState(t);
        return (state?.flow === flow && state.columns === columns) || undefined;
      });
    }
    await t.execute(`document.querySelector(".quorvel-drawer-close")?.click();`);

    await openThumbnails(t);
    const narrow = (await thumbs(t))!;
    expect(narrow.columns).toBe(1);

    // A drag of the side bar's edge past 390 px gives two columns.
    await t.execute(`const edge = document.querySelector(".reader-sidebar-drag");
      const at = (type, x) => edge.dispatchEvent(new PointerEvent(type, { bubbles: true, clientX: x, pointerId: 1 }));
      at("pointerdown", 200); at("pointermove", 460); at("pointerup", 460);`);
    await waitFor("two columns", async () => (await thumbs(t))?.columns === 2 || undefined);

    // Scrolling far down draws only the cells near the visible rows.
    for (const top of [152 * 40, 152 * 80, 152 * 20]) {
      // The page handles the scroll at its next frame; the script waits inside the page for the
      // cells of the new rows (frames run late while the driver only polls).
      const row = Math.floor(top / 152);
      await t.evaluate(`new Promise((resolve) => {
        const pane = document.querySelector('[data-testid="pdf-thumbnails"]');
        pane.scrollTop = ${top};
        const started = Date.now();
        const check = () =>
          pane.querySelector('.reader-thumb[data-page="${row * 2 + 1}"]') || Date.now() - started > 20000
            ? resolve(true)
            : setTimeout(check, 50);
        check();
      })`);
      const shown = (await thumbs(t))!;
      expect(shown.pages).toContain(row * 2 + 1);
      expect(shown.cells).toBeLessThanOrEqual((shown.rows + 8) * 2);
      expect(shown.canvases).toBeLessThanOrEqual((shown.rows + 8) * 2);
      expect(Math.min(...shown.pages)).toBeGreaterThan(2 * (row - 5));
    }
    await t.execute(`document.querySelector('.reader-thumb[data-page="45"]').click();`);
    await waitFor("page 45", async () => (await rendererState(t))?.index === 44 || undefined);
    await waitFor("the current thumbnail", () =>
      t.evaluate(`document.querySelector('.reader-thumb.current')?.dataset.page === "45"`),
    );
  });

  it.skipIf(!existsSync(qpdf))(
    "shows an encrypted PDF's thumbnails with the remembered password",
    async () => {
      home = new AppHome();
      const plain = join(home.root, "plain.pdf");
      const locked = join(home.root, "locked.pdf");
      writeFileSync(plain, numberedPdf(6));
      execFileSync(qpdf, ["--encrypt", "user", "owner", "256", "--", plain, locked]);
      app = await launchWith(home, locked);
      const s = app.session;
      const input = await waitFor(
        "the password dialog",
        () => s.find('input[aria-label="This PDF is password protected"]'),
        90_000,
      );
      await s.sendKeys(input, "user");
      await clickText(s, ".quorvel-modal button", "Confirm");
      await waitFor("the PDF open", () => rendererState(s), 60_000);
      await openThumbnails(s);
      expect(await s.evaluate(`document.querySelectorAll(".quorvel-modal").length`)).toBe(0);
      expect((await thumbs(s))?.pages.slice(0, 3)).toEqual([1, 2, 3]);
      await showHeader(s);
      const textSwitch = await waitFor("the disabled text switch", () =>
        s.evaluate<{ disabled: boolean; label: string | null } | null>(`(() => {
          const button = document.querySelector('[data-testid="pdf-text-switch"]');
          return button ? { disabled: button.disabled, label: button.getAttribute("aria-label") } : null;
        })()`),
      );
      expect(textSwitch).toEqual({ disabled: true, label: "Encrypted PDFs cannot be converted" });
    },
  );

  it("draws the thumbnail of a page with a 30,000 × 30,000 image, the web process under 1 GB", async () => {
    home = new AppHome();
    const file = join(home.root, "hostile.pdf");
    writeFileSync(file, imageBombPdf(30_000));
    app = await launchWith(home, file);
    const s = app.session;
    await waitFor("the PDF open", () => rendererState(s), 90_000);
    const pid = app.driver.process.pid;
    let peakKb = webProcessRssKb(pid);
    const sampler = setInterval(() => (peakKb = Math.max(peakKb, webProcessRssKb(pid))), 100);
    try {
      await openThumbnails(s);
      await waitFor("the first thumbnail drawn", () =>
        s.evaluate<boolean>(
          `!!document.querySelector('[data-testid="pdf-thumbnails"] canvas[data-drawn="true"]')`,
        ),
      );
    } finally {
      clearInterval(sampler);
    }
    expect(Math.round(peakKb / 1024)).toBeLessThan(1024);
  });
});
