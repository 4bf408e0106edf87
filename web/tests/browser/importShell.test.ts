// Hostile cover items at import, in our own binary (WebKitGTK under WebKitWebDriver): the import
// test page is bundled and run in the application's page; a scripted HTML cover is not stored, an
// SVG cover with onload is stored as a PNG drawn from it, and nothing of either runs.
import { describe, expect, it } from "vitest";
import { AppHome, ShellApp } from "../support/shell";
import { bundleTestPage, callPage } from "../support/testBundle";

describe("import covers in our binary", () => {
  it("stores a scripted HTML cover as nothing and an SVG cover with onload as a PNG, running neither", async () => {
    const bundle = await bundleTestPage("tests/support/importTestPage.ts", "ImportTestPage", {
      "process.env.NODE_ENV": JSON.stringify("production"),
    });
    const fresh = new AppHome();
    let running: ShellApp | undefined;
    try {
      const app = await ShellApp.launch(fresh);
      running = app;
      await app.session.setTimeouts({ script: 120_000 });
      await app.session.execute(bundle);
      const answer = await callPage<{ covers: Record<string, unknown>; results: string[]; canary: unknown }>(
        app.session,
        "importTest",
        "coverSafety",
        [],
        { serialise: true },
      );
      expect(answer.results).toEqual(["succeeded", "succeeded"]);
      expect(answer.covers).toEqual({
        "Cover html": { stored: false, type: null, shown: null },
        "Cover svg": { stored: true, type: "image/png", shown: true },
      });
      expect(answer.canary).toBeNull();
    } finally {
      await running?.stop();
      fresh.remove();
    }
  });
});
