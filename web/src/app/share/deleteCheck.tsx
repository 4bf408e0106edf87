// The delete check `check` of the sharing feature, bound to a page: offline nothing is checked; the
// pre-check's shared books get their own confirmation (with "skip" for several books or a
// category), which then stands in for the caller's.
import { Checkbox, type App } from "antd";
import { logger } from "@/log";
import { apiBase } from "@/services/config";
import { httpClient, type Envelope } from "@/services/httpClient";
import { currentDatabaseName } from "@/store";
import type { DeleteCheckDeps, PreCheckAnswer } from "@/store/shelf";

type Translate = (key: string, options?: Record<string, unknown>) => string;

/** The shared-book confirmation: the shared books listed as text, "skip" when offered. */
export function confirmSharedDelete(
  modal: ReturnType<typeof App.useApp>["modal"],
  t: Translate,
): DeleteCheckDeps["confirm"] {
  return async (shared, options) => {
    let skip = false;
    const confirmed = await modal.confirm({
      title: t("library_delete_title"),
      okText: t("common_delete"),
      okButtonProps: { danger: true },
      cancelText: t("common_cancel"),
      content: (
        <div>
          <p>{t(options.multi ? "share_delete_shared_multi_confirm" : "share_delete_shared_confirm")}</p>
          <ul>
            {shared.map((book) => (
              <li key={book.hash}>{book.title}</li>
            ))}
          </ul>
          {options.offerSkip && (
            <Checkbox onChange={(event) => (skip = event.target.checked)}>{t("share_skip_files")}</Checkbox>
          )}
        </div>
      ),
    });
    return { confirmed: Boolean(confirmed), skip };
  };
}

export function sharedDeleteCheckDeps(confirm: DeleteCheckDeps["confirm"]): DeleteCheckDeps {
  return {
    online: () => navigator.onLine && currentDatabaseName() !== "AppFileSystem",
    preCheck: async (bookIds) => {
      const answer = await httpClient.post<Envelope<PreCheckAnswer>>(
        `${apiBase}/bookshelves/books/pre-check`,
        { bookIds },
        { silent: true },
      );
      return answer.data ?? {};
    },
    confirm,
    log: (text, error) =>
      logger.error("share.delete.pre_check_failed", {
        message: text,
        error: error instanceof Error ? error.message : String(error),
      }),
  };
}
