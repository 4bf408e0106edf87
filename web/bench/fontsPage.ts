// The reading-font benchmark's page side: a family's file downloaded and activated through the
// reader's fonts (download with progress writes, stored, faces written, the document's font loading
// asked for it) against one raw fetch, one IndexedDB put and a FontFace load of the same bytes.
import { readStyleNonce } from "../src/frame/styleNonce";
import { activateFont, FACES_ELEMENT_PREFIX } from "../src/reader/fonts/activation";
import { closeFontDatabase, FONT_DATABASE, revokeObjectUrl } from "../src/reader/fonts/fontDatabase";

const RAW_DATABASE = "FontBenchRaw";
let run = 0;

const removeDatabase = (name: string) =>
  new Promise<void>((resolve, reject) => {
    const request = indexedDB.deleteDatabase(name);
    request.onsuccess = () => resolve();
    request.onerror = () => reject(request.error);
    request.onblocked = () => resolve();
  });

const openRaw = () =>
  new Promise<IDBDatabase>((resolve, reject) => {
    const request = indexedDB.open(RAW_DATABASE, 1);
    request.onupgradeneeded = () => request.result.createObjectStore("files");
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });

/** Neither road finds anything of an earlier run: no stored file, no faces, no database. */
async function reset(url: string): Promise<void> {
  for (const element of document.querySelectorAll(`style[id^="${FACES_ELEMENT_PREFIX}"]`)) element.remove();
  revokeObjectUrl(url);
  await closeFontDatabase();
  await removeDatabase(FONT_DATABASE);
  await removeDatabase(RAW_DATABASE);
}

// The feature's last run by stage (download, persist, mount, parse), in ms.
let lastStages: Record<string, number> = {};

async function feature(url: string): Promise<number> {
  const family = `Bench Feature ${++run}`;
  const stages: Record<string, number> = {};
  const started = performance.now();
  await activateFont(family, [document], () => {}, {
    sources: [{ family, url, format: "truetype", primary: true }],
    nonce: readStyleNonce(document),
    log: (name, fields) => {
      if (name !== "font.stage.succeeded") return;
      const stage = String(fields.stage);
      stages[stage] = (stages[stage] ?? 0) + Number(fields.elapsedMs);
    },
  });
  lastStages = stages;
  const elapsed = performance.now() - started;
  if (!document.fonts.check(`16px "${family}"`)) throw new Error(`${family} did not load`);
  return elapsed;
}

async function baseline(url: string): Promise<number> {
  const family = `Bench Raw ${++run}`;
  const started = performance.now();
  const response = await fetch(url, {
    cache: "no-store",
    credentials: "omit",
    referrerPolicy: "no-referrer",
  });
  const bytes = await response.arrayBuffer();
  const db = await openRaw();
  await new Promise<void>((resolve, reject) => {
    const transaction = db.transaction("files", "readwrite");
    transaction.objectStore("files").put(new Blob([bytes], { type: "font/ttf" }), url);
    transaction.oncomplete = () => resolve();
    transaction.onerror = () => reject(transaction.error);
  });
  db.close();
  const face = new FontFace(family, bytes);
  document.fonts.add(face);
  await face.load();
  const elapsed = performance.now() - started;
  if (face.status !== "loaded") throw new Error(`${family} did not load`);
  return elapsed;
}

async function once(kind: "feature" | "baseline", url: string): Promise<number> {
  await reset(url);
  return kind === "feature" ? feature(url) : baseline(url);
}

Object.assign(window, { fontsBench: { once, stages: async () => lastStages } });
