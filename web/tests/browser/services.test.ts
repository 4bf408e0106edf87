// Service access in Chromium, cross-origin against the account-service stand-in over HTTPS: the
// test page (built from source) runs under the production policy on one loopback origin and calls
// the stand-in on another, with preflights; the shell's bridge is faked with stand-in tokens.
import { rmSync } from "node:fs";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import type { ServerResponse } from "node:http";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { AccountService, sseEvent, splitBytes } from "../support/accountService";
import { chromiumPath, installFakeShell, recordViolations, violations } from "../support/chromium";
import { poll } from "../support/processes";
import { serviceBridge, type ServiceBridge } from "../support/serviceBridge";
import { startStaticServer, type StaticServer } from "../support/staticServer";
import { buildTestSite } from "../support/testBundle";

let outDir: string;
let server: StaticServer;
let service: AccountService;
let browser: Browser;

beforeAll(async () => {
  outDir = await buildTestSite("tests/support/servicesTestPage.html");
  server = await startStaticServer({ root: outDir });
  service = await AccountService.start({ configs: { podcast: { enabled: true } } });
  // Chromium trusts the stand-in's one key, nothing more.
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--no-first-run",
      `--ignore-certificate-errors-spki-list=${service.tls.spkiHash}`,
    ],
  });
});

afterAll(async () => {
  await browser?.close();
  await service?.stop();
  await server?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

describe("service access across origins", () => {
  let context: BrowserContext;
  let page: Page;
  let bridge: ServiceBridge;

  async function open(options: { account?: boolean } = {}) {
    bridge = serviceBridge(service, options);
    context = await browser.newContext();
    await recordViolations(context);
    await installFakeShell(context, bridge.handler);
    page = await context.newPage();
    await page.goto(`${server.origin}/index.html`);
    await page.waitForFunction(() => "servicesTest" in window);
  }

  const call = <T>(method: string, ...args: unknown[]) =>
    page.evaluate(
      ([name, rest]) =>
        (window as unknown as { servicesTest: Record<string, (...a: unknown[]) => Promise<unknown>> })
          .servicesTest[name as string]!(...(rest as unknown[])),
      [method, args] as const,
    ) as Promise<T>;

  beforeEach(() => {
    service.requests.length = 0;
  });
  afterEach(async () => {
    for (const path of ["/api/a", "/api/events"]) service.clearScript(path);
    await context?.close();
  });

  it("sends the context's headers after a preflight, and never the page's own credentials", async () => {
    await open();
    const answer = await call<{ value: { data: unknown } }>("get", "/api/configs");
    expect(answer.value.data).toEqual({ podcast: { enabled: true } });
    const [preflight] = service.requestsTo("/api/configs", "OPTIONS");
    expect(preflight?.headers["access-control-request-headers"]).toContain("x-g-token");
    const [request] = service.requestsTo("/api/configs");
    expect(request?.headers).toMatchObject({
      "x-g-token": bridge.tokens[0],
      "x-app-name": "quorvelai",
      "x-device-id": "9a0b8c7d-0000-4000-8000-000000000001",
      "x-user-agent": "PC/1.1.0",
    });
    expect(request?.headers.cookie).toBeUndefined();
    expect(request?.headers.origin).toBe(server.origin);
    // A caller's token and cookie are dropped; the context's token goes.
    service.script("/api/a", { envelope: { code: 0 } });
    await call("fetch", "/api/a", { headers: { "x-token": "forged", "x-g-token": "forged" } });
    const [forged] = service.requestsTo("/api/a");
    expect(forged?.headers["x-g-token"]).toBe(bridge.tokens[0]);
    expect(forged?.headers["x-token"]).toBeUndefined();
    expect(await violations(page)).toEqual([]);
  });

  it("two 401s: one context call with rejectedVersion, one with invalidate, then AUTH_REAUTH_REQUIRED", async () => {
    await open();
    service.script("/api/a", { status: 401, envelope: { code: 401, message: "no" } });
    const answer = await call<{ error: { code: string; message: string } }>("fetch", "/api/a");
    expect(answer.error).toMatchObject({ code: "AUTH_REAUTH_REQUIRED", message: "Authentication rejected" });
    const calls = bridge.contextCalls.map(({ rejectedVersion, invalidate }) => ({
      rejectedVersion,
      invalidate,
    }));
    expect(calls).toEqual([
      { rejectedVersion: undefined, invalidate: false },
      { rejectedVersion: expect.any(String), invalidate: false },
      { rejectedVersion: expect.any(String), invalidate: true },
    ]);
    expect(calls[1]?.rejectedVersion).not.toBe(calls[2]?.rejectedVersion);
    expect(service.requestsTo("/api/a").map((r) => r.headers["x-g-token"])).toEqual(bridge.tokens);
  });

  it("an event stream split inside a UTF-8 character and inside CRLF gives the same events", async () => {
    await open();
    const text =
      sseEvent({ event: "chapter", data: ["第一章", "🙂 ok"], id: "7" }, { lineEnd: "\r\n" }) +
      ": heartbeat\n\n" +
      sseEvent({ data: "naïve" }, { blank: false });
    const bytes = new TextEncoder().encode(text);
    const inCharacter = text.indexOf("一") + 1;
    const cuts = [
      new TextEncoder().encode(text.slice(0, inCharacter)).length - 2,
      new TextEncoder().encode(text.slice(0, text.indexOf("\r\n"))).length + 1,
      bytes.length - 3,
    ];
    const pieces = splitBytes(bytes, cuts).flatMap((piece) => [piece, { delayMs: 30 }]);
    const expected = [
      { type: "chapter", data: "第一章\n🙂 ok", lastEventId: "7" },
      { type: "message", data: "naïve", lastEventId: "7" },
    ];
    service.script(
      "/api/events",
      { sse: pieces, end: "end" },
      { sse: [bytes], end: "end" },
      { sse: [bytes], end: "close" },
    );
    type Read = { events: unknown[]; error: { name: string; message: string } };
    const split = await call<Read>("events", "/api/events");
    const whole = await call<Read>("events", "/api/events");
    const cut = await call<Read>("events", "/api/events");
    expect(split.events).toEqual(expected);
    expect(whole.events).toEqual(expected);
    expect(split.error.message).toBe("SSE connection closed unexpectedly");
    // Cut without the chunked body's end: the engine's own network error, reported the same way.
    expect(cut.error).toMatchObject({ name: "TypeError" });
    expect(service.requestsTo("/api/events")[0]?.headers.accept).toBe("text/event-stream");
  });

  it("a redirect is not followed: the token stays with the service's origin", async () => {
    await open();
    service.script("/api/a", { status: 302, headers: { Location: `${server.origin}/api/collect` } });
    const answer = await call<{ error: { name: string } }>("fetch", "/api/a");
    expect(answer.error).toMatchObject({ name: "TypeError" });
    expect(service.requestsTo("/api/a")).toHaveLength(1);
    expect(server.requests.filter((path) => path.startsWith("/api/collect"))).toEqual([]);
  });

  it("a target on another host is refused in the page, before any request", async () => {
    await open();
    const answer = await call<{ error: { name: string; message: string } }>(
      "fetch",
      `${service.origin}/api/a`,
    );
    expect(answer.error).toMatchObject({
      name: "TypeError",
      message: "Authenticated requests must target a Quorvel service path",
    });
    expect(service.requests).toEqual([]);
  });
});

describe("the built application against the stand-in", () => {
  let app: StaticServer;
  let context: BrowserContext | undefined;

  beforeAll(async () => {
    app = await startStaticServer();
  });
  afterAll(async () => {
    await app?.close();
  });
  afterEach(async () => {
    service.clearScript("/api/configs");
    await context?.close();
  });

  async function openApp(): Promise<Page> {
    context = await browser.newContext();
    await recordViolations(context);
    await installFakeShell(context, serviceBridge(service).handler);
    const page = await context.newPage();
    await page.goto(`${app.origin}/library`);
    return page;
  }

  it('keeps the service\'s "/api/configs" answer as "sysConfig"', async () => {
    const page = await openApp();
    const stored = await page.waitForFunction(() => localStorage.getItem("sysConfig"));
    expect(JSON.parse((await stored.jsonValue()) as string)).toEqual({ podcast: { enabled: true } });
  });

  it("shows a service's message in a toast as text: markup stays literal and nothing runs", async () => {
    const markup = '<img src=x onerror="window.__qvRan=1">';
    // Answered once the page is up: a toast asked for before the frame mounts has no one to show it.
    let held: ServerResponse | undefined;
    service.script("/api/configs", { handle: (_request, response) => (held = response) });
    const page = await openApp();
    await page.locator(".desktop-frame").waitFor({ timeout: 15_000 });
    await poll(() => held, { what: 'the page\'s "/api/configs"' });
    held!
      .writeHead(200, { "Content-Type": "application/json" })
      .end(JSON.stringify({ code: 1001, message: markup }));
    const toast = page.locator(".quorvel-message-notice");
    await toast.waitFor({ timeout: 15_000 });
    expect(await toast.innerText()).toContain(markup);
    expect(await toast.locator("img").count()).toBe(0);
    expect(await page.evaluate(() => (window as { __qvRan?: unknown }).__qvRan)).toBeUndefined();
    expect(await violations(page)).toEqual([]);
  });
});
