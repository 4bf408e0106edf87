// The small dialogs of the library: rename (20 name units), category name (new or rename) and
// category selection. Each is mounted while it is open, so it starts from its props.
import { Input, Modal, Radio, Space } from "antd";
import { useState } from "react";
import { useTranslation } from "@/frame/i18n";
import { checkGroupName, cutName, NAME_LIMIT, nameUnits, type LibraryGroup } from "@/store/shelf";

export function RenameDialog({
  open,
  initial,
  onSubmit,
  onClose,
}: {
  open: boolean;
  initial: string;
  onSubmit: (title: string) => Promise<boolean>;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [value, setValue] = useState(() => cutName(initial));
  const [busy, setBusy] = useState(false);
  const title = value.trim();
  return (
    <Modal
      open={open}
      title={t("library_rename_hint")}
      okText={t("common_confirm")}
      cancelText={t("common_cancel")}
      okButtonProps={{ disabled: !title, loading: busy }}
      onCancel={onClose}
      destroyOnHidden
      onOk={async () => {
        setBusy(true);
        const done = await onSubmit(title);
        setBusy(false);
        if (done) onClose();
      }}
    >
      <Input
        autoFocus
        aria-label={t("library_rename_hint")}
        value={value}
        placeholder={t("library_rename_hint")}
        onChange={(event) => setValue(cutName(event.target.value))}
        suffix={`${Math.ceil(nameUnits(value))}/${NAME_LIMIT}`}
      />
    </Modal>
  );
}

export function GroupNameDialog({
  open,
  initial,
  otherNames,
  onSubmit,
  onClose,
}: {
  open: boolean;
  initial: string;
  otherNames: readonly string[];
  onSubmit: (name: string) => Promise<boolean>;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [value, setValue] = useState(initial);
  const [error, setError] = useState("");
  return (
    <Modal
      open={open}
      title={t("library_collection_new")}
      okText={t("common_confirm")}
      cancelText={t("common_cancel")}
      okButtonProps={{ disabled: !value.trim() }}
      onCancel={onClose}
      destroyOnHidden
      onOk={async () => {
        const check = checkGroupName(value, otherNames);
        if (!check.ok) {
          if (check.error === "exists") setError(t("library_collection_name_exists"));
          return;
        }
        if (await onSubmit(check.name)) onClose();
      }}
    >
      <Input
        autoFocus
        aria-label={t("library_collection_new")}
        value={value}
        maxLength={50}
        onChange={(event) => setValue(event.target.value)}
        status={error ? "error" : undefined}
      />
      {error && <div className="dialog-error">{error}</div>}
    </Modal>
  );
}

const NONE = "\u0000none";

export function GroupSelectDialog({
  open,
  groups,
  initial,
  onCreate,
  onSubmit,
  onClose,
}: {
  open: boolean;
  groups: readonly LibraryGroup[];
  initial: string | null;
  onCreate: () => void;
  onSubmit: (groupId: string | null) => Promise<boolean>;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [value, setValue] = useState<string>(initial || NONE);
  return (
    <Modal
      open={open}
      title={t("library_collection_select")}
      okText={t("common_save")}
      cancelText={t("common_cancel")}
      onCancel={onClose}
      destroyOnHidden
      onOk={async () => {
        if (await onSubmit(value === NONE ? null : value)) onClose();
      }}
    >
      <Radio.Group value={value} onChange={(event) => setValue(event.target.value as string)}>
        <Space direction="vertical">
          {groups.map((group) => (
            <Radio key={group.groupId} value={group.groupId}>
              {group.title}
            </Radio>
          ))}
          <Radio value={NONE}>{t("library_collection_remove")}</Radio>
        </Space>
      </Radio.Group>
      <div>
        <a onClick={onCreate}>{t("library_collection_new")}</a>
      </div>
    </Modal>
  );
}
