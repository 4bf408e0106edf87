// antd's component styles in our binary come from the stylesheet the build writes
// (scripts/componentStyles.tsx): the page builds none of them for the library, its add menu or
// its text dialog, and the components keep each theme's colours and the application's corners.
// The expected values are what the page showed when antd built every style at run time.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { poll } from "../support/processes";
import { AppHome, ShellApp } from "../support/shell";

// The primary colour as each algorithm derives it from #6B79FB, the palette's container colour,
// the algorithm's raised surface (menus, dialogs) and the palette's text colour.
const THEMES = [
  {
    mode: "light",
    attribute: "default-light",
    primary: "rgb(107, 121, 251)",
    container: "rgb(255, 255, 255)",
    raised: "rgb(255, 255, 255)",
    text: "rgb(25, 25, 25)",
  },
  {
    mode: "dark",
    attribute: "default-dark",
    primary: "rgb(94, 106, 216)",
    container: "rgb(9, 9, 11)",
    raised: "rgb(31, 31, 31)",
    text: "rgb(255, 255, 255)",
  },
] as const;

const MENU = ".quorvel-dropdown:not(.quorvel-dropdown-hidden) .quorvel-dropdown-menu";
const DIALOG = ".quorvel-modal .quorvel-modal-container";

// The text of each style element the page made for a component: every antd style element but
// the theme's token and variable ones.
const PAGE_BUILT_STYLES = `return [...document.querySelectorAll("style[data-css-hash]:not([data-token-hash])")]
  .map((style) => style.textContent.slice(0, 80));`;

describe("antd's component styles in our binary", () => {
  let home: AppHome;
  let app: ShellApp;
  const script = <T>(body: string) => app.session.execute<T>(body);
  const computed = (selector: string, property: string) =>
    script<string | null>(
      `const element = document.querySelector(${JSON.stringify(selector)});
       return element && getComputedStyle(element).getPropertyValue(${JSON.stringify(property)});`,
    );
  const shown = (selector: string, visible = true) =>
    poll(
      async () =>
        (await script<boolean>(
          `const element = document.querySelector(${JSON.stringify(selector)});
           return !!element && element.getBoundingClientRect().height > 0;`,
        )) === visible,
      { what: `${selector} ${visible ? "shown" : "gone"}` },
    );
  const startIn = async (theme: (typeof THEMES)[number]) => {
    await shown(".desktop-frame-library .library-add-button");
    // The page reads the mode from its local cache as it starts. Every case starts on a page of its
    // own, also a retry after a case that opened the menu.
    await app.session.execute(
      `const cache = JSON.parse(localStorage.getItem("defaultLocalCache") || "{}");
       localStorage.setItem("defaultLocalCache", JSON.stringify({ ...cache, themeMode: arguments[0] }));
       window.replacedPage = true;
       location.reload();`,
      theme.mode,
    );
    await poll(
      () =>
        script<boolean>(
          `return !window.replacedPage
             && document.documentElement.getAttribute("data-theme") === ${JSON.stringify(theme.attribute)}
             && !!document.querySelector(".desktop-frame-library .library-add-button");`,
        ),
      { what: `the library in ${theme.mode}` },
    );
  };

  beforeAll(async () => {
    home = new AppHome();
    app = await ShellApp.launch(home);
  });
  afterAll(async () => {
    await app?.stop();
    home?.remove();
  });

  for (const theme of THEMES)
    it(`draws the library, its add menu and its text dialog from the stylesheet in ${theme.mode}`, async () => {
      await startIn(theme);
      const sheets = await script<{ path: string; rules: number }[]>(
        `return [...document.styleSheets].filter((sheet) => sheet.href)
           .map((sheet) => ({ path: new URL(sheet.href).pathname, rules: sheet.cssRules.length }));`,
      );
      expect(sheets[0]?.path).toMatch(/^\/assets\/components-[0-9a-f]+\.css$/);
      expect(sheets[0]?.rules).toBeGreaterThan(1000);
      expect(await script<string[]>(PAGE_BUILT_STYLES)).toEqual([]);

      expect(await computed(".library-add-button", "background-color")).toBe(theme.primary);
      const search = ".library-page .quorvel-input-affix-wrapper";
      expect(await computed(search, "border-top-left-radius")).toBe("6px");
      expect(await computed(search, "background-color")).toBe(theme.container);
      expect(await computed(search, "color")).toBe(theme.text);

      await app.session.click(await app.session.find(".library-add-button"));
      await shown(MENU);
      expect(await computed(MENU, "background-color")).toBe(theme.raised);
      expect(await computed(MENU, "border-top-left-radius")).toBe("12px");

      // The menu's second entry opens the dialog that writes a text into the library. The menu
      // zooms in: its entry takes a click once it has come to rest (later on a loaded machine).
      await poll(
        async () => {
          await app.session.click(await app.session.find(`${MENU} .quorvel-dropdown-menu-item:nth-child(2)`));
          return true;
        },
        { what: "the menu's second entry clicked" },
      );
      await shown(DIALOG);
      expect(await computed(DIALOG, "background-color")).toBe(theme.raised);
      expect(await computed(DIALOG, "border-top-left-radius")).toBe("16px");
      expect(await computed(".quorvel-modal .quorvel-modal-title", "color")).toBe(theme.text);
      expect(await computed(".quorvel-modal textarea", "border-top-left-radius")).toBe("6px");
      expect(await computed(".quorvel-modal textarea", "background-color")).toBe(theme.container);
      // Opening them made no component style with text (the drop-down's menu registers an
      // empty one: the drop-down's own style draws it).
      expect((await script<string[]>(PAGE_BUILT_STYLES)).filter(Boolean)).toEqual([]);

      await app.session.pressKeys(["\uE00C"]);
      await shown(DIALOG, false);
    });
});
