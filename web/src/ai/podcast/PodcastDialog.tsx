// The creation dialog: conversation or lecture, the host (and guest) voice, the output language
// and at most 500 characters of instructions. The voice lists put the user's favourite and recent
// voices first; a chosen voice's demo can be previewed.
import { Input, Modal, Select } from "antd";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "@/frame/i18n";
import { voicePreferences } from "@/tts/voices/preferences";
import { useVoiceStore, type CloudVoice } from "@/tts/voices/store";
import type { PodcastOptions } from "./api";
import {
  PROMPT_LIMIT,
  cutPrompt,
  initialChoice,
  outputLanguages,
  type DialogMode,
  type Generation,
  type Voice,
} from "./creation";
import { VoicePreview, orderedVoices, previewUrlOf } from "./voiceChoice";

export interface DialogProps {
  open: boolean;
  options: PodcastOptions;
  /** The system's and the interface's languages, for the first choice. */
  systemLanguages: string[];
  /** The book voice's language and the detected book language, for the order of languages. */
  bookVoiceLanguage?: string | null;
  bookLanguage?: string | null;
  interfaceLanguage?: string | null;
  /** The book's read-aloud voice and the recent ones, standing in for unavailable defaults. */
  fallbackVoices: string[];
  onCancel: () => void;
  onGenerate: (choice: Generation) => void;
}

const idOf = (voice: CloudVoice) => String(voice.voiceId ?? voice.id ?? voice.name);
const primary = (code: string) => code.toLowerCase().split(/[-_]/)[0] ?? "";

export function PodcastDialog(props: DialogProps) {
  const { t } = useTranslation();
  const listed = useVoiceStore((s) => s.edgeVoices);
  const preferences = voicePreferences();
  const favorites = preferences.store((s) => s.favorites);
  const recent = preferences.store((s) => s.recent);
  const voices = useMemo(() => orderedVoices(listed, favorites, recent), [listed, favorites, recent]);
  const [previewing, setPreviewing] = useState<string | null>(null);
  const [preview] = useState(() => new VoicePreview(undefined, setPreviewing));
  useEffect(() => {
    void preferences.load().catch(() => undefined);
    return () => preview.stop();
  }, [preferences, preview]);
  useEffect(() => {
    if (!props.open) preview.stop();
  }, [props.open, preview]);
  const byId = useMemo(() => new Map(voices.map((voice) => [idOf(voice), voice])), [voices]);
  const first = useMemo(
    () => initialChoice(props.options, props.systemLanguages, (id) => byId.has(id), props.fallbackVoices),
    // The dialog opens with what the options say; later voice loads do not reset the choice.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [props.options],
  );
  const modes = props.options.modes ?? [];
  const [mode, setMode] = useState<DialogMode>(first.mode);
  const [host, setHost] = useState<Record<DialogMode, string | undefined>>({
    dialogue: first.voices.dialogue.host,
    deep: first.voices.deep.host,
  });
  const [guest, setGuest] = useState(first.voices.dialogue.guest);
  const languages = outputLanguages(
    [...new Set(voices.map((voice) => voice.lang))],
    props.options.languages ?? [],
    [props.bookVoiceLanguage, props.bookLanguage, props.interfaceLanguage],
  );
  const [language, setLanguage] = useState(first.language ?? languages[0] ?? "en");
  const [prompt, setPrompt] = useState("");
  const forLanguage = voices.filter((voice) => primary(voice.lang) === primary(language));
  const voiceOptions = (forLanguage.length ? forLanguage : voices).map((voice) => ({
    value: idOf(voice),
    label: voice.name,
  }));
  const asVoice = (id: string | undefined): Voice | undefined =>
    id ? { voiceId: id, cloned: byId.get(id)?.voiceType === "CLONED" } : undefined;

  const previewButton = (role: "host" | "guest", id: string | undefined) => {
    const url = id ? previewUrlOf(byId.get(id)) : undefined;
    const key = `${role}:${id}`;
    return (
      <button
        type="button"
        className="podcast-voice-preview"
        data-testid={`podcast-preview-${role}`}
        aria-pressed={previewing === key}
        aria-label={t("reader_tts_multi_role_preview")}
        disabled={!url}
        onClick={() => void preview.toggle(key, url)}
      >
        {previewing === key ? "\u25A0" : "\u25B6"}
      </button>
    );
  };

  const card = (value: DialogMode, name: string, key: string, desc: string) => (
    <button
      type="button"
      className={`podcast-mode${mode === value ? " podcast-mode-on" : ""}`}
      data-testid={`podcast-mode-${value}`}
      disabled={!modes.includes(key)}
      aria-pressed={mode === value}
      onClick={() => setMode(value)}
    >
      <strong>{t(name)}</strong>
      <span>{t(desc)}</span>
    </button>
  );

  return (
    <Modal
      open={props.open}
      title={t("ai_podcast_broadcast_title")}
      okText={t("ai_podcast_generate")}
      onCancel={() => {
        preview.stop();
        props.onCancel();
      }}
      okButtonProps={{ "data-testid": "podcast-generate" } as Record<`data-${string}`, string>}
      onOk={() => {
        preview.stop();
        props.onGenerate({
          mode,
          language,
          prompt,
          host: asVoice(host[mode]),
          guest: mode === "dialogue" ? asVoice(guest) : undefined,
        });
      }}
    >
      <div className="podcast-dialog" data-testid="podcast-dialog">
        <div className="podcast-modes">
          {card("dialogue", "ai_podcast_dialogue", "DIALOGUE", "ai_podcast_dialogue_desc")}
          {card("deep", "ai_podcast_deep_read", "DEEP_DIVE", "ai_podcast_deep_read_desc")}
        </div>
        <div className="podcast-field podcast-voice-field">
          <span>{mode === "dialogue" ? t("ai_podcast_host_voice") : t("ai_podcast_speaker_voice")}</span>
          <Select
            data-testid="podcast-host-voice"
            value={host[mode]}
            options={voiceOptions}
            onChange={(value: string) => setHost((held) => ({ ...held, [mode]: value }))}
          />
          {previewButton("host", host[mode])}
        </div>
        {mode === "dialogue" ? (
          <div className="podcast-field podcast-voice-field">
            <span>{t("ai_podcast_guest_voice")}</span>
            <Select
              data-testid="podcast-guest-voice"
              value={guest}
              options={voiceOptions}
              onChange={setGuest}
            />
            {previewButton("guest", guest)}
          </div>
        ) : null}
        <label className="podcast-field">
          <span>{t("ai_podcast_output_language")}</span>
          <Select
            data-testid="podcast-language"
            value={language}
            options={languages.map((code) => ({ value: code, label: code }))}
            onChange={setLanguage}
          />
        </label>
        <label className="podcast-field">
          <span>{t("ai_podcast_instruction")}</span>
          <Input.TextArea
            data-testid="podcast-prompt"
            value={prompt}
            placeholder={t("ai_podcast_instruction_placeholder")}
            onChange={(event) => setPrompt(cutPrompt(event.target.value))}
            autoSize={{ minRows: 3, maxRows: 6 }}
          />
          <span className="podcast-counter" data-testid="podcast-counter">
            {[...prompt].length}/{PROMPT_LIMIT}
          </span>
        </label>
      </div>
    </Modal>
  );
}
