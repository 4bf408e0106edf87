// The header's translation switch and the dialog that turns full-book translation on.
import { TranslationOutlined } from "@ant-design/icons";
import { Button, Checkbox, Modal, Radio, Select, Tooltip } from "antd";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "@/frame/i18n";
import { interfaceLanguage } from "@/services/language";
import { HEADER_TOOLTIP } from "@/reader/header/positions";
import { readerSlots, type HeaderSlotProps } from "@/reader/slots";
import { useReaderStore } from "@/reader/stores/readerStore";
import { useCloneStore } from "@/tts/voices/clones";
import { useVoiceStore } from "@/tts/voices/store";
import { configOf, switchOff, switchOn, translatable, useTranslationState } from "./app";

export { translatable };
import { targetLanguages, voiceLanguages, type DisplayMode } from "./config";
import { canConfirm, labelOf } from "./labels";

export const openTranslationDialog = (bookKey: string) =>
  useTranslationState.setState({ dialogFor: bookKey });

export function TranslationSwitch({ bookKey }: HeaderSlotProps) {
  const { t } = useTranslation();
  useTranslationState((s) => s.version);
  const dialogFor = useTranslationState((s) => s.dialogFor);
  if (!translatable(bookKey)) return null;
  const enabled = configOf(bookKey).translateEnabled;
  const label = t(enabled ? "full_book_translate_close" : "full_book_translate_title");
  return (
    <>
      <Tooltip title={label} {...HEADER_TOOLTIP}>
        <Button
          type="text"
          icon={<TranslationOutlined />}
          aria-label={label}
          aria-pressed={enabled}
          className={enabled ? "reader-header-active" : undefined}
          data-testid="translation-switch"
          onClick={() => (enabled ? void switchOff(bookKey) : openTranslationDialog(bookKey))}
        />
      </Tooltip>
      {dialogFor === bookKey ? <TranslationDialog bookKey={bookKey} /> : null}
    </>
  );
}

function TranslationDialog({ bookKey }: { bookKey: string }) {
  const { t } = useTranslation();
  const config = configOf(bookKey);
  const ui = (interfaceLanguage() ?? "en").split("-")[0]!.toLowerCase();
  // The voices may still be loading when the dialog opens: the targets follow their lists.
  const cloud = useVoiceStore((s) => s.edgeVoices);
  const system = useVoiceStore((s) => s.webVoices);
  const clones = useCloneStore((s) => s.voices);
  useEffect(() => {
    void useCloneStore.getState().fetchVoices();
  }, []);
  const targets = useMemo(
    () => targetLanguages(voiceLanguages(cloud, system, clones), ui),
    [cloud, system, clones, ui],
  );
  const [chosen, setTarget] = useState(config.targetLanguage);
  const target = [chosen, config.targetLanguage].find((code) => targets.includes(code)) ?? targets[0]!;
  const [displayMode, setDisplayMode] = useState<DisplayMode>(config.displayMode);
  const [remember, setRemember] = useState(config.rememberChoice);
  const [detected, setDetected] = useState(() => readerSlots().bookLanguage?.(bookKey));
  const source = config.sourceLanguage || detected;
  // The book's language may still be being detected when the dialog opens.
  const view = useReaderStore((s) => s.viewStates[bookKey]?.view ?? null);
  useEffect(() => {
    const slots = readerSlots();
    if (!view) return;
    let open = true;
    void Promise.resolve(slots.detectBookLanguage?.(bookKey, view))
      .catch(() => undefined)
      .then(() => {
        if (open) setDetected(slots.bookLanguage?.(bookKey));
      });
    return () => {
      open = false;
    };
  }, [bookKey, view]);
  const close = () => useTranslationState.setState({ dialogFor: null });
  return (
    <Modal
      open
      title={t("full_book_translate_title")}
      okText={t("full_book_translate_start")}
      okButtonProps={
        { disabled: !canConfirm(source, target, t), "data-testid": "translation-confirm" } as never
      }
      onCancel={close}
      onOk={() => {
        close();
        void switchOn(bookKey, {
          targetLanguage: target,
          displayMode,
          sourceLanguage: source ?? "",
          rememberChoice: remember,
        });
      }}
    >
      <p data-testid="translation-source">
        {t("full_book_translate_language")}: {t(labelOf(source))}
      </p>
      <p>{t("full_book_translate_target_language")}</p>
      <Select
        value={target}
        onChange={setTarget}
        style={{ width: "100%" }}
        data-testid="translation-target"
        options={targets.map((code) => ({ value: code, label: t(labelOf(code)) }))}
      />
      <p>{t("full_book_translate_display_mode")}</p>
      <Radio.Group
        value={displayMode}
        onChange={(event) => setDisplayMode(event.target.value as DisplayMode)}
      >
        <Radio value="bilingual">{t("full_book_translate_display_bilingual")}</Radio>
        <Radio value="translationOnly">{t("full_book_translate_display_translation_only")}</Radio>
      </Radio.Group>
      <div>
        <Checkbox checked={remember} onChange={(event) => setRemember(event.target.checked)}>
          {t("full_book_translate_remember_choice")}
        </Checkbox>
      </div>
    </Modal>
  );
}
