// The attachment rules of a feedback draft: what a picked file is, whether it may join, and the
// limits of one draft. Plain functions; the drawer shows the warnings they name.
export const MAX_ATTACHMENTS = 9;
export const MAX_TOTAL_BYTES = 209_715_200;
export const MAX_IMAGE_BYTES = 10_485_760;
export const MAX_VIDEO_BYTES = 104_857_600;
export const MAX_TEXT_LENGTH = 200;

export const ATTACHMENT_ACCEPT =
  "image/*,video/*,.jpg,.jpeg,.png,.gif,.webp,.bmp,.mp4,.mov,.m4v,.webm,.mkv,.3gp,.avi,.svg";

const IMAGE_NAME = /\.(jpe?g|png|gif|webp|bmp)$/i;
const VIDEO_NAME = /\.(mp4|mov|m4v|webm|mkv|3gp|avi)$/i;
const REFUSED_NAME = /\.(heic|heif|tiff?|svgz)$/i;
const REFUSED_TYPE = /^image\/(heic|heif|tiff)$/i;

export type AttachmentKind = "image" | "video";

export interface PickedFile {
  name: string;
  type: string;
  size: number;
}

export function isSvg(file: PickedFile): boolean {
  const type = file.type.toLowerCase();
  return /\.svgz?$/i.test(file.name) || type === "image/svg+xml" || type === "image/svg";
}

export function kindOf(file: PickedFile): AttachmentKind | null {
  const type = file.type.toLowerCase();
  if (type.startsWith("image/")) return "image";
  if (type.startsWith("video/")) return "video";
  if (type) return null;
  if (IMAGE_NAME.test(file.name)) return "image";
  if (VIDEO_NAME.test(file.name)) return "video";
  return null;
}

/** The outcome of checking one picked file (SVG files are converted before this check). */
export type FileVerdict =
  | { ok: true; kind: AttachmentKind }
  | { ok: false; warning: "str_feedback_image_format_unsupported" | "str_feedback_attach_only_image" }
  | { ok: false; warning: "str_feedback_attach_oversized"; name: string };

export function checkFile(file: PickedFile): FileVerdict {
  if (REFUSED_NAME.test(file.name) || REFUSED_TYPE.test(file.type))
    return { ok: false, warning: "str_feedback_image_format_unsupported" };
  const kind = kindOf(file);
  if (!kind) return { ok: false, warning: "str_feedback_attach_only_image" };
  const limit = kind === "image" ? MAX_IMAGE_BYTES : MAX_VIDEO_BYTES;
  if (file.size > limit) return { ok: false, warning: "str_feedback_attach_oversized", name: file.name };
  return { ok: true, kind };
}

/** Whether accepted files may join a draft as a whole: none is added when one limit would break. */
export type BatchVerdict =
  | { ok: true }
  | { ok: false; warning: "str_feedback_attach_max_image"; n: number }
  | { ok: false; warning: "str_feedback_attach_total_oversize"; size: string };

export function checkBatch(
  existing: readonly { size: number }[],
  added: readonly { size: number }[],
): BatchVerdict {
  if (existing.length + added.length > MAX_ATTACHMENTS)
    return { ok: false, warning: "str_feedback_attach_max_image", n: MAX_ATTACHMENTS };
  const total = [...existing, ...added].reduce((sum, item) => sum + item.size, 0);
  if (total > MAX_TOTAL_BYTES)
    return {
      ok: false,
      warning: "str_feedback_attach_total_oversize",
      size: `${(MAX_TOTAL_BYTES / 1_048_576).toFixed(1)} MB`,
    };
  return { ok: true };
}

export type UploadStatus = "pending" | "uploading" | "done" | "error";

export interface DraftAttachmentState {
  size: number;
  uploadStatus: UploadStatus;
  uploadId?: string;
}

/** The submit button's rule. */
export function canSubmit(
  text: string,
  attachments: readonly DraftAttachmentState[],
  submitting: boolean,
): boolean {
  if (submitting) return false;
  if (!text.trim() || text.length > MAX_TEXT_LENGTH) return false;
  if (attachments.reduce((sum, item) => sum + item.size, 0) > MAX_TOTAL_BYTES) return false;
  return attachments.every((item) => item.uploadStatus === "done" && Boolean(item.uploadId));
}

/** Shown progress: the reported share, held at 99 until the upload returns. */
export function uploadPercent(progress: number, total: number): number {
  if (total <= 0) return 0;
  return Math.max(0, Math.min(99, Math.round((progress / total) * 100)));
}
