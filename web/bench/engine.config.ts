import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// The engine benchmarks in our binary (WebKitGTK), not part of the test command:
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- npx vitest run -c bench/engine.config.ts
export default defineConfig({
  resolve: { alias: { "@": resolve(import.meta.dirname, "../src") } },
  test: {
    environment: "node",
    include: ["bench/engine.bench.ts"],
    testTimeout: 600_000,
    hookTimeout: 120_000,
  },
});
