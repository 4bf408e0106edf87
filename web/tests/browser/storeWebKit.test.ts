// The browser-side store in our own binary (WebKitGTK) under WebKitWebDriver: the store's test page
// is bundled from source and run in the application's page, so the databases are the
// application's own, in the shell's data directory.
import { existsSync, mkdirSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { poll } from "../support/processes";
import { AppHome, ShellApp, appIdentifier } from "../support/shell";
import { buildStoreBundle } from "../support/storeBundle";

const webRoot = resolve(import.meta.dirname, "../..");
const PROFILE = "u-store-1";

interface Dump {
  counts: Record<string, number>;
  digest: string;
  length: number;
}

let bundle: string;
let home: AppHome;
let app: ShellApp | undefined;

async function launch(): Promise<ShellApp> {
  const running = await ShellApp.launch(home);
  app = running;
  await poll(() => running.session.execute<boolean>('return !!document.querySelector(".desktop-close")'), {
    what: "the window controls",
  });
  await running.session.setTimeouts({ script: 300_000 });
  await running.session.execute(bundle);
  return running;
}

// The window's own exit road, so that the web processes end as they do for a user.
async function close(running: ShellApp): Promise<void> {
  await running.session.execute('document.querySelector(".desktop-close").click();');
  await running.waitForExit();
  await running.stop();
  app = undefined;
}

async function call<T>(running: ShellApp, name: string, ...args: unknown[]): Promise<T> {
  const answer = await running.session.executeAsync<{ value?: T; error?: string }>(
    `Promise.resolve().then(() => window.storeTest[arguments[0]](...arguments[1])).then(
      (value) => done({ value }),
      (error) => done({ error: String(error && error.stack ? error.stack : error) }),
    );`,
    name,
    args,
  );
  if (answer?.error !== undefined) throw new Error(answer.error);
  return answer?.value as T;
}

function sizeOf(dir: string): number {
  if (!existsSync(dir)) return 0;
  let total = 0;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    total += entry.isDirectory() ? sizeOf(path) : statSync(path).size;
  }
  return total;
}

beforeAll(async () => {
  bundle = await buildStoreBundle();
  home = new AppHome();
});

afterAll(async () => {
  await app?.stop();
  home?.remove();
});

describe("the store in our binary", () => {
  const webviewData = () => join(home.data, appIdentifier, "webview");

  it("keeps a profile database with records, tasks and a 50 MB Blob identical across a restart", async () => {
    const first = await launch();
    const written = await call<Dump>(first, "write", PROFILE, 50);
    expect(written.counts).toMatchObject({ books: 3, tasks: 7, files: 2, positions: 1, marks: 1, groups: 1 });
    await close(first);
    expect(sizeOf(webviewData())).toBeGreaterThan(50 * 1024 * 1024);

    const second = await launch();
    expect(await call<Dump>(second, "dump", PROFILE)).toEqual(written);
  });

  it("deletes the database for a logout and refuses transactions from the mark on", async () => {
    const running = app ?? (await launch());
    const cleared = await call<{ during: string; after: string; expected: string; listed: boolean }>(
      running,
      "clearForLogout",
      PROFILE,
    );
    expect(cleared).toEqual({
      during: "Session data is being cleared.",
      after: "Session data is being cleared.",
      expected: "Session data is being cleared.",
      listed: false,
    });
  });

  it("grows one file store toward 400 MB and records where the origin quota stops it", async () => {
    const running = app ?? (await launch());
    const probe = await call<{
      writtenMB: number;
      error: string | null;
      seconds: number;
      lastSize: number;
      estimate: { usage?: number; quota?: number } | null;
    }>(running, "growthProbe", "quota-probe", 400, 50);
    const results = join(webRoot, "test-results");
    mkdirSync(results, { recursive: true });
    writeFileSync(
      join(results, "store-quota.json"),
      JSON.stringify({ ...probe, onDiskBytes: sizeOf(webviewData()) }, null, 2),
    );
    // Books may be 200 MiB; the store must hold at least that.
    expect(probe.writtenMB).toBeGreaterThanOrEqual(200);
    expect(probe.lastSize).toBe(50 * 1024 * 1024);
    await call(running, "deleteDatabase", "quota-probe");
  });
});
