// The batch bar of selection mode: select all, move, cover, share, pin or unpin, delete.
import { Button, Space } from "antd";
import { Trans } from "react-i18next";
import { i18n, useTranslation } from "@/frame/i18n";
import type { BatchAbilities } from "@/store/shelf";

export type BatchAction = "all" | "move" | "cover" | "share" | "pin" | "unpin" | "delete" | "done";

export function BatchBar({
  abilities,
  onAction,
}: {
  abilities: BatchAbilities;
  onAction: (action: BatchAction) => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="batch-bar" role="toolbar">
      <span className="batch-count">
        <Trans
          i18n={i18n}
          i18nKey="library_batch_items_selected"
          values={{ count: abilities.count }}
          components={{ bold: <b /> }}
        />
      </span>
      <Space wrap>
        <Button onClick={() => onAction("all")}>✓</Button>
        <Button disabled={!abilities.canMove} onClick={() => onAction("move")}>
          {t("library_collection_move")}
        </Button>
        {abilities.canCover && <Button onClick={() => onAction("cover")}>{t("library_cover_edit")}</Button>}
        {abilities.canShare && <Button onClick={() => onAction("share")}>{t("common_share")}</Button>}
        <Button disabled={!abilities.canPin} onClick={() => onAction(abilities.unpin ? "unpin" : "pin")}>
          {t(abilities.unpin ? "library_book_unpin" : "library_book_pin")}
        </Button>
        <Button danger disabled={!abilities.canDelete} onClick={() => onAction("delete")}>
          {t("common_delete")}
        </Button>
        <Button type="text" onClick={() => onAction("done")}>
          {t("common_cancel")}
        </Button>
      </Space>
    </div>
  );
}
