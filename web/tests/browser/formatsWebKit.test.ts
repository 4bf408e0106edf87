// MOBI 6, KF8, FB2 and comic books in our own binary (WebKitGTK) under WebKitWebDriver: the
// engine's test page is bundled and run in the application's page; each hostile book reaches its
// first "relocate" with nothing of it run.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { CANARY } from "../support/hostileEpub";
import { cbzFile, hostileFormatBooks } from "../support/formatFixtures";
import { AppHome, ShellApp } from "../support/shell";

const webRoot = resolve(import.meta.dirname, "../..");

let outDir: string;
let home: AppHome;
let app: ShellApp;

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "formats-bundle-"));
  await build({
    configFile: false,
    root: webRoot,
    logLevel: "error",
    build: {
      outDir,
      emptyOutDir: true,
      target: "es2022",
      lib: {
        entry: join(webRoot, "tests/support/engineTestPage.ts"),
        formats: ["iife"],
        name: "EngineTestPage",
        fileName: () => "engine.js",
      },
    },
  });
  home = new AppHome();
  app = await ShellApp.launch(home);
  await app.session.execute(readFileSync(join(outDir, "engine.js"), "utf8"));
});

afterAll(async () => {
  await app?.stop();
  home?.remove();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

async function call<T>(name: string, ...args: unknown[]): Promise<T> {
  const answer = await app.session.executeAsync<{ value?: T; error?: string }>(
    `Promise.resolve().then(() => window.engineTest[arguments[0]](...arguments[1])).then(
      (value) => done({ value: JSON.parse(JSON.stringify(value ?? null)) }),
      (error) => done({ error: String(error && error.stack ? error.stack : error) }),
    );`,
    name,
    args,
  );
  if (answer?.error !== undefined) throw new Error(answer.error);
  return answer?.value as T;
}

interface State {
  location: { section: { current: number; total: number }; text: string };
}

const open = (bytes: Uint8Array, name: string) =>
  call<State>("open", Buffer.from(bytes).toString("base64"), name);

describe("format books in our binary", () => {
  it.each(hostileFormatBooks())(
    "opens a hostile %s book to its first relocate and runs nothing of it",
    async (_, name, make) => {
      const state = await open(await make(), name);
      expect(state.location.section.current).toBe(0);
      expect(state.location.text).toContain("Hostile book");
      const frame = await call<{ scripts: number; policy: string }>("frameInfo");
      expect(frame.scripts).toBe(0);
      expect(frame.policy).toContain("script-src 'none'");
      for (const id of ["handler", "js"]) await call("click", id).catch(() => undefined);
      await app.session.executeAsync(`requestAnimationFrame(() => requestAnimationFrame(() => done(null)))`);
      expect(await app.session.execute<unknown>(`return window[arguments[0]] ?? null`, CANARY)).toBeNull();
    },
  );

  it("opens a comic book to its first relocate", async () => {
    const state = await open(await cbzFile(["page2.png", "PAGE01.PNG"]), "book.cbz");
    expect(state.location.section).toMatchObject({ current: 0, total: 2 });
  });
});
