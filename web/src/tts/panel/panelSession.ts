// The read-aloud panel's logic for one open book: it starts sessions on "ws-tts-speak", owns the
// session's controller, performs the bar's actions (play or pause, sentence moves, rate, close),
// answers the page's read-aloud events and shows the failures' messages. A run id taken by every
// start and teardown makes a late step of an older start end without effect.
import { logger } from "@/log";
import { eventBus, reportBusinessException, type EventBus } from "@/services";
import {
  NO_TEXT_KEY,
  PREV_NOT_FOUND_KEY,
  type WSTTSController,
  clampRate,
  isPausedState,
} from "../controller/controller";
import { claimAudioFocus, bookFocusKey } from "../controller/audioFocus";
import { useReadAloudStatusStore } from "../statusStore";
import { MenuSubtitle, SUBTITLE_BOUNDARY_EVENT } from "../media/subtitle";
import { MediaControls } from "../media/session";
import type { SpeechVoice } from "../playback/client";
import { multiRoleChunkRule, type ChunkRule } from "../feed/cut";
import { multiRoleChunk } from "../multiRole/transform";
import { SENTENCE_IN_VIEW_EVENT } from "../playback/browsing";
import { ListeningTime, listeningType, type ListeningReport } from "./listeningTime";
import { betterDefaultVoice, DEFAULT_VOICE_EVENT, type DefaultVoiceFacts } from "./defaultVoice";

export const MOVE_THROTTLE_MS = 300;
export const REOPEN_TRIES = 20;
export const REOPEN_WAIT_MS = 150;
export const RATE_SAVE_DELAY_MS = 500;
export const LOADING_RETRY_KEY = "reader_tts_loading_retry";
export const SERVICE_ERROR_KEY = "reader_tts_service_error";
export const BOOK_FINISHED_KEY = "reader_tts_book_finished";
export const LOADING_TOO_LONG_KEY = "reader_tts_loading_too_long_retry";
export const NOT_SUPPORTED_KEY = "reader_tts_not_supported";
export const EMOTION_CHANGE_EVENT = "tts-emotion-enhance-change";
/**
 * The window session's record of whether the panel of a book is shown ("open") or was closed
 * ("closed"), written at once: a reload of the page can come before the book's configuration has
 * been written, and then finds its last state here.
 */
export const PANEL_STATE_PREFIX = "tts_panel_state_";
/** Sent before a PDF session starts; a listener may set `ready` false to refuse it. */
export const PDF_PREPARE_EVENT = "pdf-reading-prepare";
/** Sent when the play button is pressed on a PDF (a guest's file may then go to the service). */
export const PDF_INTENT_EVENT = "pdf-listening-intent";

export interface SpeakRequest {
  bookKey: string;
  range?: Range | null;
  requestedVoice?: string;
  paused?: boolean;
  autoPlay?: boolean;
  autoPlayAfterReady?: boolean;
  keepConnection?: boolean;
  /** In a PDF: where to start (a clicked paragraph's page and text offset). */
  pdfCursor?: { sectionIndex: number; textOffset: number };
}

/** A voice the picker chose. */
export interface PickedVoice {
  kind: "cloud" | "system" | "clone";
  name: string;
  voiceEngine: string;
  lang: string;
  voiceURI?: string;
  localService?: boolean;
  /** The demo a cloud or cloned voice plays as its hint. */
  previewUrl?: string;
}

export interface TtsBookConfig {
  ttsRate?: number;
  ttsVoiceId?: string;
  ttsLocation?: { location?: string; mark?: number } | null;
  ttsClosed?: boolean;
}

/** What the panel drives of a session's controller (cloud or system voices). */
export type SessionController = Pick<
  WSTTSController,
  | "state"
  | "init"
  | "setRate"
  | "setVoice"
  | "speak"
  | "pause"
  | "resume"
  | "canResume"
  | "forwardSentence"
  | "backwardSentence"
  | "kill"
  | "getTTSReportContext"
>;

/** A started session's parts the panel drives. */
export interface PanelController {
  controller: SessionController;
  /** The first text from the range or the PDF cursor (or the page shown). */
  firstText(range: Range | null | undefined, pdfCursor?: SpeakRequest["pdfCursor"]): Promise<string>;
  voices(): SpeechVoice[];
  disconnect(): void;
  /** Takes the view back to the spoken sentence (while the user browses elsewhere). */
  backToSentence?(): Promise<void>;
  dispose?(): void;
  /** The session speaks with the system's voices. */
  systemVoice?: boolean;
}

/** How a multi-role session reads: its batches turned into SSML, cut by the multi-role chunk rule. */
export interface SessionMode {
  transform: (text: string) => Promise<string>;
  chunkRule: ChunkRule;
}

/** Multi-role reading for a start: the speech host, the cast's first voice and its batch conversion. */
export interface MultiRoleStart {
  host: string;
  voice: { voiceEngine: string; lang: string; name: string; voiceType?: string };
  /** The conversion for a session that asks `current()` whether it still is the current one. */
  transformer(current: () => boolean, startPosition: number): (text: string) => Promise<string>;
}

export interface PanelDeps {
  bookKey: string;
  /**
   * Builds a session's controller (and its client, highlighter and feed); a multi-role session
   * with its mode; with `systemVoice` one that speaks with the system's voices.
   */
  createController(mode?: SessionMode, systemVoice?: boolean): PanelController;
  /** Multi-role reading when it is available, on for the book and a cast is selected; null otherwise. */
  multiRole?(): MultiRoleStart | null;
  /** Gives the speech engine the multi-role host ("" in normal reading). */
  setEngineHost?(host: string): void;
  /** Turns multi-role reading off for the book (a single voice was chosen). */
  leaveMultiRole?(): void;
  bus?: Pick<EventBus, "on" | "off" | "onSync" | "offSync" | "dispatch">;
  notify(msgKey: string): void;
  showError(msgKey: string): void;
  title(): string | undefined;
  config: {
    get(): TtsBookConfig | null;
    patch(patch: Partial<TtsBookConfig>): void;
    /**
     * Writes the book's configuration now. Whether the panel was left open must outlive a reload
     * of the page, which comes with no save of its own.
     */
    save?(): void;
  };
  menuSubtitleSetting(): boolean | undefined;
  now?: () => number;
  /** Brings the book's voice in step with the service (once per panel). */
  syncVoice?(): Promise<string | undefined>;
  /** Settles once the voice lists have loaded (a session without cloud voices uses system ones). */
  voicesReady?(): Promise<unknown>;
  /** Whether the book's view has shown its first page. */
  viewReady?(): boolean;
  /** Removes the book's saved read-aloud progress. */
  forgetProgress?(): void;
  /** Where the play button starts a new session (a page with text); none: the page shown. */
  readingRange?(): Promise<Range | null | undefined>;
  /** Sends the time listened (at every pause and stop, and a record left by an earlier page). */
  reportListening?(report: ListeningReport): void;
  storage?: Pick<Storage, "getItem" | "setItem" | "removeItem">;
  /** The window session's storage (the panel's state across a reload); the page's own by default. */
  sessionStorage?: Pick<Storage, "getItem" | "setItem">;
  /** Keeps a chosen voice for the book (configuration and the service's customisation). */
  saveVoice?(voice: PickedVoice): void;
  /**
   * The system voice the book kept under `id` (voices the platform lists late are waited for);
   * null when `id` is another kind's.
   */
  savedSystemVoice?(id: string): Promise<PickedVoice | null>;
  /** Plays a chosen voice's short hint (a demo, or a system voice's sentence). */
  playHint?(voice: PickedVoice): void;
  /** The user's cloned voices (refreshed) and recently used voices, for a book without a voice. */
  defaultVoiceFacts?(): Promise<Pick<DefaultVoiceFacts, "clones" | "recent">>;
  isPdf?(): boolean;
}

export interface PanelView {
  shown: boolean;
  playing: boolean;
  loading: boolean;
  rate: number;
  /** Where the spoken sentence lies while the user browses away from it. */
  away: "before" | "after" | null;
  /** The session's voice: its kind and engine id (a system voice's URI). */
  voice: { kind: PickedVoice["kind"]; id: string } | null;
}

const shownVoice = (voice: string | PickedVoice | undefined): PanelView["voice"] =>
  !voice
    ? null
    : typeof voice === "string"
      ? { kind: "cloud", id: voice }
      : { kind: voice.kind, id: voice.kind === "system" ? voice.voiceURI || voice.name : voice.voiceEngine };

export class ReadAloudPanelSession {
  session: PanelController | null = null;
  private runId = 0;
  private starting = false;
  private busy = false;
  private lastMove = -Infinity;
  private moving = false;
  private rateTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly listeners = new Set<() => void>();
  private readonly detachers: (() => void)[] = [];
  private readonly media: MediaControls;
  private readonly subtitle = new MenuSubtitle();
  private parked: SpeakRequest | null = null;
  /** How the session reads now. */
  mode: "normal" | "multiRole" = "normal";
  private voiceSynced: Promise<unknown> = Promise.resolve();
  /** The voice in step with the service once the book's voice was synchronised. */
  private syncedVoice: string | undefined;
  /** What took the place of the first voice of the book's language in this page session. */
  private defaultVoice: string | PickedVoice | undefined;
  /** The picker's voice in this page session, or the system voice the book kept. */
  private picked: PickedVoice | null = null;
  /** The saved voice id last looked up among the system voices. */
  private lookedUp: string | undefined;
  /** The sentence spoken last, where a restart reads from. */
  private currentRange: Range | null = null;
  private readonly listening: ListeningTime;
  view: PanelView = { shown: false, playing: false, loading: false, rate: 1, away: null, voice: null };

  constructor(private readonly deps: PanelDeps) {
    this.view.rate = clampRate(deps.config.get()?.ttsRate ?? 1);
    this.media = new MediaControls({
      bookKey: deps.bookKey,
      title: deps.title,
      isPlaying: () => this.view.playing,
      controllerState: () => this.session?.controller.state ?? "stopped",
      busy: () => this.busy,
      toggle: () => this.togglePlay(),
    });
    this.listening = new ListeningTime({
      bookKey: deps.bookKey,
      report: (report) => deps.reportListening?.(report),
      ...(deps.now ? { now: deps.now } : {}),
      ...(deps.storage ? { storage: deps.storage } : {}),
    });
  }

  get bookKey(): string {
    return this.deps.bookKey;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<PanelView>): void {
    const before = this.view;
    this.view = { ...before, ...patch };
    if (before.playing !== this.view.playing) {
      this.media.playingChanged();
      if (this.view.playing)
        this.listening.play(
          listeningType(useReadAloudStatusStore.getState().emotionEnhanceEnabled, false),
          this.session?.controller.getTTSReportContext().model ?? "",
        );
      else this.listening.stop();
    }
    this.syncSubtitle();
    for (const listener of this.listeners) listener();
  }

  private syncSubtitle(): void {
    const status = useReadAloudStatusStore.getState();
    if (!this.view.shown) return;
    this.subtitle.update(this.bookKey, {
      enabled: MenuSubtitle.enabled(status.speakStatus, this.deps.menuSubtitleSetting()),
      paused: !this.view.playing,
      text: status.currentSentenceText,
      rate: this.view.rate,
    });
  }

  /** Registers the panel's events; returns their removal. */
  attach(): () => void {
    const bus = this.deps.bus ?? eventBus;
    const mine = (detail: unknown) => (detail as { bookKey?: string } | null)?.bookKey === this.bookKey;
    const on = (name: string, handler: (detail: unknown) => unknown) => {
      const listener = (event: CustomEvent<unknown>) => handler(event.detail);
      bus.on(name, listener);
      this.detachers.push(() => bus.off(name, listener));
    };
    const onSync = (name: string, handler: (detail: unknown) => boolean) => {
      const listener = (event: CustomEvent<unknown>) => handler(event.detail);
      bus.onSync(name, listener);
      this.detachers.push(() => bus.offSync(name, listener));
    };
    on("ws-tts-speak", (d) => (mine(d) ? this.start(d as SpeakRequest) : undefined));
    on("tts-stop", (d) => (mine(d) ? this.endSession() : undefined));
    on("tts-pause", () => (this.view.playing ? this.togglePlay() : undefined));
    on("tts-toggle-play", (d) => (mine(d) ? this.pressPlay() : undefined));
    on("tts-stop-no-text", (d) => {
      if (!mine(d)) return;
      this.endSession();
      this.deps.notify((d as { msgKey?: string }).msgKey || NO_TEXT_KEY);
    });
    on("tts-prev-not-found", (d) => {
      if (!mine(d)) return;
      this.set({ playing: false });
      this.deps.notify((d as { msgKey?: string }).msgKey || PREV_NOT_FOUND_KEY);
    });
    on("tts-preload", (d) => useReadAloudStatusStore.getState().setTtsPreload(d === true));
    on("ws-tts-fatal-error", (d) =>
      this.fatal(d as { error?: unknown; messageKey?: string; message?: string }),
    );
    on("ws-tts-book-finished", (d) => {
      if (!mine(d)) return;
      if ((d as { isEnd?: boolean }).isEnd) {
        this.endSession();
        this.deps.notify(BOOK_FINISHED_KEY);
      } else {
        this.set({ playing: false });
        this.deps.notify(LOADING_TOO_LONG_KEY);
      }
    });
    on("ws-tts-native-ssml-change", (d) => {
      const range = (d as { range?: unknown } | null)?.range;
      if (mine(d) && typeof Range !== "undefined" && range instanceof Range) this.currentRange = range;
    });
    on(EMOTION_CHANGE_EVENT, (d) => {
      if (!mine(d)) return;
      useReadAloudStatusStore.getState().setEmotionEnhanceEnabled(!!(d as { enabled?: boolean }).enabled);
      return this.restartForEmotion();
    });
    on("ws-tts-sentence-audio-loaded", (d) => {
      if (!mine(d)) return;
      useReadAloudStatusStore.getState().setCurrentSentenceText((d as { text?: string }).text ?? "");
      this.syncSubtitle();
    });
    on(SENTENCE_IN_VIEW_EVENT, (d) => {
      if (!mine(d) || !this.session) return;
      const { inView, dir } = d as { inView?: boolean; dir?: "before" | "after" };
      this.set({ away: inView ? null : (dir ?? "after") });
    });
    on(SUBTITLE_BOUNDARY_EVENT, (d) => this.subtitle.boundary(d as never));
    onSync("tts-is-speaking", (d) => mine(d) && this.session !== null);
    onSync("tts-is-playing", (d) => mine(d) && this.view.playing);
    this.listening.reportLeftover();
    this.voiceSynced =
      this.deps.syncVoice?.().then(
        (value) => void (this.syncedVoice = value),
        () => undefined,
      ) ?? Promise.resolve();
    const unpark = useReadAloudStatusStore.subscribe((state, previous) => {
      if (this.parked && state.bookLangs[this.bookKey] && !previous.bookLangs[this.bookKey]) {
        const request = this.parked;
        this.parked = null;
        void this.start(request);
      }
      if (
        state.speakStatus !== previous.speakStatus ||
        state.currentSentenceText !== previous.currentSentenceText
      )
        this.syncSubtitle();
    });
    this.detachers.push(unpark);
    if (this.leftOpen()) void this.reopenPaused();
    return () => this.detach();
  }

  private get sessionState(): Pick<Storage, "getItem" | "setItem"> | null {
    try {
      return this.deps.sessionStorage ?? window.sessionStorage;
    } catch {
      return null;
    }
  }

  /** Keeps whether the panel is shown for a reload of the page. */
  private rememberShown(shown: boolean): void {
    try {
      this.sessionState?.setItem(PANEL_STATE_PREFIX + this.bookKey, shown ? "open" : "closed");
    } catch {
      // storage refused: the book's configuration still holds it once written
    }
  }

  /** Whether the panel was left open: this window session's record, else the book's configuration. */
  private leftOpen(): boolean {
    let state: string | null;
    try {
      state = this.sessionState?.getItem(PANEL_STATE_PREFIX + this.bookKey) ?? null;
    } catch {
      state = null;
    }
    return state ? state === "open" : this.deps.config.get()?.ttsClosed === false;
  }

  /** A book whose panel was left open shows it again, paused at the reading position. */
  private async reopenPaused(): Promise<void> {
    const run = this.runId;
    for (let i = 0; i < REOPEN_TRIES && !(this.deps.viewReady?.() ?? true); i++)
      await new Promise((resolve) => setTimeout(resolve, REOPEN_WAIT_MS));
    if (run === this.runId && !this.session) await this.start({ bookKey: this.bookKey, paused: true });
  }

  detach(): void {
    for (const detach of this.detachers.splice(0)) detach();
    this.teardown();
  }

  private get loading(): boolean {
    return useReadAloudStatusStore.getState().ttsPreload;
  }

  /** Starts a session (the handler of "ws-tts-speak"). */
  async start(request: SpeakRequest): Promise<void> {
    if (!(this.bookKey in useReadAloudStatusStore.getState().bookLangs)) {
      this.parked = request;
      return;
    }
    if (this.starting) return;
    this.starting = true;
    const status = useReadAloudStatusStore.getState();
    status.setTtsPreload(true);
    const run = ++this.runId;
    try {
      await this.voiceSynced;
      if (this.deps.isPdf?.() && !(await this.preparePdf(request))) return;
      await this.deps.voicesReady?.().catch(() => undefined);
      if (run !== this.runId) return;
      const multi = this.deps.multiRole?.() ?? null;
      const kept = this.deps.config.get()?.ttsVoiceId;
      const lookUp = !multi && !request.requestedVoice && !this.picked && !!this.deps.savedSystemVoice;
      if (lookUp && kept && kept !== this.lookedUp) {
        await this.restoreSystemVoice(kept);
        if (run !== this.runId) return;
      }
      this.mode = multi ? "multiRole" : "normal";
      const play = !request.paused || !!request.autoPlay || (multi !== null && !!request.autoPlayAfterReady);
      if (play) claimAudioFocus(bookFocusKey(this.bookKey));
      this.rememberShown(true);
      if (this.deps.config.get()?.ttsClosed !== false) {
        this.deps.config.patch({ ttsClosed: false });
        this.deps.config.save?.();
      }
      this.killController();
      this.deps.setEngineHost?.(multi?.host ?? "");
      const lang = useReadAloudStatusStore.getState().bookLangs[this.bookKey] ?? "en";
      const mark = Number(this.deps.config.get()?.ttsLocation?.mark) || 0;
      const session = this.deps.createController(
        multi
          ? {
              transform: multi.transformer(() => run === this.runId, mark),
              chunkRule: multiRoleChunkRule(lang),
            }
          : undefined,
        !multi && !request.requestedVoice && this.picked?.kind === "system",
      );
      if (!request.keepConnection) session.disconnect();
      this.session = session;
      const { controller } = session;
      controller.init(session.voices().length ? session.voices() : null);
      controller.setRate(this.view.rate);
      const { voice, fallback } = multi
        ? { voice: this.planVoice(controller, multi, session.voices()), fallback: false }
        : this.chooseVoice(request, session.voices());
      if (!multi) this.applyVoice(controller, voice);
      const chosen = fallback ? session.voices().find((v) => v.voiceEngine === voice) : undefined;
      if (chosen && !this.deps.isPdf?.()) {
        void eventBus
          .dispatch(DEFAULT_VOICE_EVENT, { voiceId: chosen.voiceEngine, voice: chosen })
          .catch(() => undefined);
        void this.defaultVoiceChosen(chosen);
      }
      let text = await session.firstText(request.range, request.pdfCursor);
      if (run !== this.runId) return;
      const rangeText = request.range?.toString().trim() ?? "";
      if (!text.trim() && rangeText) text = multi ? multiRoleChunk(rangeText, lang) : rangeText;
      useReadAloudStatusStore.getState().setSpeakStatus("start");
      this.set({
        shown: true,
        playing: play,
        loading: true,
        // A voice that took the default's place while the text was fetched stays shown.
        voice: shownVoice(fallback && this.defaultVoice ? this.defaultVoice : voice),
      });
      this.media.activate();
      void eventBus
        .dispatch("speakStatusChange", { status: "start", bookKey: this.bookKey })
        .catch(() => undefined);
      this.starting = false;
      useReadAloudStatusStore.getState().setTtsPreload(false);
      const speaking = controller.speak(text, !play);
      this.watchState(run);
      await speaking;
    } catch (error) {
      logger.warn("tts.panel.start_failed", { error });
      if (run === this.runId) this.deps.showError(NOT_SUPPORTED_KEY);
    } finally {
      if (run === this.runId) {
        this.starting = false;
        useReadAloudStatusStore.getState().setTtsPreload(false);
        this.set({ loading: false });
      }
    }
  }

  /**
   * A book whose kept voice is a system voice reads in a system-voice session after a reload, as
   * when the voice was picked in this page session.
   */
  private async restoreSystemVoice(id: string): Promise<void> {
    this.lookedUp = id;
    const voice = (await this.deps.savedSystemVoice?.(id).catch(() => null)) ?? null;
    if (voice && !this.picked) this.picked = voice;
  }

  /** Lets the PDF's listeners get ready (the dispatch lasts until they are); false when one refuses. */
  private async preparePdf(request: SpeakRequest): Promise<boolean> {
    const detail = { bookKey: this.bookKey, pageIndex: request.pdfCursor?.sectionIndex, ready: true };
    try {
      await (this.deps.bus ?? eventBus).dispatch(PDF_PREPARE_EVENT, detail);
    } catch (error) {
      logger.warn("tts.panel.pdf_prepare_failed", { error });
      return false;
    }
    return detail.ready;
  }

  /** The panel's buttons follow the controller's state while the run lasts. */
  private watchState(run: number): void {
    const tick = () => {
      if (run !== this.runId || !this.session) return;
      const state = this.session.controller.state;
      const playing = state === "playing";
      if (playing !== this.view.playing && !this.busy) this.set({ playing });
      // The controller's speak lasts as long as the reading: once it reads or waits paused,
      // the start is over and the play button shows play or pause, not the spinner.
      if (this.view.loading && state !== "stopped") this.set({ loading: false });
      if (state === "stopped" && !this.starting && !this.view.loading && this.view.playing)
        this.set({ playing: false });
      setTimeout(tick, 100);
    };
    setTimeout(tick, 100);
  }

  /**
   * A multi-role session starts with its cast's first voice: a known cloud voice by its engine id,
   * another with its language and kind so that it is read through the speech service.
   */
  private planVoice(
    controller: SessionController,
    multi: MultiRoleStart,
    voices: SpeechVoice[],
  ): PickedVoice {
    const { voiceEngine, lang, name, voiceType } = multi.voice;
    if (voices.some((v) => v.voiceEngine === voiceEngine)) controller.setVoice(voiceEngine);
    else controller.setVoice(voiceEngine, { lang, name, voiceType: voiceType || "PUBLIC" });
    return { kind: voiceType === "CLONE" ? "clone" : "cloud", name, voiceEngine, lang };
  }

  /** Sets a voice on the controller: a cloned one with its details, a system one as native. */
  private applyVoice(controller: SessionController, voice: string | PickedVoice | undefined): void {
    if (!voice) return;
    if (typeof voice === "string") return controller.setVoice(voice);
    if (voice.kind === "clone")
      return controller.setVoice(voice.voiceEngine, {
        lang: voice.lang,
        name: voice.name,
        voiceType: "CLONE",
      });
    if (voice.kind === "system")
      return controller.setVoice(voice.voiceURI || voice.name, undefined, voice.localService ?? true);
    controller.setVoice(voice.voiceEngine);
  }

  /** The session's voice; `fallback` when none was chosen and the first of the book's language is taken. */
  private chooseVoice(
    request: SpeakRequest,
    voices: SpeechVoice[],
  ): { voice: string | PickedVoice | undefined; fallback: boolean } {
    if (!request.requestedVoice && this.picked) return { voice: this.picked, fallback: false };
    const wanted = request.requestedVoice || this.deps.config.get()?.ttsVoiceId;
    if (wanted && voices.some((v) => v.name === wanted || v.voiceEngine === wanted))
      return { voice: wanted, fallback: false };
    if (this.defaultVoice) return { voice: this.defaultVoice, fallback: false };
    const lang = (useReadAloudStatusStore.getState().bookLangs[this.bookKey] ?? "en")
      .split(/[-_]/)[0]!
      .toLowerCase();
    const voice = (voices.find((v) => v.lang.toLowerCase().startsWith(lang)) ?? voices[0])?.voiceEngine;
    return { voice, fallback: true };
  }

  /**
   * The session took the first voice of the book's language: a cloned voice in step with the
   * service, or one used recently, takes its place. A playing session restarts with it from the
   * sentence spoken last; otherwise the controller takes it silently.
   */
  private async defaultVoiceChosen(chosen: SpeechVoice): Promise<void> {
    const run = this.runId;
    if (!this.deps.defaultVoiceFacts) return;
    let facts: Pick<DefaultVoiceFacts, "clones" | "recent">;
    try {
      facts = await this.deps.defaultVoiceFacts();
    } catch (error) {
      logger.warn("tts.panel.default_voice_failed", { error });
      return;
    }
    if (run !== this.runId || !this.session || this.picked) return;
    const better = betterDefaultVoice({ chosen, synced: this.syncedVoice, ...facts });
    if (!better) return;
    this.defaultVoice = better;
    if (this.view.playing && !this.starting) {
      const range = this.currentRange?.startContainer.isConnected ? this.currentRange : null;
      return this.start({ bookKey: this.bookKey, range });
    }
    this.applyVoice(this.session.controller, better);
    this.set({ voice: shownVoice(better) });
  }

  /** The play button: pause, resume, or a new session from the reading position. */
  async pressPlay(): Promise<void> {
    if (this.loading) return this.deps.notify(LOADING_RETRY_KEY);
    if (this.deps.isPdf?.())
      void (this.deps.bus ?? eventBus)
        .dispatch(PDF_INTENT_EVENT, { bookKey: this.bookKey })
        .catch(() => undefined);
    return this.togglePlay();
  }

  async togglePlay(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      const controller = this.session?.controller;
      if (controller && controller.state === "playing") {
        await controller.pause();
        this.set({ playing: false });
      } else if (controller && isPausedState(controller.state) && controller.canResume()) {
        claimAudioFocus(bookFocusKey(this.bookKey));
        this.set({ playing: true });
        await controller.resume();
      } else {
        this.busy = false;
        const range = await this.deps.readingRange?.();
        await this.start({ bookKey: this.bookKey, ...(range ? { range } : {}) });
      }
    } finally {
      this.busy = false;
    }
  }

  /** Previous or next sentence: the first press of a burst only, one move at a time. */
  async move(direction: "backward" | "forward"): Promise<void> {
    if (this.loading) return this.deps.notify(LOADING_RETRY_KEY);
    const now = (this.deps.now ?? Date.now)();
    const burst = now - this.lastMove < MOVE_THROTTLE_MS;
    this.lastMove = now;
    if (burst || this.moving || !this.session) return;
    this.moving = true;
    try {
      const { controller } = this.session;
      await (direction === "forward" ? controller.forwardSentence() : controller.backwardSentence());
      // A move reads on from the spoken sentence, shown again.
      this.set({ playing: controller.state === "playing", away: null });
    } finally {
      this.moving = false;
    }
  }

  /**
   * The expressive-reading switch changed: a playing session starts again from the sentence
   * being read, on a new connection, so that its speech follows the new setting.
   */
  private async restartForEmotion(): Promise<void> {
    if (!this.session || !this.view.playing || this.starting) return;
    const range = this.currentRange;
    await this.start({ bookKey: this.bookKey, ...(range ? { range } : {}) });
  }

  /** Whether read-aloud plays or prepares now. */
  get active(): boolean {
    return this.starting || this.loading || (this.session !== null && this.view.playing);
  }

  /**
   * The picker's voice: kept for the book; with `restart` read-aloud restarts with it from the
   * sentence spoken last, otherwise the session's controller takes it without reading, and with
   * `hint` the voice then gives its hint. A system voice reads in a session of its own and a cloud
   * or cloned voice in a streaming one: a shown session of the other kind is built again, paused.
   */
  async pickVoice(voice: PickedVoice, restart: boolean, hint = false): Promise<void> {
    this.picked = voice;
    this.deps.saveVoice?.(voice);
    // Written at once: a reload of the page comes with no save of its own.
    this.deps.config.save?.();
    // A single voice ends multi-role reading; a session shown reads on in normal mode.
    const leaving = this.mode === "multiRole";
    if (leaving) {
      this.mode = "normal";
      this.deps.leaveMultiRole?.();
    }
    const switching = !!this.session && !!this.session.systemVoice !== (voice.kind === "system");
    if (restart || ((leaving || switching) && this.session)) {
      const range = this.currentRange?.startContainer.isConnected ? this.currentRange : null;
      this.starting = false;
      const started = this.start({
        bookKey: this.bookKey,
        range,
        ...(restart ? {} : { paused: !this.view.playing }),
      });
      if (restart) return started;
      // The hint follows the new session's start, which stops what speaks.
      await started;
    } else if (this.session) this.applyVoice(this.session.controller, voice);
    if (hint) this.deps.playHint?.(voice);
  }

  /**
   * A multi-role cast was chosen: a shown session starts again in multi-role mode, playing when it
   * played (after the cast's `preview`, which pauses the reading while it plays); otherwise the
   * session takes the cast paused, and the next start reads with it.
   */
  async pickCast(preview?: () => Promise<unknown>): Promise<void> {
    if (!this.session) return;
    const playing = this.active;
    const range = this.currentRange?.startContainer.isConnected ? this.currentRange : null;
    if (playing && preview) await preview().catch(() => undefined);
    if (!this.session) return;
    this.starting = false;
    await this.start({ bookKey: this.bookKey, range, ...(playing ? {} : { paused: true }) });
  }

  /** The back button: the view returns to the spoken sentence. */
  async back(): Promise<void> {
    await this.session?.backToSentence?.();
    this.set({ away: null });
  }

  /** Applies a rate at once and saves it 500 ms after the last change. */
  setRate(rate: number): void {
    const value = clampRate(Math.round(rate * 10) / 10);
    this.session?.controller.setRate(value);
    this.set({ rate: value });
    clearTimeout(this.rateTimer);
    this.rateTimer = setTimeout(() => this.deps.config.patch({ ttsRate: value }), RATE_SAVE_DELAY_MS);
  }

  /** The close button: the session ends and the book forgets its read-aloud place. */
  close(): void {
    this.endSession();
    this.rememberShown(false);
    this.deps.config.patch({ ttsClosed: true, ttsLocation: null });
    this.deps.config.save?.();
    this.deps.forgetProgress?.();
  }

  private fatal(detail: { error?: unknown; messageKey?: string; message?: string }): void {
    if (!this.session) return;
    const { controller } = this.session;
    void reportBusinessException("TTS_FAILED", {
      ...controller.getTTSReportContext(),
      bookName: this.deps.title(),
      errorMessage: detail.message ?? (detail.error instanceof Error ? detail.error.message : undefined),
    });
    this.deps.notify(detail.messageKey || SERVICE_ERROR_KEY);
    this.endSession();
  }

  private killController(): void {
    const session = this.session;
    if (!session) return;
    this.session = null;
    session.controller.kill();
    session.dispose?.();
  }

  /** Stops the session and hides the panel. */
  endSession(): void {
    const shown = this.view.shown || this.session !== null;
    this.runId++;
    this.starting = false;
    this.parked = null;
    this.currentRange = null;
    const session = this.session;
    this.killController();
    session?.disconnect();
    useReadAloudStatusStore.getState().setTtsPreload(false);
    useReadAloudStatusStore.getState().setSpeakStatus("stop");
    this.media.deactivate();
    if (shown) {
      this.subtitle.leave();
      void eventBus
        .dispatch("speakStatusChange", { status: "end", bookKey: this.bookKey })
        .catch(() => undefined);
    }
    this.set({ shown: false, playing: false, loading: false, away: null });
  }

  private teardown(): void {
    clearTimeout(this.rateTimer);
    this.endSession();
  }
}
