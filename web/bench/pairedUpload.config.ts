import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// The paired upload benchmark in Chromium and in our binary, not part of the test command:
//   QV_BUILD_DIR=... QV_WEB_DIST=... xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- npx vitest run -c bench/pairedUpload.config.ts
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
