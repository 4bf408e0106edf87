// The application's package description and its runtime configuration. Outside addresses and
// keys are deployment settings taken from the build's environment (VITE_QV_*); unset, every
// address points at this computer (https, as the page's policy allows no plain http) and the
// archive key is empty.

function setting(value: unknown, fallback: string): string {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : fallback;
}

export interface PackageDescription {
  name: string;
  version: string;
  innerVersion: number;
}

/** The interface's version wherever one is reported. */
export const packageDescription: Readonly<PackageDescription> = Object.freeze({
  name: "quorvel-pc",
  version: "1.1.0",
  innerVersion: 17,
});

export interface RuntimeConfig {
  /** Origin of the CN market's web portal (the shared-books landing page). */
  domesticPortalOrigin: string;
  /** Page host names on which no usage event is sent. */
  webLogHosts: readonly string[];
  /** Base64 of the feedback log archive's password; empty when the build sets none. */
  zipKey: string;
  /** Whether the window reserves a safe-area inset (none on the desktop unless the build says so). */
  hasSafeAreaInset: boolean;
}

export const runtimeConfig: Readonly<RuntimeConfig> = Object.freeze({
  domesticPortalOrigin: setting(import.meta.env.VITE_QV_DOMESTIC_PORTAL_ORIGIN, "https://localhost"),
  // The shell's local host name in the Windows style of custom-scheme pages.
  webLogHosts: Object.freeze([setting(import.meta.env.VITE_QV_WEB_LOG_HOST, "quorvel-app.localhost")]),
  zipKey: setting(import.meta.env.VITE_QV_LOG_ARCHIVE_KEY, ""),
  hasSafeAreaInset: setting(import.meta.env.VITE_QV_SAFE_AREA_INSET, "false") === "true",
});

/** The network probe's targets: a favicon for the CN market, a "204" check address elsewhere. */
export const probeTargets: Readonly<{ domestic: string; global: string }> = Object.freeze({
  domestic: setting(import.meta.env.VITE_QV_PROBE_TARGET_CN, "https://localhost/favicon.ico"),
  global: setting(import.meta.env.VITE_QV_PROBE_TARGET_GLOBAL, "https://localhost/generate_204"),
});

/** Where the reading fonts come from besides the service: a public web-font service, a CDN and a
 * web-font site (origins, without a trailing slash). */
export const fontOrigins: Readonly<{ webFontService: string; cdn: string; webFontSite: string }> =
  Object.freeze({
    webFontService: setting(import.meta.env.VITE_QV_WEB_FONT_SERVICE, "https://localhost").replace(
      /\/+$/,
      "",
    ),
    cdn: setting(import.meta.env.VITE_QV_FONT_CDN, "https://localhost").replace(/\/+$/, ""),
    webFontSite: setting(import.meta.env.VITE_QV_WEB_FONT_SITE, "https://localhost").replace(/\/+$/, ""),
  });

/** Service calls are written as paths below this, relative to the page. */
export const apiBase = "/api";

/** The page origin of the shell's application scheme, for contexts without a window. */
export const SHELL_PAGE_ORIGIN = "quorvel-app://localhost";
