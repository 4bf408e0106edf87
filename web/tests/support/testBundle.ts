// A test or benchmark page bundled from source as one script (IIFE) for injection into our
// binary's page or a Chromium page, and a call into the functions such a page puts on window.
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { build } from "vite";
import type { Session } from "./webdriver";

const webRoot = resolve(import.meta.dirname, "../..");

// `entry` is relative to the web root; `globalName` is the IIFE's name. `define` replaces
// expressions at build time. Library builds leave `process.env.NODE_ENV` to the host, which a
// page does not have, so it is fixed here as the application's own build fixes it.
export async function bundleTestPage(
  entry: string,
  globalName: string,
  define?: Record<string, string>,
): Promise<string> {
  const outDir = mkdtempSync(join(tmpdir(), "test-bundle-"));
  try {
    await build({
      configFile: false,
      root: webRoot,
      logLevel: "error",
      define: { "process.env.NODE_ENV": JSON.stringify("production"), ...define },
      resolve: { alias: { "@": join(webRoot, "src") } },
      // Components rendered by a test page use the production JSX runtime of the bundled React.
      oxc: { jsx: { runtime: "automatic", development: false } },
      build: {
        outDir,
        emptyOutDir: true,
        target: "es2022",
        lib: {
          entry: join(webRoot, entry),
          formats: ["iife"],
          name: globalName,
          fileName: () => "bundle.js",
        },
      },
    });
    return readFileSync(join(outDir, "bundle.js"), "utf8");
  } finally {
    rmSync(outDir, { recursive: true, force: true });
  }
}

// Runs `window[globalName][name](...args)` in the session's page and returns its awaited value;
// a rejection throws. With `serialise`, a synchronous throw is caught too, the value is copied
// through JSON (undefined becomes null) and the error carries its stack.
export async function callPage<T>(
  session: Session,
  globalName: string,
  name: string,
  args: unknown[],
  { serialise = false }: { serialise?: boolean } = {},
): Promise<T> {
  const target = `window[${JSON.stringify(globalName)}][arguments[0]](...arguments[1])`;
  const script = serialise
    ? `Promise.resolve().then(() => ${target}).then(
      (value) => done({ value: JSON.parse(JSON.stringify(value ?? null)) }),
      (error) => done({ error: String(error && error.stack ? error.stack : error) }),
    );`
    : `${target}.then((value) => done({ value }), (error) => done({ error: String(error) }));`;
  const answer = await session.executeAsync<{ value?: T; error?: string }>(script, name, args);
  if (answer?.error !== undefined) throw new Error(answer.error);
  return answer?.value as T;
}

// A test page's HTML entry (relative to the web root) built as a site into a new temporary
// directory, the page also copied to its index.html; returns the directory, which the caller
// removes.
export async function buildTestSite(htmlEntry: string): Promise<string> {
  const outDir = mkdtempSync(join(tmpdir(), "test-site-"));
  await build({
    configFile: false,
    root: webRoot,
    logLevel: "error",
    resolve: { alias: { "@": join(webRoot, "src") } },
    build: {
      outDir,
      emptyOutDir: true,
      target: "es2022",
      rollupOptions: { input: join(webRoot, htmlEntry) },
    },
  });
  copyFileSync(join(outDir, htmlEntry), join(outDir, "index.html"));
  return outDir;
}
