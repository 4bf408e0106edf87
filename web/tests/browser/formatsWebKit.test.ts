// MOBI 6, KF8, FB2 and comic books in our own binary (WebKitGTK) under WebKitWebDriver: the
// engine's test page is served by the application's own scheme under its content policy
// (tests/page_launcher); each hostile book reaches its first "relocate" with nothing of it run.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { CANARY } from "../support/hostileEpub";
import { cbzFile, hostileFormatBooks } from "../support/formatFixtures";
import { buildPageBundle, launchPageShell, type PageBundle, type PageShell } from "../support/pageShell";
import { AppHome } from "../support/shell";
import { callPage } from "../support/testBundle";

let bundle: PageBundle;
let home: AppHome;
let app: PageShell;

beforeAll(async () => {
  bundle = await buildPageBundle("tests/support/engineTestPage.html", "engine-test");
  home = new AppHome();
  app = await launchPageShell(bundle, home);
});

afterAll(async () => {
  await app?.stop();
  home?.remove();
  bundle?.remove();
});

const call = <T>(name: string, ...args: unknown[]): Promise<T> =>
  callPage<T>(app.session, "engineTest", name, args, { serialise: true });

interface State {
  location: { section: { current: number; total: number }; text: string };
}

const open = (bytes: Uint8Array, name: string) =>
  call<State>("open", Buffer.from(bytes).toString("base64"), name);

describe("format books in our binary", () => {
  it.each(hostileFormatBooks())(
    "opens a hostile %s book to its first relocate and runs nothing of it",
    async (_, name, make) => {
      const state = await open(await make(), name);
      expect(state.location.section.current).toBe(0);
      expect(state.location.text).toContain("Hostile book");
      const frame = await call<{ scripts: number; policy: string }>("frameInfo");
      expect(frame.scripts).toBe(0);
      expect(frame.policy).toContain("script-src 'none'");
      for (const id of ["handler", "js"]) await call("click", id).catch(() => undefined);
      await app.session.executeAsync(`requestAnimationFrame(() => requestAnimationFrame(() => done(null)))`);
      expect(await app.session.execute<unknown>(`return window[arguments[0]] ?? null`, CANARY)).toBeNull();
    },
  );

  it("opens a comic book to its first relocate", async () => {
    const state = await open(await cbzFile(["page2.png", "PAGE01.PNG"]), "book.cbz");
    expect(state.location.section).toMatchObject({ current: 0, total: 2 });
  });
});
