// The AI layout's flows for one open book: the text version's conversion flows with the checks
// before a start (size, the service's capacity, the confirmation), the completion with the
// generated cover and its dialog, and the confirmations of the switch in each direction.
import {
  type ConversionBook,
  type ConversionDeps,
  type ConversionState,
  createConversion,
} from "../conversion/flows";
import { isFetchableUrl } from "../conversion/rules";
import {
  AI_LAYOUT,
  AI_LAYOUT_USAGE,
  type AiLayoutResult,
  MAX_TEXT_BYTES,
  NO_BACK_CONFIRM,
  NO_FORWARD_CONFIRM,
  NO_START_CONFIRM,
  SOURCE_TXT_UNAVAILABLE,
  isLayoutSource,
} from "./rules";

export interface LayoutDialog {
  title: string;
  content: string;
  okText: string;
}

export interface AiLayoutDeps extends ConversionDeps {
  /** The size of the kept text file, read without its bytes; null when there is none. */
  textFileSize(book: ConversionBook): Promise<number | null>;
  /** The service's capacity query: true when no job can start now. Throws when it fails. */
  capacityFull(): Promise<boolean>;
  info(title: string, content: string): void;
  /** A confirmation with a "don't remind me" box. */
  confirm(dialog: LayoutDialog): Promise<{ ok: boolean; dontRemind: boolean }>;
  /** A 2 s error toast with a retry link. */
  errorWithRetry(key: string, params: Record<string, unknown>, retry: () => void): void;
  /** Local cache members. */
  cached(name: string): boolean;
  remember(name: string): void;
  /** Fetches the cover and keeps it, by its sniffed type, as the book's cover. */
  keepCover(book: ConversionBook, url: string): Promise<void>;
  isSafeCover(url: unknown): boolean;
}

const FORWARD: LayoutDialog = {
  title: "ai_layout_switch_to_optimized",
  content: "ai_layout_recommend_optimized",
  okText: "ai_layout_switch_now",
};
const BACK: LayoutDialog = {
  title: "ai_layout_switch_to_original",
  content: "ai_layout_original_warning",
  okText: "ai_layout_switch_anyway",
};
const START: LayoutDialog = {
  title: "ai_layout_start",
  content: "ai_layout_preparing",
  okText: "common_confirm",
};

export function createAiLayout(
  deps: AiLayoutDeps,
  onState: (state: ConversionState) => void = () => undefined,
) {
  const result = (value: AiLayoutResult) => deps.usage({ id: AI_LAYOUT_USAGE, result: value });

  /** Asks unless the member says not to; a checked box is kept once the dialog is accepted. */
  async function confirmed(member: string, dialog: LayoutDialog, usageId?: string): Promise<boolean> {
    const asks = !deps.cached(member);
    if (usageId) deps.usage({ id: usageId, popup: asks ? 1 : 0 });
    if (!asks) return true;
    const answer = await deps.confirm(dialog);
    if (answer.ok && answer.dontRemind) deps.remember(member);
    return answer.ok;
  }

  async function mayStart(): Promise<boolean> {
    const size = await deps.textFileSize(deps.book()).catch(() => null);
    if (size !== null && size > MAX_TEXT_BYTES) {
      deps.info("ai_layout_file_too_large", "ai_layout_file_too_large_desc");
      result("file_too_large");
      return false;
    }
    let full: boolean;
    try {
      full = await deps.capacityFull();
    } catch {
      return false;
    }
    if (full) {
      deps.info("ai_layout_please_wait", "ai_layout_too_many_users");
      result("no_seat");
      return false;
    }
    if (!(await confirmed(NO_START_CONFIRM, START))) {
      result("confirm_denied");
      return false;
    }
    return true;
  }

  async function askCompleted(): Promise<boolean> {
    const coverUrl = conversion.state().status?.coverUrl;
    if (isFetchableUrl(coverUrl) && deps.isSafeCover(coverUrl)) {
      const text = { ...deps.book(), coverImageUrl: coverUrl } as ConversionBook;
      await deps.saveBooks([text]);
      void deps.keepCover(text, coverUrl).catch(() => undefined);
    }
    deps.usage({ id: "show_reader_aiLayout_complete" });
    result("succeed");
    const viewNow = await deps.askCompleted();
    deps.usage({ id: viewNow ? "click_reader_aiLayout_view" : "click_reader_aiLayout_view_later" });
    return viewNow;
  }

  const conversion = createConversion(
    {
      ...deps,
      mayStart,
      askCompleted,
      // The completion dialog shows once per job: until the config says it was handled.
      takePendingNotice: () => !deps.config().transformDoneConfirmed,
      addPendingNotice: () => undefined,
      markShown: () => undefined,
      showBadge: () => undefined,
      showFailureNotice: (retry) => {
        if (retry) deps.errorWithRetry("ai_layout_failed", {}, retry);
      },
      closeFailureNotice: () => undefined,
      uploadFailed: (title, retry) => {
        deps.errorWithRetry("library_upload_fail", { title }, retry);
        result("upload_failed");
      },
    },
    AI_LAYOUT,
    onState,
  );

  // A second click while a start still checks or asks joins it.
  let starting: Promise<void> | null = null;
  const start = () => (starting ??= conversion.start().finally(() => (starting = null)));

  let switching: Promise<void> | null = null;
  const once = (run: () => Promise<void>) => {
    switching ??= run().finally(() => (switching = null));
    return switching;
  };

  /** The optimised version, after the forward confirmation. */
  const open = () =>
    once(async () => {
      if (!(await confirmed(NO_FORWARD_CONFIRM, FORWARD, "click_reader_aiLayout_switch"))) return;
      await conversion.openTextVersion();
    });

  /** Back to the text book, after the back confirmation. */
  const back = () =>
    once(async () => {
      if (!(await confirmed(NO_BACK_CONFIRM, BACK, "click_reader_aiLayout_switch_ori"))) return;
      try {
        const key = deps.book().sourceBookId;
        const sources = deps.library().filter(isLayoutSource);
        const text =
          (key && sources.find((record) => record.bookId === key)) ||
          (key && sources.find((record) => record.hash === key));
        if (!text) throw new Error(SOURCE_TXT_UNAVAILABLE);
        await deps.saveConfig({});
        await conversion.carryAndSwitch(text.hash);
      } catch (error) {
        deps.switchFailed?.(error);
        deps.error("common_operation_failed");
      }
    });

  return {
    refresh: conversion.refresh,
    follow: conversion.follow,
    start,
    open,
    back,
    state: conversion.state,
    close: conversion.close,
  };
}

export type AiLayout = ReturnType<typeof createAiLayout>;
