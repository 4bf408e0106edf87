// The contents tree in Chromium: the JavaScript heap after a forced collection, once the 5,000
// nested entries are shown and after each of three scripted scrolls through them; the growth
// from the first pass to the last stays small (rows that scroll out leave nothing behind).
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium } from "../tests/support/chromium";
import { productionBundle } from "./contentsBundle";

const PASSES = 3;
const MB = 1024 * 1024;

describe("contents tree heap in Chromium", () => {
  let browser: Browser;
  let bundle: string;
  beforeAll(async () => {
    bundle = await productionBundle();
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
  });

  it("keeps the heap flat over passes through 5,000 nested entries", async () => {
    const page = await browser.newPage({ viewport: { width: 800, height: 800 } });
    await page.setContent("<!doctype html><html><body></body></html>");
    await page.addScriptTag({ content: bundle });
    const cdp = await page.context().newCDPSession(page);
    const heap = async () => {
      await cdp.send("HeapProfiler.collectGarbage");
      return ((await cdp.send("Runtime.getHeapUsage")) as { usedSize: number }).usedSize;
    };
    const call = (name: string, ...args: unknown[]) =>
      page.evaluate(
        ([fn, rest]) =>
          (window as unknown as Record<string, Record<string, (...a: unknown[]) => unknown>>).contentsBench![
            fn
          ]!(...rest),
        [name, args] as const,
      );
    await call("mount");
    const sizes = [await heap()];
    for (let pass = 0; pass < PASSES; pass += 1) {
      await call("scrollTree", 400, 470);
      sizes.push(await heap());
    }
    await call("unmount");
    const growth = sizes[sizes.length - 1]! - sizes[1]!;
    console.log(
      `[bench] Chromium, contents of 5000 nested entries: heap after collection ${sizes.map((s) => (s / MB).toFixed(1)).join(" → ")} MB (growth from the first pass to the last ${(growth / MB).toFixed(2)} MB)`,
    );
    expect(growth).toBeLessThan(2 * MB);
  });
});
