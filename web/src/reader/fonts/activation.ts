// Activating a downloadable family in a set of documents: its file downloaded unless stored, its
// database faces written into each document, and each document's font loading asked for it. One
// activation per family runs at a time; asking again while it runs joins it.
import {
  databaseFaces,
  downloadSource,
  runFontStage,
  sourceIsCached,
  type FontDisplayState,
} from "./fontDatabase";
import { cssFamily, type FontSource } from "./fontList";

export const FACES_ELEMENT_PREFIX = "palvex-indexeddb-fonts-";
export const PARSE_TIMEOUT_MS = 15_000;

export interface ActivationOptions {
  /** The downloadable sources now known. */
  sources: FontSource[];
  nonce?: string;
  log?: (name: string, fields: Record<string, unknown>) => void;
  fetch?: typeof fetch;
  timeoutMs?: number;
}

/** Writes the faces into the document's style element for these families (made once, with the nonce). */
export function writeFaces(doc: Document, families: string[], css: string, nonce?: string): void {
  const id = FACES_ELEMENT_PREFIX + encodeURIComponent(families.join("\n"));
  let element = doc.getElementById(id);
  if (!element) {
    element = doc.createElement("style");
    element.id = id;
    if (nonce) element.setAttribute("nonce", nonce);
    (doc.head ?? doc.documentElement).append(element);
  }
  if (element.textContent !== css) element.textContent = css;
}

export async function loadIn(doc: Document, family: string, timeoutMs: number): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`Font load timed out: ${family}`)), timeoutMs);
  });
  try {
    const faces = await Promise.race([doc.fonts.load(`16px ${cssFamily(family)}`), timeout]);
    if (!faces.length) throw new Error(`Font face unavailable: ${family}`);
  } finally {
    clearTimeout(timer);
  }
}

const running = new Map<string, Promise<void>>();

export function activateFont(
  family: string,
  documents: Document[],
  onState: (state: FontDisplayState) => void,
  options: ActivationOptions,
): Promise<void> {
  const current = running.get(family);
  if (current) return current;
  const run = activate(family, documents, onState, options).finally(() => running.delete(family));
  running.set(family, run);
  return run;
}

async function activate(
  family: string,
  documents: Document[],
  onState: (state: FontDisplayState) => void,
  options: ActivationOptions,
): Promise<void> {
  const sources = options.sources.filter((source) => source.family === family);
  if (!sources.length) return;
  const log = options.log;
  let cached = false;
  try {
    for (const source of sources) if (await sourceIsCached(source)) cached = true;
    if (!cached) {
      const primary = sources.find((source) => source.primary) ?? sources[0]!;
      onState({ status: "downloading", progress: 0 });
      await downloadSource(primary, {
        fetch: options.fetch,
        log,
        onProgress: (progress) => onState({ status: "downloading", progress }),
      });
      cached = true;
    }
    onState({ status: "cached", progress: 100, activation: "loading" });
    await runFontStage(family, "mount", log, async () => {
      const css = await databaseFaces([family], options.sources);
      for (const doc of documents) writeFaces(doc, [family], css, options.nonce);
    });
    onState({ status: "cached", progress: 94, activation: "loading" });
    await runFontStage(family, "parse", log, async () => {
      for (const doc of documents) await loadIn(doc, family, options.timeoutMs ?? PARSE_TIMEOUT_MS);
    });
    onState({ status: "cached", progress: 100, activation: "ready" });
  } catch (error) {
    onState(
      cached ? { status: "cached", progress: 100, activation: "error" } : { status: "error", progress: 0 },
    );
    throw error;
  }
}
