// Recording a reference voice in Chromium with its fake microphone (a tone, no permission prompt):
// the recorder takes the first supported format, the recorded pieces join into one WebM file
// that decodes to about the time recorded, and stopping releases the microphone.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium } from "../support/chromium";
import { poll } from "../support/processes";
import { bundleTestPage } from "../support/testBundle";

let server: Server;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  const bundle = await bundleTestPage("tests/support/recorderTestPage.ts", "RecorderTestPage");
  server = createServer((request, response) => {
    if (request.url === "/recorder.js") {
      response.writeHead(200, { "content-type": "text/javascript" });
      response.end(bundle);
      return;
    }
    response.writeHead(200, { "content-type": "text/html" });
    response.end("<!doctype html><title>recorder</title>");
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  browser = await launchChromium(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"]);
  page = await (await browser.newContext()).newPage();
  await page.goto(`${origin}/index.html`);
  await page.addScriptTag({ url: `${origin}/recorder.js` });
});

afterAll(async () => {
  await browser?.close();
  await new Promise<void>((resolve) => (server ? server.close(() => resolve()) : resolve()));
});

const call = <T>(name: string) =>
  page.evaluate(
    (n) => (window as unknown as { recorderTest: Record<string, () => unknown> }).recorderTest[n]!(),
    name,
  ) as Promise<T>;

describe("the voice recorder in Chromium", () => {
  it("records the microphone into one WebM file and releases it when stopped", async () => {
    expect(await call<string>("start")).toBe("recording");
    await poll(async () => ((await call<number>("elapsed")) >= 2 ? true : undefined), {
      what: "two seconds recorded",
      timeoutMs: 30_000,
    });
    const file = await call<{
      name: string;
      type: string;
      head: number[];
      seconds: number;
      tracks: string[];
    }>("stop");
    expect(file.name).toMatch(/^recording-\d+\.webm$/);
    expect(file.type).toBe("audio/webm");
    // The EBML magic that opens a WebM file.
    expect(file.head).toEqual([0x1a, 0x45, 0xdf, 0xa3]);
    expect(file.seconds).toBeGreaterThan(1);
    expect(file.tracks).toEqual(["ended"]);
  });
});
