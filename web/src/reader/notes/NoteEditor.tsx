// The note editor dialog: it runs the mark operation for an account, reports the outcome to its
// caller, and exists only while open.
import { DeleteOutlined } from "@ant-design/icons";
import { App, Button, Input, Modal } from "antd";
import { useState } from "react";
import { useTranslation } from "@/frame/i18n";
import { deleteNoteOf, saveNote, type EditorDeps, type NoteInfo, type NoteOutcome } from "./editing";
import { LIMITS } from "./marks";
import "./notes.css";

export interface NoteEditorProps {
  info: NoteInfo;
  deps: EditorDeps;
  onSuccess: (outcome: NoteOutcome, info: NoteInfo) => void;
  onError: (error: unknown) => void;
  onCancel: () => void;
}

export function NoteEditor({ info, deps, onSuccess, onError, onCancel }: NoteEditorProps) {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const [note, setNote] = useState(typeof info.note === "string" ? info.note : "");
  const [busy, setBusy] = useState(false);

  const run = async (work: () => ReturnType<typeof saveNote>) => {
    setBusy(true);
    try {
      const result = await work();
      if (result.kind === "warned") void message.warning(t(result.message));
      else if (result.kind === "reported") onSuccess(result.outcome, result.info);
    } catch (error) {
      console.error(error);
      onError(error);
    } finally {
      setBusy(false);
    }
  };

  const canDelete = Boolean(info.id) && typeof info.note === "string" && info.note !== "";
  return (
    <Modal
      open
      width={430}
      centered
      title={<div className="note-editor-title">{t("reader_note_label")}</div>}
      onCancel={onCancel}
      footer={
        <div className="note-editor-footer">
          {canDelete ? (
            <Button
              type="link"
              danger
              data-testid="note-editor-delete"
              icon={<DeleteOutlined />}
              disabled={busy}
              onClick={() => void run(() => deleteNoteOf(info, deps))}
            >
              {t("common_delete")}
            </Button>
          ) : (
            <span />
          )}
          <Button
            type="primary"
            data-testid="note-editor-save"
            loading={busy}
            disabled={note === ""}
            onClick={() => void run(() => saveNote(info, note, deps))}
          >
            {t("common_save")}
          </Button>
        </div>
      }
    >
      <div className="note-editor-text">{info.text}</div>
      <Input.TextArea
        variant="filled"
        rows={8}
        maxLength={LIMITS.note}
        placeholder={t("reader_note_thoughts_placeholder")}
        value={note}
        autoFocus={!info.id}
        onChange={(event) => setNote(event.target.value)}
        data-testid="note-editor-input"
      />
    </Modal>
  );
}
