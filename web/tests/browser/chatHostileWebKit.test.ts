// Hostile answers in our binary: the same answers, cited passages and stored messages as in
// Chromium, shown by the assistant's answer page inside the application's own page (its scheme and
// content policy): nothing runs, nothing able to run or fetch survives, links keep only http(s),
// and the loopback beacon gets no request.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hostileAnswersRoad, startBeacon } from "../support/chatHostileCases";
import { AppHome, ShellApp } from "../support/shell";
import { bundleTestPage, callPage } from "../support/testBundle";

let home: AppHome;
let app: ShellApp;
let beacon: Awaited<ReturnType<typeof startBeacon>>;

beforeAll(async () => {
  beacon = await startBeacon();
  const bundle = await bundleTestPage("tests/support/chatAnswerPage.tsx", "ChatAnswerPage");
  home = new AppHome();
  app = await ShellApp.launch(home);
  await app.session.setTimeouts({ script: 60_000 });
  await app.session.execute(bundle);
});
afterAll(async () => {
  await app?.stop();
  home?.remove();
  await beacon?.close();
});

describe("hostile answers in our binary", () => {
  it("runs nothing and loads nothing: in a chunk, split over chunks, in a passage, in a stored message", async () => {
    await hostileAnswersRoad(
      (name, ...args) => callPage(app.session, "chatAnswerPage", name, args, { serialise: true }),
      beacon.url,
    );
    expect(beacon.hits).toEqual([]);
  });
});
