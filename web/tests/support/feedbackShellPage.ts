// The feedback archive's page side in our binary: the shell's real native archive made into the
// feedback archive with a test password, read back with and without it, and any policy violation
// the page saw meanwhile.
import { BlobReader, TextWriter, Uint8ArrayWriter, Uint8ArrayReader, ZipReader } from "@zip.js/zip.js";
import { invokeNative } from "../../src/bridge/native";
import { buildFeedbackArchive } from "../../src/services/feedback/logArchive";

const violations: string[] = [];
document.addEventListener("securitypolicyviolation", (event) =>
  violations.push(`${event.violatedDirective} ${event.blockedURI}`),
);

async function roundTrip(password: string) {
  const native = new Uint8Array(
    await invokeNative<ArrayBuffer>("prepare_feedback_diagnostic_logs", undefined, { binary: true }),
  );
  const archive = await buildFeedbackArchive(native, password, false);
  const reader = new ZipReader(new BlobReader(archive), { useWebWorkers: false, password });
  const entries = await reader.getEntries();
  const names = entries.map((entry) => entry.filename);
  const [inner, meta] = entries;
  if (!inner || inner.directory || !meta || meta.directory) throw new Error("entries missing");
  const innerBytes = await inner.getData(new Uint8ArrayWriter());
  const innerNames = (await new ZipReader(new Uint8ArrayReader(innerBytes)).getEntries()).map(
    (e) => e.filename,
  );
  const record = JSON.parse(await meta.getData(new TextWriter())) as Record<string, unknown>;
  let unreadable = false;
  try {
    const locked = (await new ZipReader(new BlobReader(archive), { useWebWorkers: false }).getEntries())[0];
    if (locked && !locked.directory) await locked.getData(new Uint8ArrayWriter());
  } catch {
    unreadable = true;
  }
  return {
    names,
    encrypted: entries.every((entry) => entry.encrypted),
    sameBytes: innerBytes.length === native.length && innerBytes.every((byte, i) => byte === native[i]),
    innerNames,
    system: record.system,
    webview: (record.browser as Record<string, unknown>).webview,
    unreadable,
    violations: [...violations],
  };
}

Object.assign(window, { feedbackShell: { roundTrip } });
