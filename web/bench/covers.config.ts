import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// The shelf covers benchmark in our binary, not part of the test command:
//   QV_BUILD_DIR=... xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- npx vitest run -c bench/covers.config.ts
export default defineConfig({
  resolve: { alias: { "@": resolve(import.meta.dirname, "../src") } },
  test: {
    environment: "node",
    include: ["bench/covers.bench.ts"],
    testTimeout: 600_000,
    hookTimeout: 180_000,
    fileParallelism: false,
  },
});
