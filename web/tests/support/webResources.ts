// The web application built with a test's own build settings (its archive key, its analytics
// receiver on a port picked at run time) and compiled into a resource bundle that the service
// launcher serves in place of its embedded build (QV_TEST_WEB_RESOURCES). The build runs the
// project's own Vite configuration in a temporary directory, which goes with `remove`.
import { execFile } from "node:child_process";
import { readdirSync, writeFileSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { promisify } from "node:util";
import { tempTree } from "./processes";

const run = promisify(execFile);
const webRoot = resolve(import.meta.dirname, "../..");
// The prefix under which the shell's scheme looks up its files.
const RESOURCE_PREFIX = "/com/velthane/reader/web";

export interface WebResources {
  /** The compiled bundle, for QV_TEST_WEB_RESOURCES. */
  file: string;
  remove(): void;
}

function filesUnder(root: string, dir = root): string[] {
  return readdirSync(dir, { withFileTypes: true })
    .flatMap((entry) =>
      entry.isDirectory() ? filesUnder(root, join(dir, entry.name)) : [relative(root, join(dir, entry.name))],
    )
    .sort();
}

const escapeXml = (text: string) =>
  text.replaceAll("&", "&amp;").replaceAll("<", "&lt;").replaceAll(">", "&gt;");

/** Builds the application with `settings` (VITE_QV_* build settings) into a resource bundle. */
export async function buildWebResources(settings: Record<string, string>): Promise<WebResources> {
  const tree = tempTree("qv-web-build-");
  try {
    const dist = join(tree.root, "dist");
    await run("npx", ["vite", "build", "--logLevel", "error", "--bypass-lock"], {
      cwd: webRoot,
      // The shipped build's mode: the test runner's NODE_ENV ("test") would bundle React's
      // development build, with its doubled effects, in place of the one users run.
      env: { ...process.env, NODE_ENV: "production", ...settings, QV_WEB_OUT: dist },
      maxBuffer: 16 * 1024 * 1024,
    });
    const xml = join(tree.root, "web.gresource.xml");
    writeFileSync(
      xml,
      [
        '<?xml version="1.0" encoding="UTF-8"?>',
        `<gresources><gresource prefix="${RESOURCE_PREFIX}">`,
        ...filesUnder(dist).map((file) => `<file>${escapeXml(file)}</file>`),
        "</gresource></gresources>",
        "",
      ].join("\n"),
    );
    const file = join(tree.root, "web.gresource");
    await run("glib-compile-resources", [`--sourcedir=${dist}`, `--target=${file}`, xml]);
    return { file, remove: () => tree.remove() };
  } catch (error) {
    tree.remove();
    throw error;
  }
}
