// Import in our own binary (WebKitGTK under WebKitWebDriver): the import test page is bundled and
// run in the application's page. A scripted HTML cover is not stored, an SVG cover with onload is
// stored as a PNG drawn from it, and nothing of either runs; a batch's PDFs share one renderer
// worker, which ends with the batch; compiled Kindle books import (KF8-only among them) and an
// encrypted one fails as such.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { compiledSampleBooks, markedEncrypted, removeKindlegen } from "../support/kindlegen";
import { AppHome, ShellApp } from "../support/shell";
import { bundleTestPage, callPage } from "../support/testBundle";

describe("import in our binary", () => {
  const fresh = new AppHome();
  let app: ShellApp | undefined;
  const call = <T>(name: string, ...args: unknown[]) =>
    callPage<T>(app!.session, "importTest", name, args, { serialise: true });

  beforeAll(async () => {
    const bundle = await bundleTestPage("tests/support/importTestPage.ts", "ImportTestPage", {
      "process.env.NODE_ENV": JSON.stringify("production"),
    });
    app = await ShellApp.launch(fresh);
    await app.session.setTimeouts({ script: 120_000 });
    await app.session.execute(bundle);
  });
  afterAll(async () => {
    await app?.stop();
    fresh.remove();
    removeKindlegen();
  });

  it("stores a scripted HTML cover as nothing and an SVG cover with onload as a PNG, running neither", async () => {
    const answer = await call<{ covers: Record<string, unknown>; results: string[]; canary: unknown }>(
      "coverSafety",
    );
    expect(answer.results).toEqual(["succeeded", "succeeded"]);
    expect(answer.covers).toEqual({
      "Cover html": { stored: false, type: null, shown: null },
      "Cover svg": { stored: true, type: "image/png", shown: true },
    });
    expect(answer.canary).toBeNull();
  });

  it("opens a batch's PDFs with one renderer worker and ends it with the batch", async () => {
    const answer = await call<Record<string, unknown>>("pdfBatchWorkers");
    expect(answer).toEqual({
      results: ["succeeded", "succeeded", "succeeded"],
      covers: ["Paper 0", "Paper 1", "Paper 2"],
      started: 1,
      ended: 1,
    });
  });

  it("imports compiled Kindle books, combined and KF8-only, and fails an encrypted one as protected", async () => {
    const { combined, azw3 } = await compiledSampleBooks();
    const files = [
      ["sample.mobi", combined],
      ["sample.azw3", azw3],
      ["locked.azw3", markedEncrypted(azw3)],
    ].map(([name, bytes]) => ({ name, base64: Buffer.from(bytes as Uint8Array).toString("base64") }));
    expect(await call("importGiven", files)).toEqual({
      results: ["succeeded", "succeeded", "failed"],
      books: [
        ["MOBI", "Kindle “Sample”"],
        ["AZW3", "Kindle “Sample”"],
      ],
      reasons: [["locked.azw3", "protected"]],
    });
  });
});
