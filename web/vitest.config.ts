import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

export default defineConfig({
  resolve: { alias: { "@": resolve(import.meta.dirname, "src") } },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "tests/unit/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    // Bounds a failure only: on a loaded machine a first lazy page can take many seconds.
    testTimeout: 60_000,
    restoreMocks: true,
    // expect.poll waits on a condition; the limit only bounds a failure (see tests/setup.ts).
    expect: { poll: { timeout: 10_000 } },
    passWithNoTests: true,
  },
});
