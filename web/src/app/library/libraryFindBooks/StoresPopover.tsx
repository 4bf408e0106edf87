// The stores pop-over of the start view: the chosen stores and the results per store.
import { App, Button, Checkbox, InputNumber, Popover } from "antd";
import { useState } from "react";
import { Trans } from "react-i18next";
import { i18n, useTranslation } from "@/frame/i18n";
import { logger } from "@/log";
import { useWebLog } from "@/frame/weblog";
import { saveStoreSettings } from "./api";
import { FIND_BOOKS_USAGE } from "./usage";
import {
  clampResultSize,
  createStoreSaver,
  DEFAULT_RESULT_SIZE,
  initialSelection,
  MAX_RESULT_SIZE,
  MIN_RESULT_SIZE,
  writeStoreSettings,
  type StoreSettings,
} from "./storeSettings";

const save = createStoreSaver({
  post: saveStoreSettings,
  log: (level, message, fields) => logger[level](message, fields),
  newId: () => crypto.randomUUID(),
});

export function StoresPopover({
  settings,
  onSaved,
}: {
  settings: StoreSettings;
  onSaved: (next: StoreSettings) => void;
}) {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const { logActionDynamic } = useWebLog();
  const [open, setOpen] = useState(false);
  const [chosen, setChosen] = useState<string[]>([]);
  const [size, setSize] = useState<number | null>(settings.storeResultSize);
  const [saving, setSaving] = useState(false);
  const all = settings.bookStores.map((store) => store.id);

  const onOpenChange = (next: boolean) => {
    if (next) {
      logActionDynamic({ id: FIND_BOOKS_USAGE.storesShown, action: "show" });
      setChosen(initialSelection(settings));
      setSize(settings.storeResultSize);
    }
    setOpen(next);
  };

  const onSave = async () => {
    setSaving(true);
    const outcome = await save(chosen, size ?? DEFAULT_RESULT_SIZE);
    setSaving(false);
    if (outcome === "saved" || outcome === "failed")
      logActionDynamic({
        id: FIND_BOOKS_USAGE.storesSaved,
        action: "logic",
        result: outcome === "saved" ? "success" : "fail",
        storeCount: chosen.length,
        size: clampResultSize(size ?? DEFAULT_RESULT_SIZE),
      });
    if (outcome === "failed") {
      void message.error(t("common_operation_failed"));
      return;
    }
    if (outcome !== "saved") return;
    const next = {
      ...settings,
      userStores: settings.bookStores.filter((store) => chosen.includes(store.id)),
      storeResultSize: clampResultSize(size ?? DEFAULT_RESULT_SIZE),
    };
    writeStoreSettings(next);
    onSaved(next);
    setOpen(false);
  };

  const content = (
    <div className="find-stores" data-testid="find-stores">
      <Checkbox
        checked={chosen.length > 0 && chosen.length === all.length}
        indeterminate={chosen.length > 0 && chosen.length < all.length}
        onChange={(event) => setChosen(event.target.checked ? all : [])}
      >
        {t("common_select_all")}
      </Checkbox>
      <div className="find-stores-count">
        <Trans
          i18n={i18n}
          i18nKey="find_books_stores_selected"
          values={{ count: chosen.length }}
          components={{ bold: <b /> }}
        />
      </div>
      <Checkbox.Group
        className="find-stores-list"
        value={chosen}
        onChange={(values) => setChosen(values as string[])}
      >
        {settings.bookStores.map((store) => (
          <Checkbox key={store.id} value={store.id} data-store={store.id}>
            {store.name}
          </Checkbox>
        ))}
      </Checkbox.Group>
      <label className="find-stores-size">
        <span>{t("find_books_results_per_store")}</span>
        <InputNumber
          min={MIN_RESULT_SIZE}
          max={MAX_RESULT_SIZE}
          precision={0}
          value={size}
          onChange={(value) => setSize(value === null ? DEFAULT_RESULT_SIZE : value)}
        />
      </label>
      <Button
        type="primary"
        block
        loading={saving}
        disabled={chosen.length === 0}
        onClick={() => void onSave()}
      >
        {t("common_save")}
      </Button>
    </div>
  );

  return (
    <Popover trigger="click" open={open} onOpenChange={onOpenChange} content={content} placement="bottomLeft">
      <Button className="find-stores-button" data-testid="find-stores-button">
        <Trans
          i18n={i18n}
          i18nKey="find_books_stores_selected"
          values={{ count: settings.userStores.length }}
          components={{ bold: <b /> }}
        />
      </Button>
    </Popover>
  );
}
