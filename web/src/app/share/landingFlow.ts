// The landing page's rules without React: the share code, the platform by user agent, the fixed
// targets of the open action (every value in them is query-encoded), the WeChat set-up attempts
// and the hidden console's tap trigger.
import { brand } from "@/frame/brand";

export type Platform = "wechat-android" | "android" | "ios" | "other";

/** The share code: the route parameter (the first of several), else the segment after "s". */
export function parseShareCode(param: string | readonly string[] | null | undefined, pathname: string) {
  const first = Array.isArray(param) ? param[0] : (param as string | null | undefined);
  if (first && first !== "_") return first;
  const segments = pathname.split("/");
  const at = segments.indexOf("s");
  const raw = at >= 0 ? (segments[at + 1] ?? "") : "";
  let code: string;
  try {
    code = decodeURIComponent(raw);
  } catch {
    return null;
  }
  return code && code !== "_" ? code : null;
}

export function platformOf(userAgent: string): Platform {
  const android = /Android/i.test(userAgent);
  if (android && /MicroMessenger/i.test(userAgent)) return "wechat-android";
  if (android) return "android";
  if (/iPhone|iPad|iPod/i.test(userAgent)) return "ios";
  return "other";
}

function handOverQuery(shareId: string, bookIds: readonly string[]): string {
  return new URLSearchParams({
    shareId,
    bookids: bookIds.join(","),
    open: String(bookIds.length <= 1),
  }).toString();
}

/** The Android app link, its download page fallback, the iOS universal link and the app's own link. */
export function handOverTargets(
  shareId: string,
  bookIds: readonly string[],
  origin = brand.shareULinkOrigin,
) {
  const query = handOverQuery(shareId, bookIds);
  return {
    appLink: `quorvel://action/addBooks?${query}`,
    download: `/download?${query}`,
    universalLink: `${origin}/openapp?${query}`,
    appScheme: `${brand.iosScheme}://openapp?${query}`,
  };
}

export function readerTarget(key: string): string {
  return `/reader?${new URLSearchParams({ ids: key, forceReload: "true" }).toString()}`;
}

export const HIDE_WAIT_MS = 3_000;

export interface AddedBook {
  bookId?: string;
  title?: string;
}

export interface LandingActionDeps {
  platform: Platform;
  /** Leaves the page for a target: in the top window when the page is framed. */
  go: (target: string) => void;
  /** Tries a link of another application without leaving the page. */
  tryAppLink: (target: string) => void;
  /** Resolves true when the page becomes hidden within the time. */
  hiddenWithin: (ms: number) => Promise<boolean>;
  showGuide: () => void;
  /** POST "/share/addToShelf" with {shareId, bookIds, returnExisted: true}. */
  addToShelf: (shareId: string, bookIds: string[]) => Promise<{ code: number | string; data?: unknown }>;
  /** The reader key of a book of the local library with that id, when there is one. */
  localKey: (bookId: string) => string | null;
}

/** The open action of the landing page, by platform. */
export async function runLandingAction(
  shareId: string,
  selected: readonly string[],
  deps: LandingActionDeps,
): Promise<void> {
  const targets = handOverTargets(shareId, selected);
  if (deps.platform === "wechat-android") {
    deps.showGuide();
    return;
  }
  if (deps.platform === "android") {
    deps.tryAppLink(targets.appLink);
    if (!(await deps.hiddenWithin(HIDE_WAIT_MS))) deps.go(targets.download);
    return;
  }
  if (deps.platform === "ios") {
    deps.go(targets.universalLink);
    return;
  }
  if (selected.length === 0) {
    deps.go("/library");
    return;
  }
  const answer = await deps.addToShelf(shareId, [...selected]);
  if (answer.code !== 0 && answer.code !== "0") return;
  const added = Array.isArray(answer.data) ? (answer.data as AddedBook[]) : [];
  const first = added.find((book) => book.bookId)?.bookId;
  const key = first ?? selected.map((id) => deps.localKey(id)).find((found) => found !== null) ?? null;
  deps.go(key ? readerTarget(key) : "/library");
}

export const WECHAT_ATTEMPTS = 3;
export const WECHAT_RETRY_MS = 1_500;

/** Runs the WeChat set-up up to three times 1,500 ms apart; true once it succeeded. */
export async function initWithRetries(
  init: () => Promise<void>,
  wait: (ms: number) => Promise<void>,
  warn: (text: string, error: unknown) => void,
): Promise<boolean> {
  for (let attempt = 1; attempt <= WECHAT_ATTEMPTS; attempt += 1) {
    try {
      await init();
      return true;
    } catch (error) {
      warn(`[WeChat SDK] init failed (attempt ${attempt}/${WECHAT_ATTEMPTS})`, error);
      if (attempt < WECHAT_ATTEMPTS) await wait(WECHAT_RETRY_MS);
    }
  }
  return false;
}

export const CONSOLE_TAPS = 10;
export const CONSOLE_TAP_WINDOW_MS = 3_000;

/** Counts taps on the hidden corner; `tap` answers true on the tenth within 3,000 ms. */
export function createTapTrigger(now: () => number) {
  let taps: number[] = [];
  return {
    tap(): boolean {
      const time = now();
      taps = [...taps.filter((at) => time - at < CONSOLE_TAP_WINDOW_MS), time];
      if (taps.length < CONSOLE_TAPS) return false;
      taps = [];
      return true;
    },
  };
}

/** The console opens at once with the query parameter "showLog". */
export const consoleRequested = (search: string) => new URLSearchParams(search).has("showLog");
