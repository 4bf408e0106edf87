// The AI layout's flows bound to the running application: the text version's bindings, with the
// AI layout's events, texts, dialogs, capacity query, kept text size and generated cover.
import { createElement, type ReactNode } from "react";
import { Checkbox } from "antd";
import type { MessageInstance } from "antd/es/message/interface";
import type { HookAPI as ModalApi } from "antd/es/modal/useModal";
import { i18n } from "@/frame/i18n";
import { getLocalCacheItem, setLocalCacheItems } from "@/frame/localCache";
import { logger } from "@/log";
import { apiBase, eventBus, httpClient, type Envelope } from "@/services";
import { bookCoverPath, currentDatabaseName, getAppService } from "@/store";
import type { BookRecord } from "@/store/types";
import { isSafeCoverUrl, storableCover, storeRemoteCover } from "@/store/covers";
import { applicationConversionDeps } from "../conversion/appDeps";
import { READER_EVENTS } from "../events";
import type { AiLayoutDeps } from "./flows";

const DOWNLOAD_MESSAGE = "txt-ai-layout-download";
const TOAST_SECONDS = 2;

/** The page's message and dialog functions (from the component library's app context). */
export interface LayoutUi {
  message: MessageInstance;
  modal: ModalApi;
}

const t = (key: string, params?: Record<string, unknown>) => i18n.t(key, params);

function withRetry(text: string, retry: () => void, close: () => void): ReactNode {
  return createElement(
    "span",
    null,
    `${text} `,
    createElement(
      "a",
      {
        role: "button",
        "data-testid": "ai-layout-retry",
        onClick: () => {
          close();
          retry();
        },
      },
      t("common_retry"),
    ),
  );
}

export function applicationLayoutDeps(bookKey: string, ui: LayoutUi): AiLayoutDeps | null {
  const base = applicationConversionDeps(bookKey);
  if (!base) return null;
  return {
    ...base,
    publish: ({ percent }) => {
      void eventBus.dispatch("txtTransformPercentChange", { percent }).catch(() => undefined);
      void eventBus
        .dispatch(READER_EVENTS.transformStatus, { bookKey, type: "txt", percent })
        .catch(() => undefined);
    },
    showLasting: (key) => {
      void ui.message.open({ type: "loading", content: t(key), key: DOWNLOAD_MESSAGE, duration: 0 });
      return () => ui.message.destroy(DOWNLOAD_MESSAGE);
    },
    askCompleted: () =>
      new Promise<boolean>((resolve) => {
        ui.modal.confirm({
          title: t("ai_layout_completed"),
          content: t("ai_layout_ready_hint"),
          okText: t("common_view_now"),
          cancelText: t("common_later"),
          onOk: () => resolve(true),
          onCancel: () => resolve(false),
        });
      }),
    textFileSize: async (book) => {
      const service = await getAppService();
      const { file } = await service.transferFiles().read(book as BookRecord);
      return file.size;
    },
    capacityFull: async () => {
      const answer = await httpClient.get<Envelope<{ isFull?: unknown }>>(
        `${apiBase}/bookshelves/books/toepub/status`,
        { silent: true },
      );
      if (Number(answer.code) !== 0) throw new Error("No capacity answer");
      return answer.data?.isFull === true;
    },
    info: (title, content) => void ui.modal.info({ title: t(title), content: t(content) }),
    confirm: (dialog) =>
      new Promise((resolve) => {
        let dontRemind = false;
        ui.modal.confirm({
          title: t(dialog.title),
          content: createElement(
            "div",
            null,
            createElement("p", null, t(dialog.content)),
            createElement(
              Checkbox,
              { onChange: (event) => (dontRemind = event.target.checked) },
              t("common_dont_remind"),
            ),
          ),
          okText: t(dialog.okText),
          cancelText: t("common_cancel"),
          onOk: () => resolve({ ok: true, dontRemind }),
          onCancel: () => resolve({ ok: false, dontRemind }),
        });
      }),
    errorWithRetry: (key, params, retry) => {
      const toast = `${bookKey}-ai-layout`;
      void ui.message.open({
        type: "error",
        key: toast,
        duration: TOAST_SECONDS,
        content: withRetry(t(key, params), retry, () => ui.message.destroy(toast)),
      });
    },
    cached: (name) => getLocalCacheItem(name) === true,
    remember: (name) => setLocalCacheItems({ [name]: true }),
    isSafeCover: (url) => isSafeCoverUrl(url),
    keepCover: async (book, url) => {
      const response = await fetch(url, { credentials: "omit" });
      if (!response.ok) return;
      const cover = await storableCover(await response.blob());
      if (!cover) return;
      await storeRemoteCover(currentDatabaseName(), url, await cover.arrayBuffer(), cover.type);
      // The book's own cover file is what the shelf shows of it, now and after a restart.
      const service = await getAppService();
      await service.fs.writeFile(bookCoverPath(book as BookRecord), "Books", cover);
    },
    switchFailed: (error) =>
      logger.warn("reader.ai_layout.switch_failed", {
        message: error instanceof Error ? error.message : String(error),
      }),
  };
}
