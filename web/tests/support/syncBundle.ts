// The sync engine's test page bundled from source as one script (IIFE) for a Chromium page.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { build } from "vite";

const webRoot = resolve(import.meta.dirname, "../..");

export async function buildSyncBundle(): Promise<string> {
  const outDir = mkdtempSync(join(tmpdir(), "sync-bundle-"));
  try {
    await build({
      configFile: false,
      root: webRoot,
      logLevel: "error",
      // The engine's module also holds a React hook; a library build leaves React's mode check in.
      define: { "process.env.NODE_ENV": JSON.stringify("production") },
      resolve: { alias: { "@": join(webRoot, "src") } },
      build: {
        outDir,
        emptyOutDir: true,
        target: "es2022",
        lib: {
          entry: join(webRoot, "tests/support/syncTestPage.ts"),
          formats: ["iife"],
          name: "SyncTestPage",
          fileName: () => "sync.js",
        },
      },
    });
    return readFileSync(join(outDir, "sync.js"), "utf8");
  } finally {
    rmSync(outDir, { recursive: true, force: true });
  }
}
