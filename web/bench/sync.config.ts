import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// The sync benchmarks in Chromium, not part of the test command:
//   npx vitest run -c bench/sync.config.ts
export default defineConfig({
  resolve: { alias: { "@": resolve(import.meta.dirname, "../src") } },
  test: {
    environment: "node",
    include: ["bench/sync.bench.ts"],
    testTimeout: 900_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
