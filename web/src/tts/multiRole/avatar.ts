// A cast's picture: the avatars of up to four of its voices drawn together into one 144-pixel
// image, kept in the local cache by the avatars it was made from. Only safe image URLs are drawn; a
// composition that fails (an image that does not load or a canvas that may not be read) is marked
// so that it is not tried again, and the cast then shows its first safe avatar alone.
import { isSafeCoverUrl } from "@/store/covers/defaults";
import type { OfferedVoice } from "../voices/shape";
import type { CastDetail, VoicePlan } from "./plans";

export const AVATAR_CACHE_KEY = "multiRolePlanAvatarCache:v4";
export const AVATAR_FAILED = "__failed__";
export const AVATAR_SIZE = 144;
const MOST = 4;

const unique = (urls: (string | undefined)[]): string[] =>
  [...new Set(urls.filter((url): url is string => isSafeCoverUrl(url)))].slice(0, MOST);

/** The safe avatars of a cast's preview voices, found among the offered voices by engine id. */
export function planAvatarSources(
  plan: VoicePlan | null | undefined,
  offered: readonly OfferedVoice[],
): string[] {
  const byEngine = new Map(offered.filter((v) => v.voiceEngine).map((v) => [v.voiceEngine, v.avatar]));
  return unique((plan?.previewScripts ?? []).map((s) => byEngine.get(String(s.voiceEngine ?? ""))));
}

/** The safe avatars of the voices a cast's characters have. */
export const detailAvatarSources = (detail: CastDetail | null | undefined): string[] =>
  unique((detail?.roleGroups ?? []).flatMap((g) => (g.items ?? []).map((c) => c.voiceAvatar)));

/** Where each picture goes: one whole, two side by side, three or four in quarters. */
export function avatarTiles(count: number): { x: number; y: number; w: number; h: number }[] {
  const s = AVATAR_SIZE;
  const h = s / 2;
  if (count <= 0) return [];
  if (count === 1) return [{ x: 0, y: 0, w: s, h: s }];
  if (count === 2)
    return [
      { x: 0, y: 0, w: h, h: s },
      { x: h, y: 0, w: h, h: s },
    ];
  return [
    { x: 0, y: 0, w: h, h: h },
    { x: h, y: 0, w: h, h: h },
    { x: 0, y: h, w: h, h: h },
    { x: h, y: h, w: h, h: h },
  ].slice(0, Math.min(count, MOST));
}

export interface ComposeDeps {
  load(url: string): Promise<CanvasImageSource>;
  canvas(): HTMLCanvasElement;
  storage: Pick<Storage, "getItem" | "setItem">;
}

const loadImage = (url: string) =>
  new Promise<CanvasImageSource>((resolve, reject) => {
    const image = new Image();
    image.crossOrigin = "anonymous";
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error("avatar did not load"));
    image.src = url;
  });

const defaultDeps = (): ComposeDeps => ({
  load: loadImage,
  canvas: () => document.createElement("canvas"),
  storage: window.localStorage,
});

function readCache(storage: ComposeDeps["storage"]): Record<string, string> {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(AVATAR_CACHE_KEY) ?? "{}");
    return parsed && typeof parsed === "object" ? (parsed as Record<string, string>) : {};
  } catch {
    return {};
  }
}

function writeCache(storage: ComposeDeps["storage"], key: string, value: string): void {
  try {
    storage.setItem(AVATAR_CACHE_KEY, JSON.stringify({ ...readCache(storage), [key]: value }));
  } catch {
    // storage full or refused: composed again next time
  }
}

/** The kept composition of these avatars: a data: URL, AVATAR_FAILED, or undefined when never made. */
export const cachedCastAvatar = (
  sources: readonly string[],
  storage: ComposeDeps["storage"] = window.localStorage,
): string | undefined => readCache(storage)[sources.join("\n")];

/** The composed picture (a PNG data: URL), or AVATAR_FAILED. */
export async function composeCastAvatar(
  sources: readonly string[],
  deps: ComposeDeps = defaultDeps(),
): Promise<string> {
  const safe = unique([...sources]);
  const key = safe.join("\n");
  const kept = readCache(deps.storage)[key];
  if (kept === AVATAR_FAILED || (kept && /^data:image\//.test(kept))) return kept;
  let result = AVATAR_FAILED;
  try {
    if (safe.length) {
      const images = await Promise.all(safe.map((url) => deps.load(url)));
      const canvas = deps.canvas();
      canvas.width = AVATAR_SIZE;
      canvas.height = AVATAR_SIZE;
      const context = canvas.getContext("2d");
      if (context) {
        avatarTiles(images.length).forEach((tile, i) =>
          context.drawImage(images[i]!, tile.x, tile.y, tile.w, tile.h),
        );
        const url = canvas.toDataURL("image/png");
        if (/^data:image\//.test(url)) result = url;
      }
    }
  } catch {
    result = AVATAR_FAILED;
  }
  writeCache(deps.storage, key, result);
  return result;
}
