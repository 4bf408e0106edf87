// The store's test page bundled from source as one script (IIFE), for injection into our
// binary's page or a Chromium page.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { build } from "vite";

const webRoot = resolve(import.meta.dirname, "../..");

export async function buildStoreBundle(): Promise<string> {
  const outDir = mkdtempSync(join(tmpdir(), "store-bundle-"));
  try {
    await build({
      configFile: false,
      root: webRoot,
      logLevel: "error",
      resolve: { alias: { "@": join(webRoot, "src") } },
      build: {
        outDir,
        emptyOutDir: true,
        target: "es2022",
        lib: {
          entry: join(webRoot, "tests/support/storeTestPage.ts"),
          formats: ["iife"],
          name: "StoreTestPage",
          fileName: () => "store.js",
        },
      },
    });
    return readFileSync(join(outDir, "store.js"), "utf8");
  } finally {
    rmSync(outDir, { recursive: true, force: true });
  }
}
