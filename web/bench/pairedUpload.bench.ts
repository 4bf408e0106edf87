// The paired upload of a 50 MiB book, in Chromium and in our binary: the application's "/import"
// page sends the file into a session of the paired-upload stand-in on the account stand-in's
// origin, from choosing it to its "success" (MD5, init, 50 multipart chunk PUTs, commit, with the
// page's progress and speed). Chromium runs the built application signed in through a fake of the
// shell; our binary is the service launcher with a guest. Baseline in the same page and run: the
// same hasher over the same slices and the same calls from a bare loop with fetch; beside them the
// same loop through the page's own calls (HTTP client, authenticated fetch) splits the difference
// between the page and the service access below it. Medians of runs in rotating order.
import { existsSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../tests/support/accountService";
import { installFakeShell, launchChromium } from "../tests/support/chromium";
import { createPairedUploadService, type PairedUploadService } from "../tests/support/pairedUploadService";
import { pairInShell } from "../tests/support/pairedUploadShellPage";
import { serviceBridge, signedInShell } from "../tests/support/serviceBridge";
import {
  GUEST_SIGNING_KEY,
  launcherBinary,
  launchServiceShell,
  type LaunchedShell,
} from "../tests/support/serviceShell";
import { distDir, startStaticServer, type StaticServer } from "../tests/support/staticServer";
import { createSyncService } from "../tests/support/syncService";
import { bundleTestPage, callPage } from "../tests/support/testBundle";
import { median, playwrightCall, type PageCall } from "./benchShell";

const webRoot = resolve(import.meta.dirname, "..");
const FILE_MIB = 50;
const RUNS = Number(process.env.QV_BENCH_RUNS ?? 5);
const GLOBAL = "pairedUploadBench";

let bundle: string;
let service: AccountService;
let paired: PairedUploadService;
const results: string[] = [];

beforeAll(async () => {
  bundle = await bundleTestPage("bench/pairedUploadPage.ts", "PairedUploadBenchPage", {
    "process.env.NODE_ENV": JSON.stringify("production"),
  });
  service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
  paired = createPairedUploadService();
  service.mount(paired.handle);
  service.mount(createSyncService().handle);
});
afterAll(async () => {
  await service?.stop();
  writeFileSync(join(webRoot, "test-results", "paired-upload-bench.txt"), `${results.join("\n")}\n`);
});

async function measure(engine: string, call: PageCall, session: { sessionId: string; bindToken: string }) {
  await call("prepare", FILE_MIB);
  const commitsBefore = paired.of("commit").length;
  const runs = { page: [] as number[], api: [] as number[], bare: [] as number[] };
  const roads = ["page", "api", "bare"] as const;
  for (let i = 0; i < RUNS; i++) {
    for (let k = 0; k < roads.length; k++) {
      const road = roads[(i + k) % roads.length]!;
      paired.forget();
      const name = `${road}-${i}.epub`;
      const { sessionId, bindToken } = session;
      runs[road].push(
        road === "page"
          ? await call<number>("throughPage", name)
          : road === "api"
            ? await call<number>("apiLoop", sessionId, bindToken, name)
            : await call<number>("bareLoop", service.origin, sessionId, bindToken, name),
      );
    }
  }
  // Every run's file arrived whole.
  expect(paired.of("commit").length - commitsBefore).toBe(roads.length * RUNS);
  const [page, api, bare] = roads.map((road) => median(runs[road]));
  const line = [
    `${engine}: ${FILE_MIB} MiB paired upload through the page ${page!.toFixed(0)} ms vs the bare loop ${bare!.toFixed(0)} ms: x${(page! / bare!).toFixed(2)};`,
    `the same loop through the page's calls ${api!.toFixed(0)} ms: x${(api! / bare!).toFixed(2)} of the bare loop, the page x${(page! / api!).toFixed(2)} of it`,
    `(runs: ${roads.map((road) => `${road} ${runs[road].map((v) => v.toFixed(0)).join(", ")}`).join("; ")})`,
  ].join(" ");
  console.log(line);
  results.push(line);
}

describe("paired upload in Chromium", () => {
  let browser: Browser;
  let context: BrowserContext;
  let page: Page;
  let server: StaticServer;

  beforeAll(async () => {
    server = await startStaticServer({ root: process.env.QV_WEB_DIST ?? distDir });
    browser = await launchChromium();
    // The benchmark's own script is added as a tag: the page's policy admits no inline script.
    context = await browser.newContext({ ignoreHTTPSErrors: true, bypassCSP: true });
    const bridge = serviceBridge(service, { account: true });
    await installFakeShell(context, signedInShell(service, bridge));
    page = await context.newPage();
    await page.goto(`${server.origin}/import`);
    await page.addScriptTag({ content: bundle });
  });
  afterAll(async () => {
    await context?.close();
    await browser?.close();
    await server?.close();
  });

  it(`sends a ${FILE_MIB} MiB book through the page against a bare loop of the same calls`, async () => {
    const session = paired.openSession();
    await page.locator(".paired-code-box").first().focus();
    await page.keyboard.type(session.code);
    await page.keyboard.press("Enter");
    await page.locator(".paired-drop").waitFor();
    await measure(
      "chromium",
      playwrightCall(() => page, GLOBAL),
      session,
    );
  });
});

describe.skipIf(!existsSync(launcherBinary))("paired upload in our binary", () => {
  let shell: LaunchedShell;

  beforeAll(async () => {
    shell = await launchServiceShell(service);
    await shell.session.setTimeouts({ script: 600_000 });
  });
  afterAll(async () => {
    await shell?.stop();
    shell?.home.remove();
  });

  it(`sends a ${FILE_MIB} MiB book through the page against a bare loop of the same calls`, async () => {
    const session = paired.openSession();
    await pairInShell(shell, session.code);
    await shell.session.execute(bundle);
    await measure(
      "webkitgtk",
      <T>(name: string, ...args: unknown[]) => callPage<T>(shell.session, GLOBAL, name, args),
      session,
    );
  });
});
