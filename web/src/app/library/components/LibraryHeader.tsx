// The page header: the title, the find-books button and the add menu (files, text, a new
// category, and the web library for signed-in users outside the domestic market).
import { PlusOutlined, SearchOutlined } from "@ant-design/icons";
import { App, Button, Dropdown, type MenuProps } from "antd";
import { useRef } from "react";
import { openUrl } from "@/bridge";
import { useTranslation } from "@/frame/i18n";
import { SUPPORTED_EXTENSIONS } from "@/store/import/formats";

/** The web version's library page, a deployment setting; unset it stays on this computer. */
export const WEB_LIBRARY_URL: string = (() => {
  const value: unknown = import.meta.env.VITE_QV_WEB_LIBRARY_URL;
  return typeof value === "string" && value.trim() ? value.trim() : "https://localhost/library";
})();

export const PICKER_ACCEPT = SUPPORTED_EXTENSIONS.map((extension) => `.${extension}`).join(", ");

export type AddAction = "file" | "text" | "group" | "googleDrive";

export interface LibraryHeaderProps {
  domestic: boolean;
  signedIn: boolean;
  groupSelected: boolean;
  onFiles: (files: File[]) => void;
  onText: () => void;
  onGroup: () => void;
  onFindBooks: () => void;
  onSelect: () => void;
}

/** The id of the add menu's file input, which the empty shelf's import button opens too. */
export const FILE_INPUT_ID = "library-file-input";

export function LibraryHeader(props: LibraryHeaderProps) {
  const { t } = useTranslation();
  const { modal, message } = App.useApp();
  const input = useRef<HTMLInputElement>(null);

  const openWebLibrary = async () => {
    const open = await modal.confirm({
      title: t("library_import_gdrive_web_title"),
      content: t("library_import_gdrive_web_content"),
      okText: t("library_import_gdrive_web_open"),
      cancelText: t("common_cancel"),
    });
    if (!open) return;
    await openUrl(WEB_LIBRARY_URL).catch(() => message.error(t("common_operation_failed")));
  };

  const items: NonNullable<MenuProps["items"]> = [
    { key: "file", label: t("library_import_title") },
    { key: "text", label: t("library_input_text") },
  ];
  if (!props.groupSelected) items.push({ key: "group", label: t("library_collection_new") });
  if (!props.domestic && props.signedIn) items.push({ key: "googleDrive", label: "Google Drive" });

  const onMenu = (key: AddAction) => {
    if (key === "file") input.current?.click();
    else if (key === "text") props.onText();
    else if (key === "group") props.onGroup();
    else void openWebLibrary();
  };

  return (
    <header className="library-header">
      <h1>{t("nav_my_library")}</h1>
      <div className="library-header-actions">
        {!props.domestic && (
          <Button icon={<SearchOutlined />} onClick={props.onFindBooks}>
            {t("nav_find_books")}
          </Button>
        )}
        <Button onClick={props.onSelect} className="library-select-button">
          ✓
        </Button>
        <Dropdown trigger={["click"]} menu={{ items, onClick: ({ key }) => onMenu(key as AddAction) }}>
          <Button type="primary" icon={<PlusOutlined />} className="library-add-button">
            {t("library_add")}
          </Button>
        </Dropdown>
        <input
          ref={input}
          type="file"
          multiple
          hidden
          id={FILE_INPUT_ID}
          data-testid="library-file-input"
          accept={PICKER_ACCEPT}
          onChange={(event) => {
            const files = [...(event.target.files ?? [])];
            event.target.value = "";
            if (files.length > 0) props.onFiles(files);
          }}
        />
      </div>
    </header>
  );
}
