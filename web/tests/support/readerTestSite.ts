// The reader test page (the whole application with a handle on its bus) built as a site beside
// the translation files and the PDF renderer's files, as the application's own build lays them out.
import { cpSync, existsSync } from "node:fs";
import { join, resolve } from "node:path";
import { buildTestSite } from "./testBundle";

const webRoot = resolve(import.meta.dirname, "../..");

/** Builds the site into a new temporary directory, which the caller removes. */
export async function buildReaderTestSite(): Promise<string> {
  const outDir = await buildTestSite("tests/support/readerTestPage.html");
  for (const tree of ["locales", "vendor"]) {
    const from = join(webRoot, tree);
    if (existsSync(from)) cpSync(from, join(outDir, tree), { recursive: true });
  }
  return outDir;
}
