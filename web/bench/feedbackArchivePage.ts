// The feedback archive benchmark's page side: a native archive holding the log's full 50 MiB made
// once, then the feedback archive built from it (two AES-256 entries) against one crypto.subtle
// AES-256-CTR pass over the same bytes.
import { TextReader, Uint8ArrayReader, Uint8ArrayWriter, ZipWriter } from "@zip.js/zip.js";
import { buildFeedbackArchive } from "../src/services/feedback/logArchive";

const LOG_BYTES = 50 * 1_048_576;
let native: Uint8Array | null = null;

async function prepare(): Promise<number> {
  if (native) return native.length;
  // Session files compress well; what the native side hands over is the compressed archive, so
  // its entry here is already high-entropy.
  const body = new Uint8Array(LOG_BYTES);
  for (let offset = 0; offset < body.length; offset += 65_536)
    crypto.getRandomValues(body.subarray(offset, offset + 65_536));
  const writer = new ZipWriter(new Uint8ArrayWriter(), { useWebWorkers: false, level: 0 });
  await writer.add("session-20261216.jsonl", new Uint8ArrayReader(body));
  await writer.add(
    "manifest.json",
    new TextReader(
      JSON.stringify({ build: { os: "linux", osVersion: "Debian GNU/Linux 12", architecture: "x86_64" } }),
    ),
  );
  native = await writer.close();
  return native.length;
}

async function subtlePass(bytes: Uint8Array<ArrayBuffer>): Promise<number> {
  const key = await crypto.subtle.generateKey({ name: "AES-CTR", length: 256 }, false, ["encrypt"]);
  const out = await crypto.subtle.encrypt(
    { name: "AES-CTR", counter: new Uint8Array(16), length: 64 },
    key,
    bytes,
  );
  return out.byteLength;
}

/** Milliseconds of one run of `kind`. */
async function once(kind: "archive" | "subtle"): Promise<number> {
  const bytes = native! as Uint8Array<ArrayBuffer>;
  const start = performance.now();
  if (kind === "archive") await buildFeedbackArchive(bytes, "bench-archive-password", false);
  else await subtlePass(bytes);
  return performance.now() - start;
}

Object.assign(window, { feedbackArchiveBench: { once, prepare } });
