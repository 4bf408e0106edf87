// The built application in Chromium under the production content security policy, with a fake of
// the shell's bridge: the fatal screen when start-up cannot go on, and what the policy lets run.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { productionPolicy } from "../../scripts/policy";
import {
  installFakeShell,
  launchChromium,
  recordViolations,
  violations,
  type CommandHandler,
  type FakeShell,
} from "../support/chromium";
import type { AcceptedEntry } from "../support/nativeFake";
import { poll } from "../support/processes";
import { distDir, startStaticServer, type StaticServer } from "../support/staticServer";

function waitForLogged(shell: FakeShell, event: string): Promise<AcceptedEntry> {
  return poll(() => shell.log.find((entry) => entry.event === event), {
    what: `"${event}" in the session log`,
    timeoutMs: 10_000,
  });
}

let browser: Browser;
beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

describe("the built application", () => {
  let server: StaticServer;
  let context: BrowserContext | undefined;
  // The scripts index.html loads at once; any other script is a lazily loaded chunk.
  const entryScripts = new Set(
    [
      ...readFileSync(join(distDir, "index.html"), "utf8").matchAll(/(?:src|href)="(\/assets\/[^"]+\.js)"/g),
    ].map((match) => match[1]),
  );
  let refuseNextChunk = false;
  let refusedChunk: string | undefined;

  beforeAll(async () => {
    server = await startStaticServer({
      // The first lazily loaded chunk asked for stays refused: its preload and its import both
      // fail, as when the file is gone.
      refuse: (path) => {
        if (path === refusedChunk) return true;
        if (!refuseNextChunk || !/^\/assets\/.+\.js$/.test(path) || entryScripts.has(path)) return false;
        refuseNextChunk = false;
        refusedChunk = path;
        return true;
      },
    });
  });
  afterEach(async () => {
    await context?.close();
    context = undefined;
    refuseNextChunk = false;
    refusedChunk = undefined;
  });
  afterAll(async () => {
    await server?.close();
  });

  async function open(path: string, handler?: CommandHandler): Promise<{ page: Page; shell: FakeShell }> {
    context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
    await recordViolations(context);
    const shell = await installFakeShell(context, handler);
    const page = await context.newPage();
    const response = await page.goto(server.origin + path);
    expect(response?.headers()["content-security-policy"]).toBe(productionPolicy());
    return { page, shell };
  }

  async function expectFatalScreen(page: Page, shell: FakeShell): Promise<void> {
    const screen = page.locator("main.fatal-error[role=alert]");
    await screen.waitFor({ timeout: 15_000 });
    expect(await screen.locator(".eyebrow").textContent()).toBe("Quorvel");
    await waitForLogged(shell, "app.startup.error_screen_committed");
    // The error screen releases the window itself.
    await poll(
      () =>
        shell.calls.some(
          (call) =>
            call.command === "desktop_ui_ready" && (call.args as { generation?: number }).generation === 0,
        ),
      { what: "desktop_ui_ready {generation: 0}" },
    );
  }

  it("opens on the library layout with the chrome and breaks no rule of the policy", async () => {
    const { page, shell } = await open("/");
    await page.locator(".desktop-frame.desktop-frame-library").waitFor({ timeout: 15_000 });
    expect(new URL(page.url()).pathname).toBe("/library");
    await page.locator(".desktop-chrome .desktop-drag-region").waitFor();
    await waitForLogged(shell, "app.route.committed");
    expect(await violations(page)).toEqual([]);
    expect(shell.refusals).toEqual([]);
  });

  it("shows the fatal screen when the service region cannot be read", async () => {
    const failure = { code: "REGION_UNAVAILABLE", message: "no region", retryable: false };
    const { page, shell } = await open("/library", (command) => {
      if (command === "get_service_region") throw failure;
      return undefined;
    });
    await expectFatalScreen(page, shell);
    await waitForLogged(shell, "app.region.initialize.failed");
    expect(await page.locator(".desktop-frame").count()).toBe(0);
  });

  it("shows the fatal screen when a lazily loaded page cannot be loaded", async () => {
    refuseNextChunk = true;
    const { page, shell } = await open("/library");
    await expectFatalScreen(page, shell);
    expect(refusedChunk).toBeDefined();
    const failed = await waitForLogged(shell, "app.startup.frontend_step_failed");
    expect(failed.level).toBe("error");
    expect(String((failed.metadata as { stage?: unknown }).stage)).toMatch(/^module:@\/app\//);
  });
});

describe("the production policy", () => {
  let server: StaticServer;
  let foreign: StaticServer;
  let context: BrowserContext | undefined;

  beforeAll(async () => {
    foreign = await startStaticServer({ pages: { "/foreign.js": "window.__foreignRan = true;" } });
    server = await startStaticServer({
      pages: {
        "/policy-check.html": `<!doctype html>
<html><head>
<style>#styled-element { color: rgb(1, 2, 3); }</style>
<script>window.__inlineRan = true;</script>
<script src="${foreign.origin}/foreign.js"></script>
<script src="/policy-check.js"></script>
</head><body>
<p id="styled-element">styled by a style element</p>
<p id="styled-attribute" style="color: rgb(4, 5, 6)">styled by its attribute</p>
<img id="broken" src="/missing.png" onerror="window.__onerrorRan = true">
<button id="handler" onclick="window.__onclickRan = true">press</button>
</body></html>`,
        "/policy-check.js": "window.__selfRan = true;",
      },
    });
  });
  afterEach(async () => {
    await context?.close();
    context = undefined;
  });
  afterAll(async () => {
    await Promise.all([server?.close(), foreign?.close()]);
  });

  it("runs the application's own scripts and styles only: no inline or foreign script, no handler attribute", async () => {
    context = await browser.newContext();
    await recordViolations(context);
    const page = await context.newPage();
    await page.goto(`${server.origin}/policy-check.html`);
    await page.locator("#handler").click();
    const seen = await poll(
      async () => {
        const list = await violations(page);
        const directives = new Set(list.map((violation) => violation.directive));
        // The inline script, the foreign script, the onerror and the onclick attributes.
        return directives.has("script-src-elem") &&
          list.filter((v) => v.directive === "script-src-attr").length >= 2
          ? list
          : undefined;
      },
      { what: "the policy's reports", timeoutMs: 10_000 },
    );
    expect(seen.some((violation) => violation.blocked.startsWith(foreign.origin))).toBe(true);
    expect(
      seen.some((violation) => violation.blocked === "inline" && violation.directive === "script-src-elem"),
    ).toBe(true);
    const ran = await page.evaluate(() => {
      const flags = window as unknown as Record<string, unknown>;
      const color = (id: string) => getComputedStyle(document.getElementById(id) as Element).color;
      return {
        self: flags.__selfRan === true,
        inline: flags.__inlineRan === true,
        foreign: flags.__foreignRan === true,
        onerror: flags.__onerrorRan === true,
        onclick: flags.__onclickRan === true,
        styleElement: color("styled-element"),
        styleAttribute: color("styled-attribute"),
      };
    });
    expect(ran).toEqual({
      self: true,
      inline: false,
      foreign: false,
      onerror: false,
      onclick: false,
      styleElement: "rgb(1, 2, 3)",
      styleAttribute: "rgb(4, 5, 6)",
    });
    expect(foreign.requests).toEqual([]);
  });
});
