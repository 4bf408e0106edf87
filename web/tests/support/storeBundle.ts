// The store's test page bundled from source as one script (IIFE), for injection into our
// binary's page or a Chromium page.
import { bundleTestPage } from "./testBundle";

export const buildStoreBundle = (): Promise<string> =>
  bundleTestPage("tests/support/storeTestPage.ts", "StoreTestPage");
