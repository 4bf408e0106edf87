// A test page served by our binary's own scheme: the page is built from source into a folder of
// its own, compiled into a resource bundle and handed to the page launcher (tests/page_launcher),
// which registers it beside the embedded web build. The application's scheme then serves it at
// quorvel-app://localhost/<folder>/ with the application's content policy, as it serves the
// application's own page; the test navigates the window there and drives it with WebDriver.
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative, resolve } from "node:path";
import { build } from "vite";
import { poll } from "./processes";
import { AppHome, buildDir, descendantsNamed } from "./shell";
import { WebDriver, type Session } from "./webdriver";

export const pageLauncherBinary = join(buildDir, "tests/page_launcher/qv_page_launcher");
export const APP_ORIGIN = "quorvel-app://localhost";
const RESOURCE_PREFIX = "/com/velthane/reader/web";
const webRoot = resolve(import.meta.dirname, "../..");

function filesBelow(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? filesBelow(path) : [path];
  });
}

export interface PageBundle {
  /** The compiled resource bundle. */
  file: string;
  /** The page's address under the application's scheme. */
  url: string;
  remove(): void;
}

// `htmlEntry` (relative to the web root) is built with its scripts and styles under `folder`.
export async function buildPageBundle(htmlEntry: string, folder: string): Promise<PageBundle> {
  const root = mkdtempSync(join(tmpdir(), "test-page-"));
  const site = join(root, "site");
  await build({
    configFile: false,
    root: webRoot,
    base: `/${folder}/`,
    logLevel: "error",
    resolve: { alias: { "@": join(webRoot, "src") } },
    build: {
      outDir: site,
      emptyOutDir: true,
      target: "es2022",
      rollupOptions: { input: join(webRoot, htmlEntry) },
    },
  });
  copyFileSync(join(site, htmlEntry), join(site, "index.html"));
  const files = filesBelow(site).map((path) => relative(site, path));
  const xml = join(root, "page.gresource.xml");
  writeFileSync(
    xml,
    [
      `<?xml version="1.0" encoding="UTF-8"?>`,
      `<gresources><gresource prefix="${RESOURCE_PREFIX}/${folder}">`,
      ...files.map((file) => `<file>${file}</file>`),
      `</gresource></gresources>`,
      "",
    ].join("\n"),
  );
  const file = join(root, "page.gresource");
  execFileSync("glib-compile-resources", [`--sourcedir=${site}`, `--target=${file}`, xml]);
  return {
    file,
    url: `${APP_ORIGIN}/${folder}/index.html`,
    remove: () => rmSync(root, { recursive: true, force: true }),
  };
}

export interface PageShell {
  home: AppHome;
  driver: WebDriver;
  session: Session;
  pid: number;
  stop(): Promise<void>;
}

// Starts the launcher with `bundle` in `home`, navigates its window to the bundle's page and waits
// for the page to mark itself ready (`data-ready` on its root element).
export async function launchPageShell(bundle: PageBundle, home: AppHome): Promise<PageShell> {
  if (!existsSync(pageLauncherBinary))
    throw new Error(`${pageLauncherBinary} is missing: build the native tree (QV_BUILD_DIR)`);
  const driver = await WebDriver.start({ ...home.env(), QV_TEST_PAGE_RESOURCES: bundle.file });
  const stop = () => driver.stop();
  try {
    const session = await driver.session(pageLauncherBinary, ["--automation"]);
    const pid = await poll(() => descendantsNamed(driver.process.pid, "/qv_page_launcher")[0], {
      what: "the launcher's process",
      timeoutMs: 10_000,
    });
    await poll(async () => (await session.execute<string>("return document.readyState")) === "complete", {
      what: "the application's page to load",
    });
    await session.execute("location.assign(arguments[0])", bundle.url);
    await poll(
      async () =>
        (await session
          .execute<boolean>(
            "return location.href === arguments[0] && document.documentElement.dataset.ready === 'true'",
            bundle.url,
          )
          .catch(() => false)) === true,
      { what: `the test page ${bundle.url}`, timeoutMs: 20_000 },
    );
    return {
      home,
      driver,
      session,
      pid,
      stop: async () => {
        try {
          await session.close();
        } finally {
          await stop();
        }
      },
    };
  } catch (error) {
    await stop();
    throw error;
  }
}
