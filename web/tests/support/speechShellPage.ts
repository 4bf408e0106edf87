// The speech engine's page side in our binary: an engine of its own, configured from the
// shell's service region, reading batches through the page's policy, ending a session in the
// middle of a switch, and what the page keeps in its storage afterwards.
import { flushLogs, installLogForwarder } from "../../src/log";
import { serviceRegion } from "../../src/services";
import { useReadAloudStatusStore, WebSocketTTSManager } from "../../src/tts";

const violations: string[] = [];
document.addEventListener("securitypolicyviolation", (event) =>
  violations.push(`${event.violatedDirective} ${event.blockedURI}`),
);

let engine: WebSocketTTSManager | null = null;

function manager(): WebSocketTTSManager {
  if (!engine) throw new Error("set up first");
  return engine;
}

async function setUp(): Promise<string[]> {
  installLogForwarder();
  const region = await serviceRegion.getRegion();
  engine = new WebSocketTTSManager();
  engine.configureServiceRegion(region);
  return engine.ttsEndpoints;
}

async function read(text: string, fresh: boolean) {
  if (fresh) manager().disconnect();
  const sentences: { textSeq: number; text: string; bytes: number }[] = [];
  for await (const sentence of manager().createViaWebSocketStream({ voice: "v", text })) {
    sentences.push({
      textSeq: sentence.textSeq,
      text: sentence.text,
      bytes: atob(sentence.voiceData).length,
    });
  }
  return { sentences, activeEndpoint: manager().activeEndpoint, secureContext: isSecureContext };
}

/** Reads `text` and tells only whether the stream ended in an error. */
async function readQuietly(text: string): Promise<string> {
  try {
    await read(text, true);
    return "ok";
  } catch (error) {
    return error instanceof Error ? error.name : "error";
  }
}

async function disconnectMidSwitch() {
  const switching = manager().switchEndpoint("test-disconnect");
  const started = performance.now();
  while (!useReadAloudStatusStore.getState().ttsEndpointProbing) {
    if (performance.now() - started > 5000) throw new Error("no probe started");
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  manager().disconnect();
  return { switched: await switching, connected: manager().isConnected() };
}

async function storedText(): Promise<string> {
  const parts: string[] = [];
  for (let index = 0; index < localStorage.length; index += 1) {
    const key = localStorage.key(index) ?? "";
    parts.push(key, localStorage.getItem(key) ?? "");
  }
  for (const info of await indexedDB.databases()) {
    if (!info.name) continue;
    const db = await new Promise<IDBDatabase>((resolve, reject) => {
      const open = indexedDB.open(info.name!);
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(open.error ?? new Error("open failed"));
    });
    for (const name of Array.from(db.objectStoreNames)) {
      const records = await new Promise<unknown[]>((resolve, reject) => {
        const all = db.transaction(name).objectStore(name).getAll();
        all.onsuccess = () => resolve(all.result);
        all.onerror = () => reject(all.error ?? new Error("read failed"));
      });
      parts.push(name, JSON.stringify(records));
    }
    db.close();
  }
  return parts.join("\n");
}

async function finish() {
  await flushLogs();
  return { violations, stored: await storedText() };
}

Object.assign(window, { speechShell: { setUp, read, readQuietly, disconnectMidSwitch, finish } });
