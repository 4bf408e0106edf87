import { BlobReader, TextReader, TextWriter, Uint8ArrayWriter, ZipReader, ZipWriter } from "@zip.js/zip.js";
import "../../support/nodeBlob";
import { describe, expect, it, vi } from "vitest";
import { setLogSink, type LogEntry } from "@/log";
import {
  archiveStamp,
  MISSING_ZIP_KEY,
  readNativeBuild,
  uploadFeedbackLogs,
  type FeedbackLogDeps,
} from "@/services/feedback/logArchive";

const PASSWORD = "archive-test-password";
const ZIP_KEY = btoa(PASSWORD);

async function nativeArchive(build: Record<string, unknown> | null): Promise<Uint8Array> {
  const writer = new ZipWriter(new Uint8ArrayWriter(), { useWebWorkers: false });
  await writer.add("session-1.jsonl", new TextReader('{"event":"app.start"}\n'));
  if (build) await writer.add("manifest.json", new TextReader(JSON.stringify({ build })));
  return writer.close();
}

const linuxBuild = {
  os: "linux",
  osVersion: "Debian GNU/Linux 12",
  architecture: "x86_64",
  webview: {
    name: "WebKitGTK",
    engine: "WebKit",
    runtimeVersion: "unknown",
    source: "platform.webview_version",
  },
};

function deps(native: Uint8Array, overrides: Partial<FeedbackLogDeps> = {}) {
  const uploaded: File[] = [];
  const value: FeedbackLogDeps = {
    flush: async () => undefined,
    nativeArchive: async () => native.slice().buffer,
    upload: async (file) => void uploaded.push(file),
    zipKey: ZIP_KEY,
    now: () => new Date(2026, 11, 16, 9, 5, 7),
    ...overrides,
  };
  return { value, uploaded };
}

async function entriesOf(file: Blob, password?: string) {
  const reader = new ZipReader(new BlobReader(file), {
    useWebWorkers: false,
    ...(password ? { password } : {}),
  });
  return { reader, entries: await reader.getEntries() };
}

describe("feedback log archive", () => {
  it("round trip: two AES-256 entries, the native bytes unchanged, the manifest values copied", async () => {
    const native = await nativeArchive(linuxBuild);
    const { value, uploaded } = deps(native);
    expect(await uploadFeedbackLogs(value)).toBe(true);
    expect(uploaded).toHaveLength(1);
    const file = uploaded[0]!;
    expect(file.name).toBe(`pc_palvex_logs_${new Date(2026, 11, 16, 9, 5, 7).getTime()}.zip`);

    const { reader, entries } = await entriesOf(file, PASSWORD);
    expect(entries.map((entry) => entry.filename)).toEqual([
      "pc-diagnostics.zip",
      "meta-20261216_090507.json",
    ]);
    for (const entry of entries) expect(entry.encrypted).toBe(true);
    const [inner, meta] = entries;
    if (inner?.directory || meta?.directory || !inner || !meta) throw new Error("entries missing");
    expect(await inner.getData(new Uint8ArrayWriter())).toEqual(native);
    const text = await meta.getData(new TextWriter());
    expect(text).toContain('\n  "exportedAt"');
    const record = JSON.parse(text) as Record<string, Record<string, unknown>>;
    expect(record.system).toMatchObject({
      os: "linux",
      version: "Debian GNU/Linux 12",
      architecture: "x86_64",
      source: "native",
    });
    expect(record.browser?.webview).toEqual({
      name: "WebKitGTK",
      engine: "WebKit",
      source: "platform.webview_version",
    });
    expect(record).toMatchObject({
      platform: "desktop",
      nativeEnvironment: "pc-diagnostics.zip/manifest.json",
      diagnostics: { incomplete: false },
    });
    expect(record.app).toEqual({ name: "quorvel-pc", version: "1.1.0" });
    expect(Object.keys(record)).not.toEqual(expect.arrayContaining(["user"]));
    expect(text).not.toMatch(/token|email|"user"/i);
    await reader.close();
  });

  it("cannot be read without the key", async () => {
    const { value, uploaded } = deps(await nativeArchive(linuxBuild));
    await uploadFeedbackLogs(value);
    const { reader, entries } = await entriesOf(uploaded[0]!);
    const first = entries[0];
    if (!first || first.directory) throw new Error("entry missing");
    await expect(first.getData(new Uint8ArrayWriter())).rejects.toThrow();
    await reader.close();
    const wrong = await entriesOf(uploaded[0]!, "wrong");
    const entry = wrong.entries[0];
    if (!entry || entry.directory) throw new Error("entry missing");
    await expect(entry.getData(new Uint8ArrayWriter())).rejects.toThrow();
  });

  it.each([
    [
      "blank and unknown left out",
      { ...linuxBuild, os: " ", osVersion: "unknown" },
      { architecture: "x86_64" },
    ],
    ["no manifest", null, {}],
  ])("manifest: %s", async (_name, build, expected) => {
    const values = await readNativeBuild(await nativeArchive(build));
    expect({ os: values.os, osVersion: values.osVersion, architecture: values.architecture }).toEqual({
      os: undefined,
      osVersion: undefined,
      architecture: undefined,
      ...expected,
    });
  });

  it("an unreadable native archive gives no values", async () => {
    expect(await readNativeBuild(new Uint8Array([1, 2, 3]))).toEqual({});
  });

  it("a failed flush marks the record incomplete", async () => {
    const { value, uploaded } = deps(await nativeArchive(linuxBuild), {
      flush: () => Promise.reject(new Error("x")),
    });
    await uploadFeedbackLogs(value);
    const { entries } = await entriesOf(uploaded[0]!, PASSWORD);
    const meta = entries[1];
    if (!meta || meta.directory) throw new Error("entry missing");
    expect(JSON.parse(await meta.getData(new TextWriter())).diagnostics).toEqual({ incomplete: true });
  });

  it.each([
    ["no zipKey", { zipKey: "" }],
    ["native archive failed", { nativeArchive: () => Promise.reject(new Error("LOG_EXPORT_FAILED")) }],
    ["upload failed", { upload: () => Promise.reject(new Error("503")) }],
  ])("%s: recorded, never thrown", async (_name, overrides) => {
    const entries: LogEntry[] = [];
    setLogSink((entry) => entries.push(entry));
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { value } = deps(await nativeArchive(linuxBuild), overrides as Partial<FeedbackLogDeps>);
    expect(await uploadFeedbackLogs(value)).toBe(false);
    expect(entries.find((entry) => entry.event === "feedback.logs.upload_failed")?.metadata).toEqual({
      errorCode: "LOG_UPLOAD_FAILED",
    });
    if (!(overrides as { zipKey?: string }).zipKey && "zipKey" in overrides)
      expect(String(errors.mock.calls[0]?.[1])).toContain(MISSING_ZIP_KEY);
    setLogSink(null);
  });

  it("stamps local time", () => {
    expect(archiveStamp(new Date(2026, 0, 2, 3, 4, 5))).toBe("20260102_030405");
  });
});
