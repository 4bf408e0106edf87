// The reader fonts at run time: the downloadable sources (the service's list over the built-ins at
// the service region's static origin), the display state of every family, the faces handed to the
// book style sheet, and the choice of a family in the settings panel.
import { create } from "zustand";
import { logger } from "@/log";
import { apiBase } from "@/services/config";
import { httpClient } from "@/services/httpClient";
import { serviceRegion } from "@/services/serviceRegion";
import { readStyleNonce } from "@/frame/styleNonce";
import { useReaderStyleStore } from "../settings/readerStyle";
import type { ViewSettings } from "../settings/types";
import { activateFont, writeFaces } from "./activation";
import {
  databaseFaces,
  displayStateOf,
  FontOperationError,
  readFontRecord,
  writeFontRecord,
  type FontDisplayState,
} from "./fontDatabase";
import { builtinSources, mergeFontSources, remoteEntries, type FontSource } from "./fontList";
import { loadWebFontFaces } from "./webFontFaces";

interface FontState {
  sources: FontSource[];
  states: Record<string, FontDisplayState>;
  setState: (family: string, state: FontDisplayState) => void;
}

export const useFontStore = create<FontState>()((set, get) => ({
  sources: [],
  states: {},
  setState: (family, state) => set({ states: { ...get().states, [family]: state } }),
}));

const log = (name: string, fields: Record<string, unknown>) =>
  (name === "font.stage.failed" ? logger.error : logger.info)(name, fields);

export const fontLog = log;

/** The families that have a downloadable source. */
export function downloadableFamilies(sources = useFontStore.getState().sources): string[] {
  return [...new Set(sources.map((source) => source.family))];
}

export function isDownloadable(family: string): boolean {
  return useFontStore.getState().sources.some((source) => source.family === family);
}

/** The family the settings choose by `defaultFont`. */
export function currentFontOf(settings: Partial<ViewSettings>): string {
  const choice = String(settings.defaultFont ?? "").toLowerCase();
  const family =
    choice === "monospace"
      ? settings.monospaceFont
      : choice === "sans-serif"
        ? settings.sansSerifFont
        : settings.serifFont;
  return String(family ?? "");
}

let facesCache: { key: string; css: Promise<string> } | null = null;

/** The database faces of every downloadable family, cached until the list or a record changes. */
export function allDatabaseFaces(): Promise<string> {
  const { sources } = useFontStore.getState();
  const key = JSON.stringify(sources.map((source) => source.url));
  if (facesCache?.key !== key) facesCache = { key, css: databaseFaces(downloadableFamilies(), sources) };
  return facesCache.css;
}

// The Latin families' faces from the web-font service, before the database faces.
let webFaces = "";

const handFaces = (databaseCss: string) =>
  useReaderStyleStore.getState().setFontFaces([webFaces, databaseCss].filter(Boolean).join("\n"));

/** Builds the faces again (a record changed) and hands them to the book style sheet. */
export async function refreshFaces(): Promise<string> {
  facesCache = null;
  const css = await allDatabaseFaces();
  handFaces(css);
  return css;
}

/** Hands the web-font service's faces to the book style sheet once they have come. */
async function takeWebFaces(): Promise<void> {
  const faces = await loadWebFontFaces();
  if (!faces || faces === webFaces) return;
  webFaces = faces;
  handFaces(await allDatabaseFaces().catch(() => ""));
}

let builtins: Promise<FontSource[]> | null = null;

function builtinList(): Promise<FontSource[]> {
  builtins ??= serviceRegion
    .getRegion()
    .then((region) => builtinSources(region.base))
    .catch((error: unknown) => {
      builtins = null;
      throw error;
    });
  return builtins;
}

/** The sources known before any list arrives: the built-ins. */
export async function ensureSources(): Promise<FontSource[]> {
  const known = useFontStore.getState().sources;
  if (known.length) return known;
  const list = await builtinList();
  if (!useFontStore.getState().sources.length) useFontStore.setState({ sources: list });
  return useFontStore.getState().sources;
}

/** Loads the service's list; a failure leaves the sources known before. */
export async function loadRemoteFonts(): Promise<FontSource[]> {
  await ensureSources().catch(() => undefined);
  try {
    const answer = await httpClient.get(`${apiBase}/configs/font`, { silent: true });
    const merged = mergeFontSources(remoteEntries(answer), await builtinList());
    useFontStore.setState({ sources: merged });
  } catch (error) {
    logger.warn("font.list.failed", { error: error instanceof Error ? error.message : String(error) });
  }
  // The stored files apply without the service as well; the web fonts follow when their host answers.
  void takeWebFaces();
  await refreshFaces().catch(() => undefined);
  return useFontStore.getState().sources;
}

/** The display state of every downloadable family, read from the database. */
export async function refreshStates(): Promise<void> {
  const { sources } = useFontStore.getState();
  const states: Record<string, FontDisplayState> = {};
  for (const family of downloadableFamilies(sources)) {
    const own = sources.filter((source) => source.family === family);
    const primary = own.find((source) => source.primary) ?? own[0]!;
    const shown = useFontStore.getState().states[family];
    if (shown?.status === "downloading" || shown?.activation === "loading") {
      states[family] = shown;
      continue;
    }
    const found = await Promise.all(
      own.map(async (source) =>
        displayStateOf(await readFontRecord(source.url).catch(() => undefined), source),
      ),
    );
    states[family] = found.find((state) => state.status === "cached") ?? found[own.indexOf(primary)]!;
  }
  useFontStore.setState({ states: { ...useFontStore.getState().states, ...states } });
}

const activeRuns = new Set<string>();

export function isActivating(family: string): boolean {
  return activeRuns.has(family);
}

/**
 * Activates a downloadable family in the documents, keeping its display state; the faces of the
 * book style sheet are built again once it is stored. Rejects with the stage's error.
 */
export async function activateFamily(family: string, documents: Document[]): Promise<void> {
  const sources = await ensureSources();
  activeRuns.add(family);
  try {
    await activateFont(family, documents, (state) => useFontStore.getState().setState(family, state), {
      sources,
      nonce: readStyleNonce(document),
      log,
    });
  } finally {
    activeRuns.delete(family);
  }
  await refreshFaces();
}

/** The text key and stage of a failed activation. */
export function failureOf(error: unknown): { key: string; stage: string } {
  const stage = error instanceof FontOperationError ? error.stage : "unknown";
  return { key: `reader_font_${stage}_failed`, stage };
}

/** Writes the database faces of every family into a document. */
export async function mountAllFaces(doc: Document): Promise<void> {
  const css = await allDatabaseFaces();
  writeFaces(doc, downloadableFamilies(), css, readStyleNonce(document));
}

export const LEGACY_FONT_CACHE = "palvex-fonts-v1";
let migration: Promise<void> | null = null;

/**
 * Once per page: files of the downloadable sources kept by the older cache storage and missing
 * from the database are copied into it as stored; then that cache goes. Failures are ignored.
 */
export function migrateLegacyFonts(): Promise<void> {
  migration ??= (async () => {
    if (typeof caches === "undefined" || !(await caches.has(LEGACY_FONT_CACHE))) return;
    const cache = await caches.open(LEGACY_FONT_CACHE);
    for (const source of useFontStore.getState().sources) {
      try {
        if ((await readFontRecord(source.url))?.blob) continue;
        const blob = await (await cache.match(source.url))?.blob();
        if (!blob?.size) continue;
        await writeFontRecord(source, { blob, status: "cached", progress: 100, size: blob.size });
      } catch {
        // One file that cannot be copied leaves the others.
      }
    }
    await caches.delete(LEGACY_FONT_CACHE);
    facesCache = null;
  })().catch(() => undefined);
  return migration;
}

/** For tests: the migration may run again. */
export function forgetLegacyMigration(): void {
  migration = null;
}
