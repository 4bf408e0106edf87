// MOBI 6, KF8, FB2 and comic books in our own binary (WebKitGTK) under WebKitWebDriver: the
// engine's test page is served by the application's own scheme under its content policy
// (tests/page_launcher); each hostile book reaches its first "relocate" with nothing of it run, and
// Kindle books compiled from an EPUB of ours show the EPUB's text on their first page.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { CANARY } from "../support/hostileEpub";
import { cbzFile, hostileFormatBooks } from "../support/formatFixtures";
import {
  compiledSampleBooks,
  KINDLE_SAMPLE_TEXTS,
  removeKindlegen,
  withoutBoundary,
  type CompiledBooks,
} from "../support/kindlegen";
import { buildPageBundle, launchPageShell, type PageBundle, type PageShell } from "../support/pageShell";
import { AppHome } from "../support/shell";
import { callPage } from "../support/testBundle";

let bundle: PageBundle;
let home: AppHome;
let app: PageShell;
let kindle: CompiledBooks;

beforeAll(async () => {
  kindle = await compiledSampleBooks();
  bundle = await buildPageBundle("tests/support/engineTestPage.html", "engine-test");
  home = new AppHome();
  app = await launchPageShell(bundle, home);
});

afterAll(async () => {
  await app?.stop();
  home?.remove();
  bundle?.remove();
  removeKindlegen();
});

const call = <T>(name: string, ...args: unknown[]): Promise<T> =>
  callPage<T>(app.session, "engineTest", name, args, { serialise: true });

interface State {
  location: { section: { current: number; total: number }; text: string; tocLabel: string | null };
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

  it("shows compiled Kindle books through KF8 (combined and KF8-only) and MOBI 6 with the EPUB's text", async () => {
    const flat = (text: string) => text.replace(/\s+/g, " ").trim();
    const epub = await open(kindle.epub, "book.epub");
    const chapter = flat(epub.location.text);
    for (const sample of KINDLE_SAMPLE_TEXTS) expect(chapter).toContain(sample);
    const cases = [
      ["book.mobi", kindle.combined, 4, "Chapter 1"],
      ["book.azw3", kindle.azw3, 4, "Chapter 1"],
      ["book.mobi", withoutBoundary(kindle.combined), 5, null],
    ] as const;
    for (const [name, bytes, sections, tocLabel] of cases) {
      const state = await open(bytes, name);
      const page = flat(state.location.text);
      expect({ sections: state.location.section.total, tocLabel: state.location.tocLabel }).toEqual({
        sections,
        tocLabel,
      });
      for (const sample of KINDLE_SAMPLE_TEXTS) expect(page).toContain(sample);
      expect(page.slice(0, 300)).toBe(chapter.slice(0, 300));
    }
    const { warnings } = await call<{ warnings: string[] }>("getRecorded");
    expect(warnings.filter((w) => w.includes("falling back to MOBI"))).toEqual([]);
  });
});
