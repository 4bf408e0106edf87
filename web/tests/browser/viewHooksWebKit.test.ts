// The view's own search matcher, read-aloud segmenter and media-overlay player in our binary
// (WebKitGTK): the test page is served by the application's own scheme under its content policy
// (tests/page_launcher). The media overlay plays a generated silent WAV (our view allows
// autoplay) and its highlights are followed in the section document.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildPageBundle, launchPageShell, type PageBundle, type PageShell } from "../support/pageShell";
import { AppHome } from "../support/shell";
import { callPage } from "../support/testBundle";
import { overtakeCases, searchCases, visibilityCases, type PageCall } from "../support/viewHooksCases";
import { OVERLAY_ACTIVE, OVERLAY_IDS, OVERLAY_PLAYING, overlayBook } from "../support/viewHooksBooks";

let bundle: PageBundle;
let home: AppHome;
let app: PageShell;

beforeAll(async () => {
  bundle = await buildPageBundle("tests/support/viewHooksTestPage.html", "view-hooks-test");
  home = new AppHome();
  app = await launchPageShell(bundle, home);
  await app.session.setTimeouts({ script: 60_000 });
});

afterAll(async () => {
  await app?.stop();
  home?.remove();
  bundle?.remove();
});

const call: PageCall = (name, ...args) => callPage(app.session, "viewHooks", name, args, { serialise: true });

describe("the view's search in our binary", () => searchCases(call));
describe("read-aloud visibility in our binary", () => visibilityCases(call));
describe("moves overtaken in our binary", () => overtakeCases(call));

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
