// The harness itself: Chromium gets the built application from the loopback server with the
// production policy and the bridge fake; our binary starts under WebKitWebDriver.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { productionPolicy } from "../../scripts/policy";
import { installFakeShell, launchChromium } from "../support/chromium";
import { AppHome, ShellApp } from "../support/shell";
import { startStaticServer, type StaticServer } from "../support/staticServer";

describe("Chromium harness", () => {
  let browser: Browser;
  let server: StaticServer;

  beforeAll(async () => {
    [browser, server] = await Promise.all([launchChromium(), startStaticServer()]);
  });
  afterAll(async () => {
    await Promise.all([browser?.close(), server?.close()]);
  });

  it("serves the built page with the production policy and the bridge fake in place", async () => {
    const context = await browser.newContext();
    const shell = await installFakeShell(context, (command) =>
      command === "echo" ? { echoed: true } : undefined,
    );
    const page = await context.newPage();
    const response = await page.goto(`${server.origin}/library/notes`);
    expect(response?.headers()["content-security-policy"]).toBe(productionPolicy());
    expect(await page.title()).toMatch(/Quorvel/);
    const answer = await page.evaluate(() =>
      (
        window as unknown as { __QUORVEL_NATIVE__: { call(c: string, a: string): Promise<string> } }
      ).__QUORVEL_NATIVE__.call("echo", "{}"),
    );
    expect(JSON.parse(answer)).toEqual({ echoed: true });
    expect(shell.calls).toContainEqual({ command: "echo", args: {} });
    await context.close();
  });
});

describe("WebKitWebDriver harness", () => {
  let home: AppHome;
  let app: ShellApp | undefined;

  beforeAll(async () => {
    home = new AppHome();
    app = await ShellApp.launch(home);
  });
  afterAll(async () => {
    await app?.stop();
    home?.remove();
  });

  it("starts our binary on the application's page", async () => {
    expect(await app!.session.url()).toMatch(/^quorvel-app:\/\/localhost\//);
    expect(await app!.session.title()).toMatch(/Quorvel/);
    expect(await app!.session.evaluate("typeof window.__QUORVEL_NATIVE__.call")).toBe("function");
  });
});
