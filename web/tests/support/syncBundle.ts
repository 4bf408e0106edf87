// The sync engine's test page bundled from source as one script (IIFE) for a Chromium page.
import { bundleTestPage } from "./testBundle";

// The engine's module also holds a React hook; a library build leaves React's mode check in.
export const buildSyncBundle = (): Promise<string> =>
  bundleTestPage("tests/support/syncTestPage.ts", "SyncTestPage", {
    "process.env.NODE_ENV": JSON.stringify("production"),
  });
