import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// The read-aloud memory benchmark in our binary and in Chromium, not part of the test command:
//   QV_BUILD_DIR=... xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- npx vitest run -c bench/readAloudMemory.config.ts
export default defineConfig({
  resolve: { alias: { "@": resolve(import.meta.dirname, "../src") } },
  test: {
    environment: "node",
    include: ["bench/readAloudMemory.bench.ts"],
    testTimeout: 900_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
