// The text dialog: typed or pasted text (pasted text reduced to plain text first) up to 200,000
// units, saved as a text file named by its first line.
import { App, Input, Modal } from "antd";
import { useState, type ClipboardEvent } from "react";
import { useTranslation } from "@/frame/i18n";
import { TEXT_LIMIT, cleanPastedText, cutToUnits, titleFromText } from "@/store/shelf";

export function textFileOf(text: string, fallbackTitle: string): File {
  return new File([text], titleFromText(text, fallbackTitle), { type: "text/plain;charset=utf-8" });
}

export function TextDialog({
  open,
  onSave,
  onClose,
}: {
  open: boolean;
  onSave: (file: File) => Promise<void>;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);

  const accept = (next: string) => {
    const result = cutToUnits(next, TEXT_LIMIT);
    if (result.cut) void message.warning(t("library_input_text_too_long"));
    setText(result.text);
  };

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    event.preventDefault();
    const pasted = cleanPastedText(event.clipboardData.getData("text/plain"));
    const area = event.currentTarget;
    const start = area.selectionStart ?? text.length;
    const end = area.selectionEnd ?? text.length;
    accept(text.slice(0, start) + pasted + text.slice(end));
  };

  return (
    <Modal
      open={open}
      title={t("library_input_text")}
      okText={t("common_save")}
      cancelText={t("common_cancel")}
      okButtonProps={{ disabled: !text.trim(), loading: busy }}
      onCancel={onClose}
      width={640}
      destroyOnHidden
      afterClose={() => setText("")}
      onOk={async () => {
        setBusy(true);
        try {
          await onSave(textFileOf(text, t("library_text_default_title")));
          onClose();
        } finally {
          setBusy(false);
        }
      }}
    >
      <Input.TextArea
        aria-label={t("library_input_text")}
        className="text-dialog-area"
        autoSize={{ minRows: 12, maxRows: 20 }}
        value={text}
        onPaste={onPaste}
        onChange={(event) => accept(event.target.value)}
      />
    </Modal>
  );
}
