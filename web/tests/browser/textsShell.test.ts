// The interface languages in our binary (WebKitGTK under WebKitWebDriver, temporary data folders):
// each of the nine chosen on the account page shows in the library's side bar, its add menu and
// the reader's settings panel; the choice outlives a restart; what traditional Chinese lacks comes
// from simplified Chinese, and what both lack from English.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildEpub, paragraphs } from "../support/epub";
import { poll } from "../support/processes";
import { AppHome, ShellApp, appBinary } from "../support/shell";

// The account page's choices, by the label each shows; traditional Chinese last, for the restart.
const CHOICES: [string, string][] = [
  ["en", "English"],
  ["ja", "日本語"],
  ["ko", "한국어"],
  ["ru", "Русский"],
  ["fr", "Français"],
  ["es", "Español"],
  ["hi", "हिन्दी"],
  ["zh-CN", "中文（简体）"],
  ["zh-TW", "中文（繁体）"],
];

const localesDir = resolve(import.meta.dirname, "../../locales");
const texts = Object.fromEntries(
  CHOICES.map(([language]) => [
    language,
    JSON.parse(readFileSync(join(localesDir, `${language}.json`), "utf8")) as Record<string, string>,
  ]),
);
const chain = (language: string) => [language, ...(language === "zh-TW" ? ["zh-CN"] : []), "en"];
const text = (language: string, key: string) => {
  for (const code of chain(language)) if (texts[code]?.[key] !== undefined) return texts[code][key];
  throw new Error(`no text for ${key}`);
};

describe.skipIf(!existsSync(appBinary))("the interface languages in our binary", () => {
  const home = new AppHome();
  let app: ShellApp | undefined;
  let readerPath = "";

  beforeAll(() => {
    // The fallback the restart checks: one key from simplified Chinese, one from English.
    expect(texts["zh-TW"]).not.toHaveProperty("reader_theme_gray");
    expect(texts["zh-CN"]?.reader_theme_gray).not.toBe(texts.en?.reader_theme_gray);
    expect(texts["zh-TW"]).not.toHaveProperty("reader_theme_nord");
    expect(texts["zh-CN"]).not.toHaveProperty("reader_theme_nord");
  });
  afterAll(async () => {
    await app?.stop();
    home.remove();
  });

  const run = <T>(body: string, ...args: unknown[]) => app!.session.execute<T>(body, ...args);
  const go = (path: string) =>
    run(
      'history.pushState(null, "", arguments[0]); window.dispatchEvent(new Event("quorvel:navigation"))',
      path,
    );
  // The shown texts of the elements `selector` matches (closed menus stay in the document, hidden).
  const shown = (selector: string) =>
    run<string[]>(
      `return [...document.querySelectorAll(arguments[0])]
         .filter((node) => node.checkVisibility({ visibilityProperty: true, opacityProperty: true }))
         .map((node) => node.textContent.trim())`,
      selector,
    );
  const showsAll = async (what: string, selector: string, expected: string[]) => {
    const found = await poll(
      async () => {
        const now = await shown(selector);
        return expected.every((wanted) => now.includes(wanted)) ? now : undefined;
      },
      { what: `${what} showing ${expected.join(", ")}`, timeoutMs: 30_000 },
    ).catch(async (error: unknown) => {
      throw new Error(`${String(error)}; shown: ${JSON.stringify(await shown(selector))}`);
    });
    expect(found).toEqual(expect.arrayContaining(expected));
  };
  const sideBar = (language: string) =>
    showsAll(
      `the side bar in ${language}`,
      ".library-sidebar .sidebar-item span",
      ["nav_my_library", "reader_note_list", "voice_my_voices"].map((key) => text(language, key)),
    );

  async function choose(language: string, label: string): Promise<void> {
    await go("/library/profiles");
    await poll(
      async () => {
        await run(
          `document.querySelector(".profile-page [role=combobox]")
             ?.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true }))`,
        );
        return run<boolean>(
          `const option = [...document.querySelectorAll(".quorvel-select-item-option")].find(
             (node) => node.textContent.trim() === arguments[0] && node.checkVisibility(),
           );
           option?.click();
           return Boolean(option);`,
          label,
        );
      },
      { what: `the choice ${label}`, timeoutMs: 30_000 },
    );
    await showsAll(`the account page in ${language}`, ".profile-page h3", [text(language, "nav_settings")]);
  }

  async function addMenu(language: string): Promise<void> {
    await go("/library");
    await sideBar(language);
    const item = ".quorvel-dropdown:not(.quorvel-dropdown-hidden) .quorvel-dropdown-menu-item";
    await poll(
      async () => {
        await run('document.querySelector(".library-add-button")?.click()');
        return (await shown(item)).length > 0;
      },
      { what: "the add menu", timeoutMs: 30_000 },
    );
    await showsAll(
      `the add menu in ${language}`,
      item,
      ["library_import_title", "library_input_text"].map((key) => text(language, key)),
    );
    await run('document.querySelector(".library-add-button").click()');
  }

  // Opens the reader's settings panel (its header shows while hovered) and gives the themes' names.
  async function settingsPanel(language: string): Promise<string[]> {
    await go(readerPath);
    const button = `button[aria-label="${text(language, "reader_font_and_layout")}"]`;
    await poll(
      async () => {
        await run(
          `document.querySelector(".reader-header")?.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
           document.querySelector(arguments[0])?.click();`,
          button,
        );
        return run<boolean>('return Boolean(document.querySelector("[data-testid=reader-settings]"))');
      },
      { what: `the settings panel through ${button}`, timeoutMs: 60_000 },
    );
    await showsAll(
      `the settings panel in ${language}`,
      "[data-testid=reader-settings] h4",
      ["reader_reading_mode", "reader_theme_setting"].map((key) => text(language, key)),
    );
    const themes = await run<string[]>(
      'return [...document.querySelectorAll("[data-testid=reader-settings] .reader-settings-colours [aria-label]")].map((node) => node.getAttribute("aria-label"))',
    );
    await run("document.querySelector(arguments[0])?.click()", button);
    return themes;
  }

  it("shows each chosen language, keeps the choice across a restart and falls back along its chain", async () => {
    const book = join(home.root, "Languages.epub");
    writeFileSync(
      book,
      await buildEpub({ title: "Languages", chapters: [{ id: "c1", title: "One", body: paragraphs(2) }] }),
    );
    app = await ShellApp.launch(home, [book]);
    await app.session.setTimeouts({ script: 60_000 });
    readerPath = await poll(
      async () => {
        const path = await run<string>("return location.pathname + location.search");
        return /^\/reader\?ids=/.test(path) ? path : undefined;
      },
      { what: "the reader with the launched book", timeoutMs: 60_000 },
    );

    for (const [language, label] of CHOICES) {
      await choose(language, label);
      await addMenu(language);
      const themes = await settingsPanel(language);
      expect(themes).toContain(text(language, "reader_theme_gray"));
    }

    // Closed by its window's button, so that the web processes write local storage out.
    await run('document.querySelector(".desktop-close").click()');
    await app.waitForExit();
    await app.stop();
    app = undefined;
    app = await ShellApp.launch(home);
    await app.session.setTimeouts({ script: 60_000 });
    await go("/library");
    await sideBar("zh-TW");
    expect(await run<string>('return localStorage.getItem("i18nextLng")')).toBe("zh-TW");
    const themes = await settingsPanel("zh-TW");
    expect(themes).toEqual(
      expect.arrayContaining([texts["zh-CN"]!.reader_theme_gray, texts.en!.reader_theme_nord]),
    );
  });
});
