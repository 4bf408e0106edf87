// A benchmark page (the contents benchmark's by default) bundled as the application is: production React, and JSX compiled
// for it (the compiler takes its mode from NODE_ENV, which Vitest sets to "test").
import { bundleTestPage } from "../tests/support/testBundle";

export async function productionBundle(
  entry = "bench/contentsPage.ts",
  globalName = "ContentsBench",
): Promise<string> {
  const mode = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  try {
    return await bundleTestPage(entry, globalName, {
      "process.env.NODE_ENV": JSON.stringify("production"),
    });
  } finally {
    process.env.NODE_ENV = mode;
  }
}
