import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// The book search panel benchmark in our binary (WebKitGTK), not part of the test command:
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- npx vitest run -c bench/searchPanel.config.ts
export default defineConfig({
  resolve: { alias: { "@": resolve(import.meta.dirname, "../src") } },
  test: {
    environment: "node",
    include: ["bench/searchPanel.bench.ts"],
    testTimeout: 600_000,
    hookTimeout: 120_000,
  },
});
