// The import progress pill at the bottom right: the running count, then the result.
import { CloseOutlined } from "@ant-design/icons";
import { App, Button } from "antd";
import { Trans } from "react-i18next";
import { useStore } from "zustand";
import { i18n, useTranslation } from "@/frame/i18n";
import { importStore } from "@/store/import/importStore";

export function ImportPill() {
  const { t } = useTranslation();
  const { modal } = App.useApp();
  const state = useStore(importStore);
  if (state.importingStatus === 0) return null;
  const close = async () => {
    if (state.importingStatus === 2) {
      state.reset();
      return;
    }
    const cancel = await modal.confirm({
      title: t("library_import_cancel_confirm"),
      content: t("library_import_cancel_warning"),
      okText: t("library_import_cancel_btn"),
      cancelText: t("library_import_continue"),
    });
    if (!cancel) return;
    importStore.getState().abortController?.abort();
    importStore.getState().reset();
  };
  return (
    <div className="import-pill" role="status">
      {state.importingStatus === 1 ? (
        <Trans
          i18n={i18n}
          i18nKey="library_import_progress_files"
          values={{ current: state.currentImportIndex, all: state.allImportingCount }}
          components={{ bold: <b /> }}
        />
      ) : (
        <Trans
          i18n={i18n}
          i18nKey="library_import_completed"
          values={{ success: state.importingSuccess, fail: state.importingFail }}
          components={{ bold: <b /> }}
        />
      )}
      <Button
        type="text"
        size="small"
        icon={<CloseOutlined />}
        aria-label={t("common_close")}
        onClick={() => void close()}
      />
    </div>
  );
}
