// The account calls in Chromium, cross-origin against the account-service stand-in over HTTPS:
// linking an e-mail with the code it sent (it sees only password hashes), a scripted expired
// code, the avatar crop uploaded as a 512 × 512 PNG, user information, usage events received,
// and the session the service ended refusing the next call.
import { rmSync } from "node:fs";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { AccountService, USAGE_EVENTS_PATH } from "../support/accountService";
import { chromiumPath, installFakeShell, recordViolations, violations } from "../support/chromium";
import { serviceBridge } from "../support/serviceBridge";
import { startStaticServer, type StaticServer } from "../support/staticServer";
import { buildTestSite } from "../support/testBundle";

const HEX64 = /^[0-9a-f]{64}$/;
const PASSWORD = "correct horse battery";

let outDir: string;
let server: StaticServer;
let service: AccountService;
let browser: Browser;
let context: BrowserContext;
let page: Page;

beforeAll(async () => {
  outDir = await buildTestSite("tests/support/authTestPage.html");
  server = await startStaticServer({ root: outDir });
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"],
  });
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

beforeEach(async () => {
  service = await AccountService.start({ user: { nickname: "<img src=x onerror=alert(1)>" } });
  context = await browser.newContext({ ignoreHTTPSErrors: true });
  await recordViolations(context);
  await installFakeShell(context, serviceBridge(service, { account: true }).handler);
  page = await context.newPage();
  await page.goto(`${server.origin}/index.html`);
  await page.waitForFunction(() => "authTest" in window);
});

afterEach(async () => {
  expect(await violations(page)).toEqual([]);
  await context?.close();
  await service?.stop();
});

type TestApi = Record<string, (...args: unknown[]) => Promise<unknown> | unknown>;
const call = <T>(method: string, ...args: unknown[]): Promise<T> =>
  page.evaluate(
    ([name, rest]) =>
      (window as unknown as { authTest: TestApi }).authTest[name as string]!(...(rest as unknown[])),
    [method, args] as const,
  ) as Promise<T>;

interface DialogView {
  step: string;
  error: string | null;
  done: string | null;
}

describe("account calls against the stand-in", () => {
  it("links an e-mail with the code sent, after an expired code was replaced; only hashes reach the service", async () => {
    const email = "ann@mail.example";
    service.failEmail("/api/users/email/verifyCode", 200014);
    await call("open", "linkEmail", "");
    await call("field", "email", email);
    expect(await call<DialogView>("primary")).toMatchObject({ step: "password", error: null });
    await call("field", "password", PASSWORD);
    expect(await call<DialogView>("primary")).toMatchObject({ step: "code" });
    await call("field", "code", service.codeSentTo(email));
    expect(await call<DialogView>("primary")).toMatchObject({ step: "code", error: "auth_code_expired" });
    expect(service.sentCodes).toHaveLength(2);
    await call("field", "code", service.codeSentTo(email));
    expect(await call<DialogView>("primary")).toMatchObject({ done: "auth_email_linked_success" });
    expect(service.user).toMatchObject({ email, emailBindState: "BOUND" });
    expect(service.passwordsSeen).toHaveLength(1);
    expect(service.passwordsSeen[0]).toMatch(HEX64);
    expect(service.requests.some((request) => request.body.includes(PASSWORD))).toBe(false);
    expect(await call("logged")).toContainEqual(["webapp_addEmail_logic_veriCode", "timeout"]);
  });

  it("uploads the crop of a 4,000 × 3,000 PNG zoomed to 4 at its corner as a 512 × 512 PNG", async () => {
    const result = await call<{ name: string; type: string; corner: number[] }>("avatar", 4, 520, 360);
    expect(result).toMatchObject({ name: "avatar-crop.png", type: "image/png", corner: [255, 0, 0] });
    expect(service.avatars).toEqual([
      expect.objectContaining({ type: "image/png", width: 512, height: 512 }),
    ]);
    const nickname = await call<{ data: Record<string, unknown> }>("nickname", "Ann");
    expect(nickname.data.nickname).toBe("Ann");
    expect(service.requestsTo("/api/users/profile/update")[1]?.headers["content-type"]).toMatch(
      /^multipart\/form-data; boundary=/,
    );
  });

  it("reads the user information until the service ends the session; usage events reach the receiver", async () => {
    expect(await call("userInfo")).toEqual({
      data: expect.objectContaining({ nickname: "<img src=x onerror=alert(1)>" }),
    });
    expect(await call("usage", service.url(USAGE_EVENTS_PATH))).toEqual({ sent: true });
    expect(service.usageEvents).toEqual([
      expect.objectContaining({
        event: "webapp_libraryProfiles_show_page",
        userId: "dev-1",
        properties: expect.objectContaining({ email: "ann*mail.example", palvexId: "acc-1" }),
      }),
    ]);
    service.endSession();
    expect(await call("userInfo")).toMatchObject({ error: { code: "AUTH_REAUTH_REQUIRED" } });
  });
});
