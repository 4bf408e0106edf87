import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// The paired upload benchmark in Chromium, not part of the test command:
//   QV_WEB_DIST=... npx vitest run -c bench/pairedUpload.config.ts
export default defineConfig({
  resolve: { alias: { "@": resolve(import.meta.dirname, "../src") } },
  test: {
    environment: "node",
    include: ["bench/pairedUpload.bench.ts"],
    testTimeout: 900_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
