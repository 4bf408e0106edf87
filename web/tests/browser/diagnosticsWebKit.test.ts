// The fatal-error screen's diagnostics panel in our binary (WebKitGTK): the application's own
// start-up with a failing region step, on a test page served by the application's scheme
// (tests/page_launcher), so that the panel talks to the native session log over the real bridge.
import { appendFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildPageBundle, launchPageShell, type PageBundle, type PageShell } from "../support/pageShell";
import { poll } from "../support/processes";
import { AppHome } from "../support/shell";

interface NativeLogStatus {
  dropped: number;
  enabled: boolean;
  error: string | null;
  frontendDropped: number;
}

interface Panel {
  line: string;
  dropped: string | null;
  buttons: string[];
}

const PANEL_SCRIPT = `
  const panel = document.querySelector("main.fatal-error[role=alert] section.diagnostic-actions");
  if (!panel) return null;
  return {
    line: panel.querySelector("[role=status]").textContent,
    dropped: [...panel.querySelectorAll("p")].map((p) => p.textContent).find((text) => /\\d+$/.test(text)) ?? null,
    buttons: [...panel.querySelectorAll("button")].map((button) => button.textContent),
  };`;

// The panel once it shows a status line other than the loading one.
function panelOf(app: PageShell, loading: string[]): Promise<Panel> {
  return poll(
    async () => {
      const panel = await app.session.execute<Panel | null>(PANEL_SCRIPT);
      return panel && !loading.includes(panel.line) ? panel : undefined;
    },
    { what: "the diagnostics panel's status", timeoutMs: 20_000 },
  );
}

const status = (app: PageShell) => app.session.evaluate<NativeLogStatus>("window.fatalScreen.status()");

// The test home's own folder opener: the stand-in browser's script, registered for folders too.
function installFolderOpener(home: AppHome): void {
  const applications = join(home.data, "applications");
  writeFileSync(
    join(applications, "qv-stand-in-folders.desktop"),
    [
      "[Desktop Entry]",
      "Type=Application",
      "Name=Stand-in folder opener",
      `Exec=${join(home.root, "stand-in-browser.sh")} %u`,
      "NoDisplay=true",
      "MimeType=inode/directory;",
      "",
    ].join("\n"),
  );
  for (const list of [join(home.config, "mimeapps.list"), join(applications, "mimeapps.list")])
    appendFileSync(list, "inode/directory=qv-stand-in-folders.desktop\n");
}

const LOADING = ["Loading log status…", "正在读取日志状态…"];
let bundle: PageBundle;

beforeAll(async () => {
  bundle = await buildPageBundle("tests/support/fatalScreenTestPage.html", "fatal-screen-test");
});
afterAll(() => bundle?.remove());

describe("the fatal screen's diagnostics panel in our binary", () => {
  let home: AppHome;
  let app: PageShell;

  beforeAll(async () => {
    home = new AppHome();
    installFolderOpener(home);
    app = await launchPageShell(bundle, home);
  });
  afterAll(async () => {
    await app?.stop();
    home?.remove();
  });

  it("shows the native log's status and dropped count, and opens the log folder with the system's opener", async () => {
    const panel = await panelOf(app, LOADING);
    const native = await status(app);
    expect(native).toMatchObject({ enabled: true, error: null });
    expect(panel.line).toBe("Logging active");
    const forwarderDropped = await app.session.execute<number>(
      "return window.fatalScreen.forwarderDropped()",
    );
    expect(panel.dropped).toBe(
      `Dropped entries: ${native.dropped + Math.max(native.frontendDropped, forwarderDropped)}`,
    );
    expect(panel.buttons).toEqual(["Export logs", "Open log folder"]);
    // The log the panel reports on is the one the screen's own entries reach.
    await poll(
      () =>
        home.sessionLog().some((entry) => entry.event === "app.startup.error_screen_committed") || undefined,
      { what: "the error screen's entry in the session log", timeoutMs: 15_000 },
    );
    await app.session.execute(
      `[...document.querySelectorAll(".diagnostic-actions button")].find((b) => b.textContent === "Open log folder").click()`,
    );
    // The opener is handed the folder as a path or as a file URL.
    const folder = [home.logDir, pathToFileURL(home.logDir).href];
    await poll(
      () => home.browserVisits().some((visit) => folder.includes(visit.replace(/\/$/, ""))) || undefined,
      {
        what: "the folder opener's visit",
        timeoutMs: 10_000,
      },
    );
    expect((await app.session.execute<Panel>(PANEL_SCRIPT)).line).toBe("Logging active");
  });

  it.each([
    ["zh-TW", "日志记录已开启"],
    ["fr", "Logging active"],
  ])("in %s the panel reads %s", async (language, active) => {
    await app.session.execute(
      `localStorage.setItem("i18nextLng", arguments[0]); delete document.documentElement.dataset.ready; location.reload();`,
      language,
    );
    await poll(
      async () =>
        (await app.session
          .execute<boolean>("return document.documentElement.dataset.ready === 'true'")
          .catch(() => false)) || undefined,
      { what: "the reloaded test page", timeoutMs: 20_000 },
    );
    expect((await panelOf(app, LOADING)).line).toBe(active);
  });
});

describe("the panel when the log cannot be written", () => {
  let home: AppHome;
  let app: PageShell;

  beforeAll(async () => {
    home = new AppHome();
    // A file where the log folder belongs: the native log cannot open its directory.
    mkdirSync(join(home.logDir, ".."), { recursive: true });
    writeFileSync(home.logDir, "not a folder");
    app = await launchPageShell(bundle, home);
  });
  afterAll(async () => {
    await app?.stop();
    home?.remove();
  });

  it("says logging is unavailable, as the native status does", async () => {
    const panel = await panelOf(app, LOADING);
    const native = await status(app);
    expect(native.error).toEqual(expect.any(String));
    expect(panel.line).toBe("Logging is unavailable. Some entries may be missing.");
  });
});
