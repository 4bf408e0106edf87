// The PDF renderer's files that are served beside the bundle, from the application's own origin:
// the worker script, the character maps, the standard fonts and the image decoders' WebAssembly.
// The package carries the text- and annotation-layer rules only inside its viewer's style sheet,
// so the two layer style sheets are cut out of it here.
import { cpSync, existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { createRequire } from "node:module";
import { MAX_IMAGE_PIXELS } from "../src/engine/imageSize.ts";

const packageRoot = dirname(createRequire(import.meta.url).resolve("pdfjs-dist/package.json"));

/** The worker the documents start (PDF_WORKER_ENTRY of src/engine/pdf.ts): the renderer's own,
 * with its native inflating bounded. */
const PDF_WORKER_ENTRY = "pdf.worker.bounded.mjs";

/** Bytes a stream decompressed natively by the worker may take: the largest image it would draw. */
export const MAX_NATIVE_DECOMPRESSED_BYTES = MAX_IMAGE_PIXELS * 4;

// The worker inflates a whole compressed stream at once with the engine's DecompressionStream,
// a page's content stream too: one of a gigabyte would be held whole (twice, while its pieces are
// joined), where reading it piece by piece stops at the page's last drawing operation. Here the
// compressed bytes go in small slices, each slice's output taken before the next goes in, and a
// stream growing past the bound is refused: the worker then inflates it in its own code as it
// reads it. The renderer's worker reads the constructor only when it inflates.
const workerEntry = `import "./pdf.worker.min.mjs";
const Native = globalThis.DecompressionStream;
const SLICE = 16384;
if (Native)
  globalThis.DecompressionStream = class BoundedDecompressionStream {
    constructor(format) {
      const inner = new Native(format);
      const input = inner.writable.getWriter();
      let total = 0;
      this.readable = inner.readable.pipeThrough(
        new TransformStream({
          transform(chunk, controller) {
            total += chunk.byteLength;
            if (total > ${MAX_NATIVE_DECOMPRESSED_BYTES}) controller.error(new RangeError("Decompressed stream too large"));
            else controller.enqueue(chunk);
          },
        }),
      );
      this.writable = new WritableStream({
        async write(chunk) {
          const bytes = ArrayBuffer.isView(chunk)
            ? new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength)
            : new Uint8Array(chunk);
          for (let at = 0; at < bytes.length; at += SLICE) await input.write(bytes.subarray(at, at + SLICE));
        },
        close: () => input.close(),
        abort: (reason) => input.abort(reason),
      });
    }
  };
`;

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
  // Builds run side by side (the tests build the application with their own settings): a tree
  // already written for this package version stays as it is, and a new one is written aside and
  // moved in whole, so that no build reads a half-written tree.
  const stamp = join(target, ".package");
  const packageVersion = JSON.parse(readFileSync(join(packageRoot, "package.json"), "utf8"))
    .version as string;
  const version = `${packageVersion}\n${workerEntry}`;
  if (existsSync(stamp) && readFileSync(stamp, "utf8") === version) return target;
  const aside = `${target}.${process.pid}`;
  rmSync(aside, { recursive: true, force: true });
  mkdirSync(aside, { recursive: true });
  cpSync(join(packageRoot, "build/pdf.worker.min.mjs"), join(aside, "pdf.worker.min.mjs"));
  writeFileSync(join(aside, PDF_WORKER_ENTRY), workerEntry);
  for (const tree of ["cmaps", "standard_fonts", "wasm"])
    cpSync(join(packageRoot, tree), join(aside, tree), { recursive: true });
  const viewerCss = readFileSync(join(packageRoot, "web/pdf_viewer.css"), "utf8");
  writeFileSync(join(aside, "text_layer_builder.css"), extractRules(viewerCss, "textLayer"));
  writeFileSync(join(aside, "annotation_layer_builder.css"), extractRules(viewerCss, "annotationLayer"));
  writeFileSync(join(aside, ".package"), version);
  if (existsSync(stamp) && readFileSync(stamp, "utf8") === version) {
    rmSync(aside, { recursive: true, force: true });
    return target;
  }
  rmSync(target, { recursive: true, force: true });
  try {
    renameSync(aside, target);
  } catch (error) {
    // Another build moved its own copy of the same files in first.
    rmSync(aside, { recursive: true, force: true });
    if (!existsSync(stamp)) throw error;
  }
  return target;
}
