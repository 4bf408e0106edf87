// What the page loads before its first route is shown: the entry and the library route's modules
// with everything they import statically. The reader engine, the book loader and the text book
// converter (with its encoding and language detection) are loaded only when a book is opened or
// imported, the feedback log archive (with its zip writer) when a ticket is sent; a static import
// of one of them anywhere on the way loads it at every start.
import { existsSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = resolve(import.meta.dirname, "../../../src");
const STARTS = ["frame/main.tsx", "app/library/layout.tsx", "app/library/page.tsx"];
// Static imports and re-exports with a value (not `import type`), and bare `import "x"`.
const STATIC_IMPORT = /(?:^|[;\n])\s*(?:import|export)\s+(?!type\b)(?:[^;'"]*?\sfrom\s+)?["']([^"']+)["']/g;

function resolveModule(specifier: string, from: string): string | null {
  let base: string;
  if (specifier.startsWith("@/")) base = join(SRC, specifier.slice(2));
  else if (specifier.startsWith(".")) base = resolve(dirname(from), specifier);
  else return null;
  for (const file of [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")])
    if (existsSync(file) && statSync(file).isFile()) return file;
  return null;
}

/** Every module reached from the starts through static imports, with the one that reached it. */
function staticGraph(): Map<string, string | null> {
  const reachedFrom = new Map<string, string | null>();
  const stack: [string, string | null][] = STARTS.map((start) => [join(SRC, start), null]);
  while (stack.length) {
    const [file, parent] = stack.pop()!;
    if (reachedFrom.has(file)) continue;
    reachedFrom.set(file, parent);
    for (const [, specifier] of readFileSync(file, "utf8").matchAll(STATIC_IMPORT)) {
      const target = resolveModule(specifier!, file);
      if (target && !reachedFrom.has(target)) stack.push([target, file]);
    }
  }
  return reachedFrom;
}

describe("modules loaded at start", () => {
  const graph = staticGraph();
  const chain = (file: string) => {
    const names: string[] = [];
    for (let at: string | null | undefined = file; at; at = graph.get(at)) names.push(relative(SRC, at));
    return names.join(" <- ");
  };

  it("reach the frame and the shelf", () => {
    expect(graph.has(join(SRC, "app/library/components/Tiles.tsx"))).toBe(true);
    expect(graph.has(join(SRC, "store/appService.ts"))).toBe(true);
  });

  it.each([
    "engine/index.ts",
    "engine/pdf.ts",
    "store/import/bookLoader.ts",
    "store/import/txtToEpub.ts",
    "services/feedback/logArchive.ts",
  ])("leave out %s", (module) => {
    const file = join(SRC, module);
    expect(graph.has(file) ? chain(file) : null).toBeNull();
  });
});
