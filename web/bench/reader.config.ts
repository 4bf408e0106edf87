import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// The reader page benchmarks, not part of the test command:
//   QV_BUILD_DIR=... QV_WEB_DIST=... xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- npx vitest run -c bench/reader.config.ts
export default defineConfig({
  resolve: { alias: { "@": resolve(import.meta.dirname, "../src") } },
  test: {
    environment: "node",
    include: ["bench/reader.bench.ts"],
    testTimeout: 600_000,
    hookTimeout: 180_000,
    fileParallelism: false,
  },
});
