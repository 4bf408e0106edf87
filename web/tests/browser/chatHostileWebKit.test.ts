// Hostile answers in our binary: the same answers, cited passages and stored messages as in
// Chromium, shown by the assistant's answer page inside the application's own page (its scheme and
// content policy): nothing runs, nothing able to run or fetch survives, links keep only http(s),
// and the loopback beacon gets no request.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hostileAnswersRoad } from "../support/chatHostileCases";
import { AppHome, ShellApp } from "../support/shell";
import { bundleTestPage, callPage } from "../support/testBundle";

let home: AppHome;
let app: ShellApp;
let beacon: Server;
let beaconUrl = "";
const beaconHits: string[] = [];

beforeAll(async () => {
  beacon = createServer((request, response) => {
    beaconHits.push(request.url ?? "");
    response.end();
  });
  await new Promise<void>((resolve) => beacon.listen(0, "127.0.0.1", resolve));
  beaconUrl = `http://127.0.0.1:${(beacon.address() as AddressInfo).port}`;
  const bundle = await bundleTestPage("tests/support/chatAnswerPage.tsx", "ChatAnswerPage");
  home = new AppHome();
  app = await ShellApp.launch(home);
  await app.session.setTimeouts({ script: 60_000 });
  await app.session.execute(bundle);
});
afterAll(async () => {
  await app?.stop();
  home?.remove();
  await new Promise((resolve) => beacon?.close(resolve));
});

describe("hostile answers in our binary", () => {
  it("runs nothing and loads nothing: in a chunk, split over chunks, in a passage, in a stored message", async () => {
    await hostileAnswersRoad(
      (name, ...args) => callPage(app.session, "chatAnswerPage", name, args, { serialise: true }),
      beaconUrl,
    );
    expect(beaconHits).toEqual([]);
  });
});
