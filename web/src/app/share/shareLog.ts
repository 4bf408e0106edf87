// The sharing feature's log lines: each has a dotted event name for the session log and the
// text developers know it by, written once here.
import { logger } from "@/log";

export interface ShareLogLine {
  event: string;
  text: string;
}

export const SHARE_LOG = {
  checkStarted: { event: "share.check.started", text: "[LOG][分享] 审核开始" },
  allRestricted: { event: "share.check.all_restricted", text: "[WARN][分享] 全部受限" },
  checkNonZero: { event: "share.check.refused", text: "[WARN][分享] 审核返回非0" },
  checkFailed: { event: "share.check.failed", text: "[ERROR][分享] 审核异常" },
  uploadStarted: { event: "share.upload.started", text: "[LOG][分享] 上传本地书籍" },
  uploadDone: { event: "share.upload.completed", text: "[LOG][分享] 本地书籍上传完成" },
  uploadFailed: { event: "share.upload.failed", text: "[ERROR][分享] 本地书籍上传异常" },
  createStarted: { event: "share.create.started", text: "[LOG][分享] 创建链接开始" },
  createDone: { event: "share.create.succeeded", text: "[LOG][分享] 创建链接成功" },
  createNonZero: { event: "share.create.refused", text: "[WARN][分享] 创建链接返回非0" },
  createFailed: { event: "share.create.failed", text: "[ERROR][分享] 创建链接异常" },
  detailFailed: { event: "share.detail.failed", text: "Failed to load share books:" },
} as const satisfies Record<string, ShareLogLine>;

export type ShareLog = (
  level: "info" | "warn" | "error",
  line: ShareLogLine,
  metadata?: Record<string, unknown>,
) => void;

export const shareLog: ShareLog = (level, line, metadata = {}) =>
  logger[level](line.event, { message: line.text, ...metadata });
