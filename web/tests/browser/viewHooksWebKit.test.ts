// The view's own search matcher, read-aloud segmenter and media-overlay player in our binary
// (WebKitGTK): the test page is bundled and run in the application's page. The media overlay
// plays a generated silent WAV (our view allows autoplay) and its highlights are followed in the
// section document.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AppHome, ShellApp } from "../support/shell";
import { bundleTestPage, callPage } from "../support/testBundle";
import { searchCases, visibilityCases, type PageCall } from "../support/viewHooksCases";
import { OVERLAY_ACTIVE, OVERLAY_IDS, OVERLAY_PLAYING, overlayBook } from "../support/viewHooksBooks";

let home: AppHome;
let app: ShellApp;

beforeAll(async () => {
  const bundle = await bundleTestPage("tests/support/viewHooksTestPage.ts", "ViewHooksTestPage");
  home = new AppHome();
  app = await ShellApp.launch(home);
  await app.session.setTimeouts({ script: 60_000 });
  await app.session.execute(bundle);
});

afterAll(async () => {
  await app?.stop();
  home?.remove();
});

const call: PageCall = (name, ...args) => callPage(app.session, "viewHooks", name, args, { serialise: true });

describe("the view's search in our binary", () => searchCases(call));
describe("read-aloud visibility in our binary", () => visibilityCases(call));

describe("media overlays in our binary", () => {
  it("highlights each spoken paragraph in turn over the audio and clears the last", async () => {
    await call("open", Buffer.from(await overlayBook()).toString("base64"), "book.epub");
    const { steps, finished, warnings } = await call<{
      steps: [string, boolean][];
      finished: boolean;
      warnings: string[];
    }>("playMediaOverlay", OVERLAY_ACTIVE, OVERLAY_PLAYING);
    expect(warnings).toEqual([]);
    expect(finished).toBe(true);
    expect(steps.filter(([id]) => id !== "document")).toEqual(
      OVERLAY_IDS.flatMap((id) => [
        [id, true],
        [id, false],
      ]),
    );
    const playing = steps.filter(([id]) => id === "document");
    expect(playing[0]).toEqual(["document", true]);
    expect(playing.at(-1)).toEqual(["document", false]);
  });
});
