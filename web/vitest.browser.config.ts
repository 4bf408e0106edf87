import { availableParallelism } from "node:os";
import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// Files run side by side, each under a display and a session bus of its own
// (tests/support/ownDisplay.ts): half the cores, two to four at once, or QV_BROWSER_WORKERS.
const workers =
  Number(process.env.QV_BROWSER_WORKERS) || Math.max(2, Math.min(4, Math.floor(availableParallelism() / 2)));

// Browser tests drive Debian's Chromium (playwright-core) and our own binary (WebKitWebDriver).
// They run in Node; each file starts and stops its own servers and browsers.
export default defineConfig({
  resolve: { alias: { "@": resolve(import.meta.dirname, "src") } },
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    testTimeout: 120_000,
    hookTimeout: 120_000,
    setupFiles: ["tests/support/ownDisplay.ts"],
    maxWorkers: workers,
    // A road that fails runs once more, so that one slow moment of a loaded machine does not fail
    // the suite; the report marks each test that needed it, and a fault fails both runs.
    retry: 1,
    passWithNoTests: true,
  },
});
