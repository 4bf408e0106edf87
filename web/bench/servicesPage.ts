// The service-access benchmark's page side, injected into the page under test (a loopback page in
// Chromium, our binary's own page in the shell): timings and heap samples come back as plain values.
import { authenticatedFetch } from "../src/services";

type Get = (target: string) => Promise<Response>;

// The mean time of `batch` GETs in a row (WebKit's clock ticks in whole milliseconds).
async function timeBatch(get: Get, target: string, batch: number): Promise<number> {
  const started = performance.now();
  for (let i = 0; i < batch; i += 1) await (await get(target)).text();
  return (performance.now() - started) / batch;
}

function heapUsed(): number | null {
  const memory = (performance as Performance & { memory?: { usedJSHeapSize: number } }).memory;
  return memory ? memory.usedJSHeapSize : null;
}

const plain: Get = (url) => fetch(url, { credentials: "omit" });
const authenticated: Get = (path) => authenticatedFetch(path);

const api = {
  /** Alternating batches of GETs of the same answer: through the authenticated fetch (by its
   * service path) and plain (by its full URL); the first `warm` of each are left out. */
  async latency(path: string, url: string, runs: number, warm: number, batch: number) {
    const through: number[] = [];
    const direct: number[] = [];
    for (let i = 0; i < runs + warm; i += 1) {
      const a = await timeBatch(authenticated, path, batch);
      const b = await timeBatch(plain, url, batch);
      if (i >= warm) {
        through.push(a);
        direct.push(b);
      }
    }
    return { through, direct };
  },
  /** Reads a body to its end; the peak heap seen after each chunk, above the heap at the start. */
  async streamHeap(kind: "through" | "direct", target: string) {
    (globalThis as { gc?: () => void }).gc?.();
    const start = heapUsed();
    const response = await (kind === "through" ? authenticated : plain)(target);
    const reader = response.body!.getReader();
    let bytes = 0;
    let peak = start ?? 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      bytes += value.byteLength;
      const used = heapUsed();
      if (used !== null && used > peak) peak = used;
    }
    return { bytes, start, peak };
  },
};

(window as unknown as { servicesBench: typeof api }).servicesBench = api;
