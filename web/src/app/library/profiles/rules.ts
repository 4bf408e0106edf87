// The account page's rules: which sections and rows show, the nickname rules, the avatar
// crop's geometry, and the rules shared by the e-mail and password dialogs (password and code
// acceptance, the e-mail rule, the resend countdown, the error texts and usage results).

export type EmailBindState = "NOT_BIND" | "BOUND_NEED_PASSWORD" | "BOUND";

export interface ProfileUser extends Record<string, unknown> {
  userId?: string | number;
  nickname?: unknown;
  avatar?: unknown;
  email?: unknown;
  emailBindState?: unknown;
  email_bind_state?: unknown;
  readerId?: unknown;
}

export function isSignedIn(token: string | null, isGuest: boolean, user: ProfileUser | null): boolean {
  return Boolean(token) && !isGuest && user?.userId !== undefined && user.userId !== "";
}

export function emailBindStateOf(user: ProfileUser | null): EmailBindState | undefined {
  const value = user?.emailBindState ?? user?.email_bind_state;
  return value === "NOT_BIND" || value === "BOUND_NEED_PASSWORD" || value === "BOUND" ? value : undefined;
}

export interface ProfileLayout {
  accountRows: readonly ("avatar" | "nickname" | "email" | "password" | "delete")[] | null;
  loginPrompt: boolean;
  general: readonly ("theme" | "language" | "update")[];
  connections: boolean;
  readerId: string | null;
}

export function profileLayout(signedIn: boolean, user: ProfileUser | null, region: string): ProfileLayout {
  const state = emailBindStateOf(user);
  const rawReaderId = user?.readerId;
  const readerId =
    signedIn && (typeof rawReaderId === "number" || (typeof rawReaderId === "string" && rawReaderId !== ""))
      ? String(rawReaderId)
      : null;
  return {
    accountRows: signedIn
      ? [
          "avatar",
          "nickname",
          "email",
          ...(state === "BOUND" || state === "BOUND_NEED_PASSWORD" ? (["password"] as const) : []),
          "delete",
        ]
      : null,
    loginPrompt: !signedIn,
    general: ["theme", "language", "update"],
    connections: signedIn && region !== "CN",
    readerId,
  };
}

export const NICKNAME_MAX = 20;
const PICTOGRAPHIC = /\p{Extended_Pictographic}/u;

/** The message key of a nickname's first broken rule (trimmed), or null when it may be saved. */
export function nicknameError(value: string): string | null {
  const nickname = value.trim();
  if (nickname === "") return "profile_nickname_empty";
  if ([...nickname].length > NICKNAME_MAX) return "profile_nickname_max_length";
  if (PICTOGRAPHIC.test(nickname)) return "profile_nickname_emoji_not_supported";
  return null;
}

export const AVATAR_ACCEPT = ".png,.jpg,.jpeg,image/png,image/jpeg";

export function isAvatarType(type: string): boolean {
  return type === "image/png" || type === "image/jpeg";
}

// ---- Avatar crop: a 360 × 360 box, a 240 × 240 hole at (60, 60), a 512 × 512 result ----

export const CROP_BOX = 360;
export const CROP_HOLE = 240;
export const CROP_HOLE_AT = 60;
export const CROP_OUTPUT = 512;
export const ZOOM_MIN = 1;
export const ZOOM_MAX = 4;
export const ZOOM_STEP = 0.08;

export interface CropState {
  zoom: number;
  offsetX: number;
  offsetY: number;
}

export function baseScale(width: number, height: number): number {
  return Math.max(CROP_HOLE / width, CROP_HOLE / height);
}

function clampAxis(offset: number, scaled: number): number {
  const limit = Math.max(0, (scaled - CROP_HOLE) / 2);
  return Math.min(limit, Math.max(-limit, offset));
}

/** Keeps the hole covered: the image centre moves at most half the overhang each way. */
export function clampCrop(state: CropState, width: number, height: number): CropState {
  const scale = baseScale(width, height) * state.zoom;
  return {
    zoom: state.zoom,
    offsetX: clampAxis(state.offsetX, width * scale),
    offsetY: clampAxis(state.offsetY, height * scale),
  };
}

/** One wheel step: up zooms in by 0.08, down out, kept within 1 to 4 at two decimals. */
export function wheelZoom(state: CropState, deltaY: number, width: number, height: number): CropState {
  if (deltaY === 0) return state;
  const next = Math.round((state.zoom + (deltaY < 0 ? ZOOM_STEP : -ZOOM_STEP)) * 100) / 100;
  const zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, next));
  return clampCrop({ ...state, zoom }, width, height);
}

export function dragCrop(state: CropState, dx: number, dy: number, width: number, height: number): CropState {
  return clampCrop({ ...state, offsetX: state.offsetX + dx, offsetY: state.offsetY + dy }, width, height);
}

export interface SourceRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The image pixels under the hole (the image centred in the box, moved by the offset). */
export function cropSource(state: CropState, width: number, height: number): SourceRect {
  const scale = baseScale(width, height) * state.zoom;
  const left = CROP_BOX / 2 + state.offsetX - (width * scale) / 2;
  const top = CROP_BOX / 2 + state.offsetY - (height * scale) / 2;
  const x = Math.max(0, (CROP_HOLE_AT - left) / scale);
  const y = Math.max(0, (CROP_HOLE_AT - top) / scale);
  const size = CROP_HOLE / scale;
  return { x, y, width: Math.min(size, width - x), height: Math.min(size, height - y) };
}

export function cropOutput(type: string): { type: string; quality?: number; name: string } {
  return type === "image/png"
    ? { type: "image/png", name: "avatar-crop.png" }
    : { type: "image/jpeg", quality: 0.92, name: "avatar-crop.jpg" };
}

// ---- E-mail and password dialogs ----

export const PASSWORD_MIN = 8;
export const CODE_MAX = 6;
export const DEFAULT_COUNTDOWN = 60;

export function passwordAcceptable(password: string): boolean {
  return [...password].length >= PASSWORD_MIN;
}

export function codeAcceptable(code: string): boolean {
  return code.trim() !== "";
}

/** No blank, one "@", a local part and a domain with a "." and two letters after the last. */
export function emailAcceptable(value: string): boolean {
  if (/\s/.test(value)) return false;
  const parts = value.split("@");
  if (parts.length !== 2) return false;
  const [local, domain] = parts as [string, string];
  if (local === "" || domain === "") return false;
  const dot = domain.lastIndexOf(".");
  if (dot < 0) return false;
  return /^\p{L}{2,}$/u.test(domain.slice(dot + 1));
}

export function countdownStart(expireIn: unknown): number {
  return typeof expireIn === "number" && Number.isFinite(expireIn) && expireIn > 0
    ? Math.floor(expireIn)
    : DEFAULT_COUNTDOWN;
}

export type UsageResult = "success" | "fail" | "failLimit" | "timeout" | "oldWrong";

export interface Failure {
  message: string;
  result: UsageResult;
  /** For verification: a new code is requested at once. */
  resend?: boolean;
}

/** The error code of a failure (an envelope or an error), as text. */
export function failureCode(error: unknown): string {
  if (typeof error !== "object" || error === null) return "";
  const code = (error as { code?: unknown }).code;
  return typeof code === "number" || typeof code === "string" ? String(code) : "";
}

export function sendCodeFailure(error: unknown): Failure {
  switch (failureCode(error)) {
    case "200017":
      return { message: "auth_daily_limit_send", result: "failLimit" };
    case "200016":
      return { message: "common_too_many_requests", result: "failLimit" };
    default:
      return { message: "auth_send_code_failed", result: "fail" };
  }
}

export function verifyFailure(error: unknown): Failure {
  switch (failureCode(error)) {
    case "200014":
      return { message: "auth_code_expired", result: "timeout", resend: true };
    case "200015":
      return { message: "auth_too_many_attempts", result: "failLimit", resend: true };
    default:
      return { message: "auth_invalid_code", result: "fail" };
  }
}

export function changePasswordFailure(error: unknown): Failure {
  switch (failureCode(error)) {
    case "200022":
      return { message: "auth_daily_limit_attempts", result: "fail" };
    case "200018":
      return { message: "auth_incorrect_password", result: "oldWrong" };
    default:
      return { message: "auth_update_failed", result: "fail" };
  }
}

/** The lower-case hexadecimal SHA-256 of the text: the only form a password leaves the page in. */
export async function hashPassword(password: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(password));
  return Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, "0")).join("");
}
