// The PDF renderer's files that are served beside the bundle, from the application's own origin:
// the worker script, the character maps, the standard fonts and the image decoders' WebAssembly.
// The package carries the text- and annotation-layer rules only inside its viewer's style sheet,
// so the two layer style sheets are cut out of it here.
import { cpSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { createRequire } from "node:module";

const packageRoot = dirname(createRequire(import.meta.url).resolve("pdfjs-dist/package.json"));

/** Rules (and the at-rules holding them) whose selectors name the class, in their original order. */
export function extractRules(css: string, className: string): string {
  const out: string[] = [];
  const blocks = topLevelBlocks(css.replace(/\/\*[\s\S]*?\*\//g, ""));
  for (const { prelude, body } of blocks) {
    if (prelude.startsWith("@")) {
      if (!/^@(media|supports)\b/.test(prelude)) continue;
      const inner = extractRules(body, className);
      if (inner) out.push(`${prelude}{\n${inner}\n}`);
    } else if (prelude.includes(`.${className}`)) out.push(`${prelude}{${body}}`);
  }
  return out.join("\n");
}

function topLevelBlocks(css: string): { prelude: string; body: string }[] {
  const blocks: { prelude: string; body: string }[] = [];
  let depth = 0;
  let start = 0;
  let bodyStart = 0;
  let prelude = "";
  for (let i = 0; i < css.length; i++) {
    const c = css[i];
    if (c === "{") {
      if (depth === 0) {
        prelude = css.slice(start, i).trim();
        bodyStart = i + 1;
      }
      depth++;
    } else if (c === "}") {
      depth--;
      if (depth === 0) {
        blocks.push({ prelude, body: css.slice(bodyStart, i) });
        start = i + 1;
      }
    } else if (c === ";" && depth === 0) start = i + 1;
  }
  return blocks;
}

/** Writes the renderer's directory (vendor/pdfjs) into the given vendor folder. */
export function writePdfVendor(vendorDir: string): string {
  const target = resolve(vendorDir, "pdfjs");
  mkdirSync(target, { recursive: true });
  cpSync(join(packageRoot, "build/pdf.worker.min.mjs"), join(target, "pdf.worker.min.mjs"));
  for (const tree of ["cmaps", "standard_fonts", "wasm"])
    cpSync(join(packageRoot, tree), join(target, tree), { recursive: true });
  const viewerCss = readFileSync(join(packageRoot, "web/pdf_viewer.css"), "utf8");
  writeFileSync(join(target, "text_layer_builder.css"), extractRules(viewerCss, "textLayer"));
  writeFileSync(join(target, "annotation_layer_builder.css"), extractRules(viewerCss, "annotationLayer"));
  return target;
}
