// The reader's read-aloud bar: previous sentence, play or pause, next sentence, rate, settings and
// close while a session is shown. Its logic lives in the panel session of the book.
import {
  CaretRightOutlined,
  SoundOutlined,
  CloseOutlined,
  LoadingOutlined,
  PauseOutlined,
  SettingOutlined,
  StepBackwardOutlined,
  StepForwardOutlined,
} from "@ant-design/icons";
import { App as AntdApp, Button, Popover, Slider } from "antd";
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { i18n, useTranslation } from "@/frame/i18n";
import { readerFacade } from "@/reader/facade";
import { useReaderStore } from "@/reader/stores/readerStore";
import type { ReaderSlotProps } from "@/reader/slots";
import { BackToSentenceButton } from "../playback/BackToSentenceButton";
import { TtsSettingsPopover } from "../settings/TtsSettingsPanel";
import { currentTtsConfigs } from "../settings/ttsConfigs";
import { useReadAloudStatusStore } from "../statusStore";
import { loadVoiceLists, useVoiceStore } from "../voices/store";
import { VoiceChooser, playPreviewAudio } from "../voices/choose";
import { voiceHint } from "../voices/hint";
import { voicePreferences } from "../voices/preferences";
import {
  offeredVoices,
  pickerBookLang,
  preferenceKey,
  voicesOfEntries,
  type OfferedVoice,
  type SelectedVoice,
} from "../voices/shape";
import { useCloneStore } from "../voices/clones";
import { getWebSocketTTSManager } from "../engine/manager";
import { leaveMultiRole, multiRoleStart, openBookMultiRole } from "../multiRole/session";
import { selectedPlan, type MultiRoleStatus, type VoicePlans } from "../multiRole/plans";
import { CastPreviewer, planPreviewRequest } from "../multiRole/preview";
import { useMultiRoleStore } from "../multiRole/store";
import { useMultiRoleOffered } from "../multiRole/availability";
import { CastsTab } from "../multiRole/CastsTab";
import { ensureBookSource } from "../multiRole/appSource";
import { VoicePicker } from "../voices/VoicePicker";
import { systemVoiceClient } from "../system/session";
import { savedSystemVoice } from "../system/saved";
import { createSession } from "./createSession";
import { ReadAloudPanelSession, type PickedVoice, type TtsBookConfig } from "./panelSession";
import { forgetPanel, registerPanel } from "./registry";
import { chooseBookVoice, syncBookVoice, type VoiceFields } from "./voiceSync";
import { localFacade } from "@/store/facade";
import { logger } from "@/log";
import { sendListeningTime } from "./listeningTime";
import { rangeWithText, viewPages } from "./readingPosition";

export const PROGRESS_PREFIX = "tts_progress_";

/** Rate ticks: every 0.1 up to 2, every 0.2 from 2.2 to 3. */
export const RATE_TICKS: readonly number[] = [
  ...Array.from({ length: 16 }, (_, i) => Math.round((0.5 + i * 0.1) * 10) / 10),
  ...Array.from({ length: 5 }, (_, i) => Math.round((2.2 + i * 0.2) * 10) / 10),
];

/** The picker's marks: every tick, labelled and emphasised at each multiple of 0.5. */
export const rateMarks = (): Record<number, string> =>
  Object.fromEntries(RATE_TICKS.map((tick) => [tick, tick % 0.5 === 0 ? `${tick}` : " "]));

function RatePicker({
  rate,
  onChange,
  onStep,
}: {
  rate: number;
  onChange: (rate: number) => void;
  /** Steps from the rate in force, which a press quicker than the next render has already moved. */
  onStep: (delta: number) => void;
}) {
  const marks = rateMarks();
  return (
    <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 4, height: 240 }}>
      <Button size="small" aria-label="+" disabled={rate >= 3} onClick={() => onStep(0.1)}>
        +
      </Button>
      <Slider vertical min={0.5} max={3} step={null} marks={marks} value={rate} onChange={onChange} />
      <Button size="small" aria-label="-" disabled={rate <= 0.5} onClick={() => onStep(-0.1)}>
        -
      </Button>
    </div>
  );
}

const bookIdOf = (bookKey: string) =>
  (readerFacade().bookData.get(bookKey)?.book as { bookId?: string } | null | undefined)?.bookId;

const voiceFields = (bookKey: string) => ({
  getCustomizations: (id: string) => localFacade.getCustomizations(id),
  saveCustomizations: (id: string, items: { key: string; value: string; updatedAt: number }[]) =>
    localFacade.saveCustomizations(id, items),
  config: {
    get: () => (readerFacade().bookData.get(bookKey)?.config ?? null) as VoiceFields | null,
    patch: (patch: VoiceFields) => readerFacade().bookData.setConfig(bookKey, patch as never),
  },
});

/** The chosen voice kept for the book and sent to the service 2 s later. */
function saveBookVoice(bookKey: string, voice: PickedVoice, synced: { value: string | undefined }): void {
  const engine = voice.voiceEngine || voice.voiceURI || voice.name;
  chooseBookVoice(bookIdOf(bookKey), { id: engine, engine }, Date.now(), voiceFields(bookKey), synced);
}

/** Where multi-role analysis starts: the read-aloud place, else the saved one, else the shown location. */
function readingPosition(bookKey: string): string | undefined {
  const data = readerFacade().bookData.get(bookKey);
  const config = (data?.config ?? {}) as { ttsLocation?: { location?: string }; location?: string };
  let progress: string | undefined;
  try {
    const kept = JSON.parse(window.localStorage.getItem(PROGRESS_PREFIX + bookKey) ?? "null") as {
      cfi?: unknown;
    } | null;
    if (typeof kept?.cfi === "string") progress = kept.cfi;
  } catch {
    // nothing kept
  }
  const shown = useReaderStore.getState().getView(bookKey)?.lastLocation as { cfi?: string } | undefined;
  return progress || config.ttsLocation?.location || shown?.cfi || config.location || undefined;
}

function pickerLang(bookKey: string): string {
  const status = useReadAloudStatusStore.getState();
  return pickerBookLang(
    { lang: status.bookLangs[bookKey], fallback: status.bookLangFallbacks[bookKey] },
    i18n.language,
  );
}

export function ReadAloudBar({ bookKey }: ReaderSlotProps) {
  const { t } = useTranslation();
  const { message, modal } = AntdApp.useApp();
  const synced = useRef<{ value: string | undefined }>({ value: undefined });
  const [selected, setSelected] = useState<(SelectedVoice & { name: string }) | null>(null);
  const [previewing, setPreviewing] = useState<{ key: string; share: number } | null>(null);
  const session = useMemo(
    () =>
      new ReadAloudPanelSession({
        bookKey,
        createController: (mode, systemVoice) => {
          const view = useReaderStore.getState().getView(bookKey);
          if (!view) throw new Error("The book's view is not open");
          return createSession(
            bookKey,
            view,
            (cfi) => {
              readerFacade().bookData.setConfig(bookKey, { ttsLocation: { location: cfi } } as never);
              try {
                window.localStorage.setItem(
                  PROGRESS_PREFIX + bookKey,
                  JSON.stringify({ cfi, timestamp: Date.now() }),
                );
              } catch {
                // storage refused: the place is still in the book's configuration
              }
            },
            mode,
            systemVoice,
          );
        },
        multiRole: () =>
          multiRoleStart(bookKey, {
            lang: useReadAloudStatusStore.getState().bookLangs[bookKey] ?? "en",
            emotion: () => {
              const status = useReadAloudStatusStore.getState();
              return status.emotionEnhanceEnabled && status.hasEmotionEntitlement;
            },
          }),
        setEngineHost: (host) => getWebSocketTTSManager().setWsTtsHost(host),
        leaveMultiRole: () => leaveMultiRole(bookKey),
        notify: (key) => void message.info(t(key)),
        showError: (key) => void modal.error({ content: t(key) }),
        title: () => {
          const entry = readerFacade().bookData.get(bookKey)?.book as { title?: string } | null | undefined;
          return entry?.title;
        },
        config: {
          get: () => (readerFacade().bookData.get(bookKey)?.config ?? null) as TtsBookConfig | null,
          patch: (patch) => readerFacade().bookData.setConfig(bookKey, patch as never),
          save: () => {
            const facade = readerFacade();
            const config = facade.bookData.get(bookKey)?.config;
            const settings = facade.settings.get();
            if (config && settings)
              void facade.bookData
                .saveConfig(bookKey, config, settings)
                .catch((error: unknown) => logger.warn("tts.panel.config_save_failed", { error }));
          },
        },
        syncVoice: async () => {
          const bookId = bookIdOf(bookKey);
          if (!bookId) return undefined;
          const value = await syncBookVoice(bookId, voiceFields(bookKey));
          synced.current.value = value;
          return value;
        },
        saveVoice: (voice) => saveBookVoice(bookKey, voice, synced.current),
        savedSystemVoice: async (id) => {
          // The page's client listens for the voices the platform lists late.
          if (!systemVoiceClient().available) return null;
          if (useCloneStore.getState().voices.some((v) => String(v.ttsId ?? "") === id)) return null;
          const voice = await savedSystemVoice(id);
          return voice && { kind: "system", voiceEngine: "", ...voice };
        },
        playHint: (voice) =>
          void voiceHint((url, signal) => playPreviewAudio(url, () => undefined, signal)).play(voice),
        defaultVoiceFacts: async () => {
          const clones = await useCloneStore.getState().fetchVoices(true);
          const preferences = voicePreferences();
          await preferences.load();
          const { edgeVoices, webVoices } = useVoiceStore.getState();
          const offered = offeredVoices(edgeVoices, webVoices, clones);
          return { clones, recent: voicesOfEntries(preferences.store.getState().recent, offered) };
        },
        isPdf: () => !!useReaderStore.getState().getView(bookKey)?.book?.isPDF,
        voicesReady: () => loadVoiceLists(),
        viewReady: () => !!useReaderStore.getState().getView(bookKey)?.lastLocation,
        menuSubtitleSetting: () => currentTtsConfigs().menuBarSubtitleEnabled,
        readingRange: async () => {
          const view = useReaderStore.getState().getView(bookKey);
          return view && !view.book?.isPDF ? rangeWithText(viewPages(view)) : null;
        },
        reportListening: (report) =>
          void sendListeningTime(report).catch((error: unknown) =>
            logger.warn("tts.listening.report_failed", { error }),
          ),
        forgetProgress: () => {
          try {
            window.localStorage.removeItem(PROGRESS_PREFIX + bookKey);
          } catch {
            // storage refused: nothing was kept either
          }
        },
      }),
    // The session lives as long as the bar of this book.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [bookKey],
  );
  const chooser = useMemo(() => {
    const picked = (voice: OfferedVoice) => {
      setSelected({
        kind: voice.kind,
        id: voice.id,
        voiceEngine: voice.voiceEngine,
        voiceURI: voice.voiceURI,
        name: voice.name,
      });
      return {
        kind: voice.kind,
        name: voice.name,
        voiceEngine: voice.voiceEngine,
        lang: voice.lang,
        voiceURI: voice.voiceURI,
        localService: voice.localService,
        previewUrl: voice.previewUrl,
      };
    };
    const next = new VoiceChooser({
      bookKey,
      bookLang: () => pickerLang(bookKey),
      active: () => session.active,
      restart: async (voice) => {
        void voicePreferences().reportRecent(preferenceKey(voice));
        await session.pickVoice(picked(voice), true);
      },
      apply: (voice, hint) => void session.pickVoice(picked(voice), false, hint),
      notify: (key) => void message.warning(t(key)),
      playPreview: playPreviewAudio,
      now: Date.now,
    });
    next.onProgress = (share, key) => setPreviewing(key ? { key, share } : null);
    return next;
    // The chooser lives as long as the bar's session.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session]);
  useEffect(() => () => chooser.stopPreview(), [chooser]);
  // Cast previews, through the streaming engine and the multi-role host.
  const [castShare, setCastShare] = useState<number | null>(null);
  const castPreviewer = useMemo(() => {
    const next = new CastPreviewer({
      bookKey,
      engine: getWebSocketTTSManager(),
      host: () => useMultiRoleStore.getState().wsTtsHost,
      play: playPreviewAudio,
      notify: (key) => void message.error(t(key)),
    });
    next.onProgress = setCastShare;
    return next;
    // The previewer lives as long as the bar of this book.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [bookKey]);
  useEffect(() => () => castPreviewer.stop(), [castPreviewer]);
  // Loaded once multi-role reading is offered for the book (the book's test may end after the bar mounts).
  const multiRoleOffered = useMultiRoleOffered();
  useEffect(() => {
    if (!multiRoleOffered) return undefined;
    const data = readerFacade().bookData.get(bookKey);
    const config = (data?.config ?? {}) as {
      multiRoleStatus?: MultiRoleStatus;
      multiRoleVoicePlans?: VoicePlans;
    };
    const book = (data?.book ?? {}) as { bookId?: string; contentResourceId?: string };
    return openBookMultiRole(bookKey, {
      bookId: book.bookId,
      contentResourceId: book.contentResourceId,
      stored: { status: config.multiRoleStatus ?? null, plans: config.multiRoleVoicePlans ?? null },
      ensureSource: () => ensureBookSource(bookKey),
      save: ({ contentResourceId, ...patch }) => {
        if (Object.keys(patch).length) readerFacade().bookData.setConfig(bookKey, patch as never);
        const current = readerFacade().bookData.get(bookKey);
        if (contentResourceId && current?.book)
          readerFacade().bookData.set(bookKey, { ...current, book: { ...current.book, contentResourceId } });
      },
    });
  }, [bookKey, multiRoleOffered]);
  useEffect(() => {
    const detach = session.attach();
    registerPanel(session);
    return () => {
      forgetPanel(session);
      detach();
    };
  }, [session]);
  const view = useSyncExternalStore(
    (listener) => session.subscribe(listener),
    () => session.view,
  );
  const edgeVoices = useVoiceStore((s) => s.edgeVoices);
  const current = view.voice;
  const shownVoice =
    selected ??
    (current
      ? {
          kind: current.kind,
          voiceEngine: current.id,
          voiceURI: current.id,
          name: edgeVoices.find((v) => v.voiceEngine === current.id || v.name === current.id)?.name ?? "",
        }
      : null);
  const preload = useReadAloudStatusStore((s) => s.ttsPreload);
  const sentenceLoading = useReadAloudStatusStore((s) => s.ttsSentenceLoading);
  const busy = preload || view.loading;
  if (!view.shown)
    return (
      <div className="read-aloud-bar" style={{ display: "flex", justifyContent: "center", padding: 6 }}>
        <Button
          shape="circle"
          aria-label="read aloud"
          data-testid="tts-start"
          icon={busy ? <LoadingOutlined /> : <CaretRightOutlined />}
          onClick={() => void session.pressPlay()}
        />
      </div>
    );
  return (
    <div
      className="read-aloud-bar"
      data-testid="read-aloud-bar"
      data-playing={view.playing ? "true" : "false"}
      style={{ display: "flex", alignItems: "center", justifyContent: "center", gap: 8, padding: 6 }}
    >
      {view.away && <BackToSentenceButton dir={view.away} onBack={() => void session.back()} />}
      <Button
        type="text"
        aria-label="previous sentence"
        data-testid="tts-prev"
        icon={<StepBackwardOutlined />}
        onClick={() => void session.move("backward")}
      />
      <Button
        shape="circle"
        type="primary"
        aria-label={view.playing ? "pause" : "play"}
        data-testid="tts-play"
        icon={
          busy || (view.playing && sentenceLoading) ? (
            <LoadingOutlined />
          ) : view.playing ? (
            <PauseOutlined />
          ) : (
            <CaretRightOutlined />
          )
        }
        onClick={() => void session.pressPlay()}
      />
      <Button
        type="text"
        aria-label="next sentence"
        data-testid="tts-next"
        icon={<StepForwardOutlined />}
        onClick={() => void session.move("forward")}
      />
      <Popover
        trigger="click"
        placement="top"
        destroyOnHidden
        content={
          <VoicePicker
            bookKey={bookKey}
            selected={shownVoice}
            previewing={previewing}
            onChoose={(voice) => void chooser.choose(voice)}
            {...(multiRoleOffered
              ? {
                  castTab: (
                    <CastsTab
                      bookKey={bookKey}
                      bookLang={useReadAloudStatusStore.getState().bookLangs[bookKey]}
                      position={() => readingPosition(bookKey)}
                      previewShare={castShare}
                      onPreview={(request) => void castPreviewer.play(request)}
                      onCastChosen={() =>
                        void session.pickCast(async () => {
                          const request = planPreviewRequest(
                            selectedPlan(useMultiRoleStore.getState().plans),
                          );
                          if (request) await castPreviewer.play(request);
                        })
                      }
                    />
                  ),
                }
              : {})}
          />
        }
      >
        <Button type="text" data-testid="tts-voice" icon={<SoundOutlined />}>
          <span style={{ maxWidth: 120, overflow: "hidden", textOverflow: "ellipsis" }}>
            {shownVoice?.name ?? ""}
          </span>
        </Button>
      </Popover>
      <Popover
        trigger="click"
        content={
          <RatePicker
            rate={view.rate}
            onChange={(r) => session.setRate(r)}
            onStep={(d) => session.setRate(session.view.rate + d)}
          />
        }
      >
        <Button type="text" data-testid="tts-rate">{`${view.rate.toFixed(1)}x`}</Button>
      </Popover>
      <TtsSettingsPopover
        bookKey={bookKey}
        entitled={useReadAloudStatusStore.getState().hasEmotionEntitlement}
      >
        <Button type="text" aria-label={t("reader_tts_settings_title")} icon={<SettingOutlined />} />
      </TtsSettingsPopover>
      <Button
        type="text"
        aria-label="close"
        data-testid="tts-close"
        icon={<CloseOutlined />}
        onClick={() => session.close()}
      />
    </div>
  );
}
