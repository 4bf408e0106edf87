// The encrypted log archive that goes with every feedback ticket: the native "pc-diagnostics.zip"
// and an environment record, each an AES-256 entry under the build's archive key, uploaded as a
// "log" file. The user and credential blocks never enter the record.
import { BlobWriter, TextReader, Uint8ArrayReader, ZipReader, ZipWriter, TextWriter } from "@zip.js/zip.js";
import { invokeNative } from "@/bridge";
import { flushLogs, logger } from "@/log";
import { uploadFile } from "@/store/uploads";
import { packageDescription, runtimeConfig } from "../config";

export const NATIVE_ARCHIVE_NAME = "pc-diagnostics.zip";
export const MISSING_ZIP_KEY = "Missing zipKey in env";
const ZIP_OPTIONS = { useWebWorkers: false } as const;

export interface NativeBuildValues {
  os?: string;
  osVersion?: string;
  architecture?: string;
  webview?: { name?: string; engine?: string; runtimeVersion?: string; source?: string };
}

const present = (value: unknown): string | undefined =>
  typeof value === "string" && value.trim() !== "" && value.trim().toLowerCase() !== "unknown"
    ? value
    : undefined;

/** The manifest's build values of a native archive; blank and "unknown" count as missing, and an
 * unreadable archive gives none. */
export async function readNativeBuild(bytes: Uint8Array): Promise<NativeBuildValues> {
  try {
    const reader = new ZipReader(new Uint8ArrayReader(bytes), ZIP_OPTIONS);
    try {
      const entry = (await reader.getEntries()).find((item) => item.filename === "manifest.json");
      if (!entry || entry.directory) return {};
      const manifest = JSON.parse(await entry.getData(new TextWriter())) as {
        build?: Record<string, unknown>;
      };
      const build = manifest.build ?? {};
      const view = (build.webview ?? {}) as Record<string, unknown>;
      const webview = {
        name: present(view.name),
        engine: present(view.engine),
        runtimeVersion: present(view.runtimeVersion),
        source: present(view.source),
      };
      return {
        os: present(build.os),
        osVersion: present(build.osVersion),
        architecture: present(build.architecture),
        webview,
      };
    } finally {
      await reader.close();
    }
  } catch {
    return {};
  }
}

const two = (value: number) => String(value).padStart(2, "0");

/** Local time as YYYYMMDD_HHMMSS. */
export function archiveStamp(date: Date): string {
  return (
    `${date.getFullYear()}${two(date.getMonth() + 1)}${two(date.getDate())}_` +
    `${two(date.getHours())}${two(date.getMinutes())}${two(date.getSeconds())}`
  );
}

export function environmentRecord(
  build: NativeBuildValues,
  incomplete: boolean,
  now: Date,
): Record<string, unknown> {
  const nav = navigator as Navigator & { userAgentData?: unknown; deviceMemory?: number };
  return {
    exportedAt: now.toISOString(),
    exportedAtTimestamp: now.getTime(),
    app: { name: packageDescription.name, version: packageDescription.version },
    page: {
      href: location.href,
      origin: location.origin,
      pathname: location.pathname,
      referrer: document.referrer,
    },
    browser: {
      userAgent: nav.userAgent,
      userAgentData: nav.userAgentData ?? null,
      language: nav.language,
      languages: [...(nav.languages ?? [])],
      platform: nav.platform,
      vendor: nav.vendor,
      cookieEnabled: nav.cookieEnabled,
      onLine: nav.onLine,
      hardwareConcurrency: nav.hardwareConcurrency,
      deviceMemory: nav.deviceMemory ?? null,
      maxTouchPoints: nav.maxTouchPoints,
      webview: build.webview ?? null,
    },
    display: {
      viewportWidth: window.innerWidth,
      viewportHeight: window.innerHeight,
      screenWidth: screen.width,
      screenHeight: screen.height,
      availWidth: screen.availWidth,
      availHeight: screen.availHeight,
      colorDepth: screen.colorDepth,
      pixelDepth: screen.pixelDepth,
      devicePixelRatio: window.devicePixelRatio,
    },
    system: {
      timeZone: Intl.DateTimeFormat().resolvedOptions().timeZone,
      os: build.os,
      version: build.osVersion,
      architecture: build.architecture,
      source: "native",
    },
    platform: "desktop",
    nativeEnvironment: `${NATIVE_ARCHIVE_NAME}/manifest.json`,
    diagnostics: { incomplete },
  };
}

/** The archive password: the Base64 decoding of the build's `zipKey`. */
export function archivePassword(zipKey: string): string {
  if (!zipKey) throw new Error(MISSING_ZIP_KEY);
  return atob(zipKey);
}

/** Writes the two AES-256 entries. */
export async function buildFeedbackArchive(
  nativeBytes: Uint8Array,
  password: string,
  incomplete: boolean,
  now: Date = new Date(),
): Promise<Blob> {
  const build = await readNativeBuild(nativeBytes);
  const writer = new ZipWriter(new BlobWriter("application/zip"), {
    ...ZIP_OPTIONS,
    password,
    encryptionStrength: 3,
  });
  // The native archive is compressed already: deflating it again costs time and saves nothing.
  await writer.add(NATIVE_ARCHIVE_NAME, new Uint8ArrayReader(nativeBytes), { level: 0 });
  await writer.add(
    `meta-${archiveStamp(now)}.json`,
    new TextReader(JSON.stringify(environmentRecord(build, incomplete, now), null, 2)),
  );
  return writer.close();
}

export interface FeedbackLogDeps {
  flush(): Promise<void>;
  nativeArchive(): Promise<ArrayBuffer>;
  upload(file: File): Promise<unknown>;
  zipKey: string;
  now(): Date;
}

const defaultDeps = (): FeedbackLogDeps => ({
  flush: flushLogs,
  nativeArchive: () =>
    invokeNative<ArrayBuffer>("prepare_feedback_diagnostic_logs", undefined, { binary: true }),
  upload: (file) => uploadFile(file, undefined, undefined, undefined, "log"),
  zipKey: runtimeConfig.zipKey,
  now: () => new Date(),
});

/** Builds and uploads the archive; any failure is recorded and swallowed, for the ticket goes
 * regardless. Resolves true when the archive was uploaded. */
export async function uploadFeedbackLogs(deps: FeedbackLogDeps = defaultDeps()): Promise<boolean> {
  try {
    let incomplete = false;
    await deps.flush().catch(() => {
      incomplete = true;
    });
    const password = archivePassword(deps.zipKey);
    const native = new Uint8Array(await deps.nativeArchive());
    const now = deps.now();
    const archive = await buildFeedbackArchive(native, password, incomplete, now);
    await deps.upload(
      new File([archive], `pc_palvex_logs_${now.getTime()}.zip`, { type: "application/zip" }),
    );
    return true;
  } catch (error) {
    console.error("feedback log archive failed", error);
    logger.error("feedback.logs.upload_failed", { errorCode: "LOG_UPLOAD_FAILED" });
    return false;
  }
}
