// The feedback composer: a text of at most 200 characters, the attachment grid with sequential
// uploads, and the submit button under the draft rules. File names and texts render as text.
import { Button, App as AntApp, Input, Progress } from "antd";
import { useEffect, useRef, useSyncExternalStore, useState } from "react";
import { useTranslation } from "@/frame/i18n";
import {
  ATTACHMENT_ACCEPT,
  canSubmit,
  checkBatch,
  checkFile,
  isSvg,
  MAX_IMAGE_BYTES,
  MAX_TEXT_LENGTH,
  type AttachmentKind,
} from "@/services/feedback/attachments";
import type { DraftStore } from "@/services/feedback/drafts";
import { SVG_NOT_SUPPORTED, svgToPng } from "@/services/feedback/svg";

export interface ComposerProps {
  drafts: DraftStore;
  draftKey: string;
  label: string;
  placeholder: string;
  submitLabel: string;
  onSubmit(text: string, images: string[], videos: string[]): Promise<boolean>;
}

export function Composer({ drafts, draftKey, label, placeholder, submitLabel, onSubmit }: ComposerProps) {
  const { t } = useTranslation();
  const { message } = AntApp.useApp();
  const picker = useRef<HTMLInputElement>(null);
  const text = useRef<HTMLTextAreaElement>(null);
  const [submitting, setSubmitting] = useState(false);
  useSyncExternalStore(drafts.subscribe, drafts.version);
  useEffect(() => {
    drafts.open(draftKey);
    const timer = window.setTimeout(() => text.current?.focus(), 60);
    return () => window.clearTimeout(timer);
  }, [drafts, draftKey]);
  const draft = drafts.get(draftKey);

  const pick = async (files: File[]) => {
    const accepted: { file: File; type: AttachmentKind }[] = [];
    for (const picked of files) {
      let file = picked;
      if (isSvg(file) && !/\.svgz$/i.test(file.name)) {
        if (file.size > MAX_IMAGE_BYTES) {
          void message.warning(t("str_feedback_attach_oversized", { list: file.name }));
          continue;
        }
        try {
          file = await svgToPng(file);
        } catch {
          void message.warning(t(SVG_NOT_SUPPORTED));
          continue;
        }
      }
      const verdict = checkFile(file);
      if (!verdict.ok) {
        void message.warning(
          verdict.warning === "str_feedback_attach_oversized"
            ? t(verdict.warning, { list: verdict.name })
            : t(verdict.warning),
        );
        continue;
      }
      accepted.push({ file, type: verdict.kind });
    }
    if (accepted.length === 0) return;
    const batch = checkBatch(
      draft.attachments,
      accepted.map(({ file }) => file),
    );
    if (!batch.ok) {
      void message.warning(
        batch.warning === "str_feedback_attach_max_image"
          ? t(batch.warning, { n: batch.n })
          : t(batch.warning, { size: batch.size }),
      );
      return;
    }
    drafts.add(draftKey, accepted);
  };

  const submit = async () => {
    setSubmitting(true);
    try {
      const done = draft.attachments;
      const ids = (kind: AttachmentKind) =>
        done.filter((a) => a.type === kind).map((a) => a.uploadId as string);
      if (await onSubmit(draft.text, ids("image"), ids("video"))) drafts.discard(draftKey);
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <div className="feedback-composer" data-testid="feedback-composer">
      <label className="feedback-label">
        <span>{label}</span>
        <Input.TextArea
          ref={(instance) => {
            text.current = instance?.resizableTextArea?.textArea ?? null;
          }}
          value={draft.text}
          placeholder={placeholder}
          rows={5}
          onChange={(event) => drafts.setText(draftKey, event.target.value)}
        />
      </label>
      <div className="feedback-counter">{`${draft.text.length}/${MAX_TEXT_LENGTH}`}</div>
      <div className="feedback-label">{t("str_feedback_attach_label")}</div>
      <ul className="feedback-attachments">
        {draft.attachments.map((item) => (
          <li key={item.id} data-status={item.uploadStatus}>
            {item.type === "image" ? <img src={item.url} alt="" /> : <video src={item.url} muted />}
            <span className="feedback-file-name">{item.file.name}</span>
            {item.uploadStatus === "uploading" ? <Progress percent={item.percent} size="small" /> : null}
            {item.uploadStatus === "error" ? (
              <Button size="small" onClick={() => drafts.retry(item.id)}>
                ↻
              </Button>
            ) : null}
            <Button size="small" aria-label="remove" onClick={() => drafts.remove(draftKey, item.id)}>
              ×
            </Button>
          </li>
        ))}
        {draft.attachments.length < 9 ? (
          <li>
            <Button onClick={() => picker.current?.click()}>+</Button>
          </li>
        ) : null}
      </ul>
      <input
        ref={picker}
        type="file"
        multiple
        hidden
        accept={ATTACHMENT_ACCEPT}
        data-testid="feedback-file-input"
        onChange={(event) => {
          const files = Array.from(event.target.files ?? []);
          event.target.value = "";
          void pick(files);
        }}
      />
      <Button
        type="primary"
        block
        loading={submitting}
        disabled={!canSubmit(draft.text, draft.attachments, submitting)}
        onClick={() => void submit()}
      >
        {submitLabel}
      </Button>
    </div>
  );
}
