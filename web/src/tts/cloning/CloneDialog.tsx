// The dialog that creates (or edits) a cloned voice: a reference file is chosen (or recorded)
// and uploaded, confirmed, cloned (the result asked every 10 s), then named, given a portrait and
// saved. Closing it cancels the upload and the wait and releases the microphone.
import { App as AntdApp, Button, Input, Modal, Progress, Radio, Select, Steps, Typography } from "antd";
import { useEffect, useRef, useState } from "react";
import { claimDroppedFiles, type DroppedFile } from "@/frame/ExternalFilesProvider";
import { i18n, useTranslation } from "@/frame/i18n";
import { logger } from "@/log";
import { isSafeCoverUrl } from "@/store/covers/defaults";
import { uploadFile } from "@/store/uploads";
import { playPreviewAudio } from "../voices/choose";
import { useCloneStore } from "../voices/clones";
import { isServiceAudioUrl, type ClonedVoice } from "../voices/shape";
import {
  MAX_NAME_LENGTH,
  REFERENCE_EXTENSIONS,
  STATUS_PENDING,
  checkReferenceFile,
  checkVoiceName,
  portraitOf,
  saveClonedVoice,
  startCloning,
  waitForClone,
  type CloneCandidate,
} from "./flow";
import { UPLOADED_PORTRAIT, defaultPortraits } from "./portraits";
import { RECORDING_LANGUAGES, initialRecordingLanguage } from "./languages";
import { MAX_RECORDING_S, RecordingFailure, VoiceRecorder, type RecorderDeps } from "./recorder";

export type CloneStep = "selection" | "upload" | "recording" | "confirm" | "cloning" | "success" | "failed";

const STEP_NUMBER: Partial<Record<CloneStep, number>> = {
  selection: 0,
  upload: 0,
  recording: 0,
  confirm: 1,
  cloning: 2,
  success: 3,
};

export interface CloneDialogProps {
  /** A saved voice to edit, or a pending one to save; none to create. */
  voice?: ClonedVoice | null;
  onClose(): void;
  /** The platform's microphone and recorder (tests). */
  recorderDeps?: RecorderDeps;
}

export function CloneDialog({ voice, onClose, recorderDeps }: CloneDialogProps) {
  const { t } = useTranslation();
  const { message } = AntdApp.useApp();
  const pending = voice?.status === STATUS_PENDING;
  const editing = !!voice && !pending;
  const [step, setStep] = useState<CloneStep>(voice ? "success" : "selection");
  const [share, setShare] = useState(0);
  const [fileId, setFileId] = useState("");
  const [voiceId, setVoiceId] = useState(voice ? String(voice.voiceId) : "");
  const [candidates, setCandidates] = useState<CloneCandidate[]>(
    voice && isServiceAudioUrl(voice.demoAudio) ? [{ url: voice.demoAudio, name: voice.title }] : [],
  );
  const [chosen, setChosen] = useState(0);
  const [name, setName] = useState(voice?.title ?? "");
  const [portraits, setPortraits] = useState<string[]>([]);
  const [portrait, setPortrait] = useState(0);
  const [uploadedPortrait, setUploadedPortrait] = useState<string>("");
  const [saving, setSaving] = useState(false);
  const [language, setLanguage] = useState(() => initialRecordingLanguage(voice?.lang || i18n.language));
  const [recording, setRecording] = useState<{ elapsed: number; longEnough: boolean } | null>(null);
  const life = useRef(new AbortController());
  const preview = useRef<AbortController | null>(null);
  const recorder = useRef<VoiceRecorder | null>(null);

  useEffect(() => {
    // Made here, so that a mount run twice (development's strict mode) keeps a live one.
    const abort = new AbortController();
    life.current = abort;
    void defaultPortraits().then((urls) => {
      if (abort.signal.aborted) return;
      setPortraits(urls);
      const at = voice?.portrait ? urls.indexOf(voice.portrait) : 0;
      if (at >= 0) setPortrait(at);
      else if (voice?.portrait && isSafeCoverUrl(voice.portrait)) {
        setPortrait(UPLOADED_PORTRAIT);
        setUploadedPortrait(voice.portrait);
      }
    });
    return () => {
      abort.abort();
      preview.current?.abort();
      recorder.current?.release();
    };
    // Once per dialog.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const close = () => {
    life.current.abort();
    recorder.current?.release();
    onClose();
  };

  const chooseFile = async (file: File | undefined) => {
    if (!file) return;
    const refusal = checkReferenceFile(file);
    if (refusal) {
      void message.error(t(refusal.key, refusal.values));
      return;
    }
    await upload(file, "selection");
  };

  /** Records with the microphone until stopped (or 20 s), then uploads the recording. */
  const record = async () => {
    const next = new VoiceRecorder(recorderDeps);
    recorder.current = next;
    try {
      await next.start();
    } catch (error) {
      if (recorder.current === next) recorder.current = null;
      if (!life.current.signal.aborted)
        void message.error(t(error instanceof RecordingFailure ? error.key : "voice_record_failed"));
      return;
    }
    if (life.current.signal.aborted) return next.release();
    next.onTick = ({ elapsed, longEnough }) => setRecording({ elapsed, longEnough });
    setRecording({ elapsed: 0, longEnough: false });
    setStep("recording");
    const file = await next.done;
    if (recorder.current === next) recorder.current = null;
    setRecording(null);
    if (!life.current.signal.aborted) await upload(file, "recording");
  };

  const upload = async (file: File, back: CloneStep) => {
    setStep("upload");
    setShare(0);
    try {
      const result = await uploadFile(
        file,
        ({ progress, total }) => total > 0 && setShare(progress / total),
        undefined,
        life.current.signal,
      );
      if (life.current.signal.aborted) return;
      setFileId(result.remoteFileId);
      setStep("confirm");
    } catch (error) {
      if (life.current.signal.aborted) return;
      logger.warn("voice.clone.upload_failed", { error });
      void message.error(t("common_upload_failed"));
      setStep(back);
    }
  };

  // Files dropped on the window while the first step shows are taken as chosen ones: the first
  // file's name is checked before its bytes are read.
  const takeDropped = useRef<(files: readonly DroppedFile[]) => Promise<void>>(async () => {});
  useEffect(() => {
    takeDropped.current = async (files) => {
      const first = files[0];
      if (!first) return;
      const refusal = checkReferenceFile({ name: first.name, size: 0 });
      if (refusal) {
        void message.error(t(refusal.key, refusal.values));
        return;
      }
      const file = await first.load();
      if (!life.current.signal.aborted) void chooseFile(file);
    };
  });
  useEffect(() => {
    if (step !== "selection") return;
    return claimDroppedFiles((files) => takeDropped.current(files));
  }, [step]);

  const clone = async () => {
    setStep("cloning");
    const id = await startCloning(fileId);
    if (life.current.signal.aborted) return;
    if (!id) return setStep("failed");
    setVoiceId(id);
    const outcome = await waitForClone(id, life.current.signal);
    if (!outcome) return;
    if (outcome.kind === "failed") return setStep("failed");
    setCandidates(outcome.candidates);
    setChosen(0);
    setName(outcome.candidates[0]?.name || t("voice_default_name"));
    setStep("success");
  };

  const pickPortrait = async (file: File | undefined) => {
    if (!file) return;
    const result = await portraitOf(file);
    if ("key" in result) {
      void message.error(t(result.key));
      return;
    }
    setUploadedPortrait(`data:${file.type || "image/png"};base64,${result.base64}`);
    setPortrait(UPLOADED_PORTRAIT);
  };

  const save = async () => {
    const refusal = checkVoiceName(name);
    if (refusal) {
      void message.warning(t(refusal.key));
      return;
    }
    const portraitValue =
      portrait === UPLOADED_PORTRAIT
        ? uploadedPortrait.replace(/^data:[^,]*,/, "")
        : (portraits[portrait] ?? "");
    setSaving(true);
    try {
      if (editing) {
        await useCloneStore.getState().updateVoice(voice.voiceId, { title: name, portrait: portraitValue });
      } else {
        await saveClonedVoice({
          voiceId,
          title: name,
          portrait: portraitValue,
          demoVoiceAudio: pending ? voice.demoAudio : candidates[chosen]?.url,
        });
      }
      close();
    } catch (error) {
      logger.warn("voice.clone.save_failed", { error });
      setSaving(false);
    }
  };

  const playCandidate = (url: string) => {
    preview.current?.abort();
    const abort = new AbortController();
    preview.current = abort;
    void playPreviewAudio(url, () => undefined, abort.signal);
  };

  const stepNumber = STEP_NUMBER[step];
  return (
    <Modal
      open
      footer={null}
      onCancel={close}
      destroyOnHidden
      title={t(editing ? "voice_edit" : "voice_clone_title")}
    >
      <div data-testid="clone-dialog" data-step={step}>
        {!editing && stepNumber !== undefined && (
          <Steps size="small" current={stepNumber} items={[{}, {}, {}, {}]} style={{ marginBottom: 12 }} />
        )}
        {step === "selection" && (
          <div>
            <Typography.Paragraph>{t("voice_provide_reference")}</Typography.Paragraph>
            <Typography.Paragraph type="secondary">{t("voice_supported_formats")}</Typography.Paragraph>
            <label>
              <Button
                onClick={(event) => (event.currentTarget.nextElementSibling as HTMLInputElement)?.click()}
              >
                {t("voice_choose_file")}
              </Button>
              <input
                type="file"
                data-testid="clone-file"
                accept={REFERENCE_EXTENSIONS.map((e) => `.${e}`).join(",")}
                style={{ display: "none" }}
                onChange={(event) => {
                  const input = event.currentTarget;
                  void chooseFile(input.files?.[0]).finally(() => (input.value = ""));
                }}
              />
            </label>{" "}
            <Button data-testid="clone-record" onClick={() => void record()}>
              {t("voice_record_audio")}
            </Button>
            <Typography.Paragraph type="secondary" style={{ marginTop: 8 }}>
              {t("voice_speak_naturally")}
            </Typography.Paragraph>
          </div>
        )}
        {step === "recording" && (
          <div data-testid="clone-recording" style={{ display: "flex", flexDirection: "column", gap: 10 }}>
            <Select
              data-testid="clone-language"
              value={language}
              onChange={setLanguage}
              options={RECORDING_LANGUAGES.map((l) => ({ value: l.locale, label: l.name }))}
              style={{ width: 200 }}
            />
            {RECORDING_LANGUAGES.find((l) => l.locale === language)?.welcome && (
              <Typography.Paragraph
                lang={language}
                dir={language.startsWith("ar") ? "rtl" : undefined}
                style={{ fontSize: 16 }}
              >
                {RECORDING_LANGUAGES.find((l) => l.locale === language)?.welcome}
              </Typography.Paragraph>
            )}
            {recording ? (
              <>
                <Typography.Text data-testid="clone-elapsed" data-elapsed={recording.elapsed}>
                  {`${recording.elapsed} s / ${MAX_RECORDING_S - recording.elapsed}`}
                </Typography.Text>
                <Button
                  type="primary"
                  data-testid="clone-stop"
                  disabled={!recording.longEnough}
                  onClick={() => recorder.current?.stop()}
                >
                  {t("common_stop")}
                </Button>
              </>
            ) : (
              <Button data-testid="clone-record" onClick={() => void record()}>
                {t("voice_new_record")}
              </Button>
            )}
          </div>
        )}
        {step === "upload" && (
          <div>
            <Typography.Paragraph>{t("voice_uploading_reference")}</Typography.Paragraph>
            <Progress percent={Math.round(share * 100)} />
          </div>
        )}
        {step === "confirm" && (
          <div>
            <Typography.Paragraph>{t("voice_confirm_reference")}</Typography.Paragraph>
            <Button onClick={() => setStep("selection")}>{t("voice_re_upload")}</Button>{" "}
            <Button type="primary" data-testid="clone-confirm" onClick={() => void clone()}>
              {t("voice_confirm_btn")}
            </Button>
          </div>
        )}
        {step === "cloning" && (
          <div>
            <Typography.Paragraph>{t("voice_cloning")}</Typography.Paragraph>
            <Typography.Paragraph type="secondary">{t("voice_cloning_desc")}</Typography.Paragraph>
          </div>
        )}
        {step === "failed" && (
          <div>
            <Typography.Paragraph>{t("voice_cloning_failed")}</Typography.Paragraph>
            <Button onClick={() => setStep("selection")}>{t("voice_recreate")}</Button>
          </div>
        )}
        {step === "success" && (
          <div style={{ display: "flex", flexDirection: "column", gap: 10 }}>
            {!editing && candidates.length > 1 && (
              <Typography.Text type="secondary">{t("voice_two_voices")}</Typography.Text>
            )}
            <Radio.Group value={chosen} onChange={(event) => setChosen(Number(event.target.value))}>
              {candidates.map((candidate, i) => (
                <Radio key={candidate.url} value={i}>
                  <Button size="small" type="link" onClick={() => playCandidate(candidate.url)}>
                    {`${candidate.name || t("voice_default_name")} ${i + 1}`}
                  </Button>
                </Radio>
              ))}
            </Radio.Group>
            {voice && (
              <div data-testid="clone-voice-language">
                <Typography.Text>{t("common_language")}</Typography.Text>{" "}
                <Typography.Text strong lang={language} dir={language.startsWith("ar") ? "rtl" : undefined}>
                  {RECORDING_LANGUAGES.find((l) => l.locale === language)?.name ?? language}
                </Typography.Text>
              </div>
            )}
            <label>
              <Typography.Text>{t("voice_name")}</Typography.Text>
              <Input
                data-testid="clone-name"
                maxLength={MAX_NAME_LENGTH}
                value={name}
                onChange={(event) => setName(event.target.value)}
              />
            </label>
            <div>
              <Typography.Text>{t("voice_avatar")}</Typography.Text>
              <div style={{ display: "flex", gap: 6, flexWrap: "wrap" }}>
                {portraits.map((url, i) => (
                  <button
                    key={url}
                    type="button"
                    aria-pressed={portrait === i}
                    onClick={() => setPortrait(i)}
                    style={{
                      padding: 0,
                      border: portrait === i ? "2px solid #1677ff" : "2px solid transparent",
                    }}
                  >
                    {isSafeCoverUrl(url) && <img src={url} alt="" width={36} height={36} />}
                  </button>
                ))}
                {uploadedPortrait && isSafeCoverUrl(uploadedPortrait) && (
                  <button
                    type="button"
                    aria-pressed={portrait === UPLOADED_PORTRAIT}
                    onClick={() => setPortrait(UPLOADED_PORTRAIT)}
                    style={{ padding: 0 }}
                  >
                    <img src={uploadedPortrait} alt="" width={36} height={36} />
                  </button>
                )}
                <input
                  type="file"
                  data-testid="clone-portrait"
                  accept="image/*"
                  onChange={(event) => void pickPortrait(event.currentTarget.files?.[0])}
                />
              </div>
            </div>
            <Button type="primary" data-testid="clone-save" loading={saving} onClick={() => void save()}>
              {t("voice_preview_and_save")}
            </Button>
          </div>
        )}
      </div>
    </Modal>
  );
}
