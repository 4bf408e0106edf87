// The page-wide streaming speech engine: one connection, one synthesis stream at a time,
// sentence assembly, continuation of an interrupted stream on its remaining text, retries, and
// the endpoint choice and failover that keep it on a working speech instance.
import { logger } from "@/log";
import { eventBus, networkInfo, normalizeError, reportBusinessException } from "@/services";
import { attachServiceRegion } from "../serviceRegion";
import { useReadAloudStatusStore } from "../statusStore";
import { testCandidateWithText, type CandidateResult } from "../endpoints/candidate";
import { selectFastest, type ProbeCandidate } from "../endpoints/probe";
import { speechSettings, type SpeechSettings } from "../endpoints/settings";
import { getAuthToken, type TtsCredentials } from "../endpoints/token";
import {
  endpointLabel,
  getTTSAccessRegion,
  getTTSDeviceRegion,
  getWebSocketUrl,
  needsNoToken,
  normalizeEndpointList,
  normalizeHost,
  otherRegion,
  REGION_LABEL,
  REGION_NOT_CONFIGURED,
  resolveTokenUrl,
  urlForLog,
  urlWithToken,
  TTS_REGION_DOMESTIC,
  TTS_REGION_OVERSEAS,
  type TtsRegion,
} from "../endpoints/urls";
import { PcmAudioAccumulator } from "./accumulator";
import {
  buildRequest,
  newBizId,
  SUCCESS_CODE,
  wordTimes,
  type StreamParams,
  type SynthesisRequest,
  type SynthesisResponse,
  type SynthesizedSentence,
  type VoiceTime,
} from "./messages";
import { SynthesisStreamScheduler, type StreamEntry } from "./scheduler";
import { isAbortError, SpeechSocketBase } from "./socketBase";
import {
  browserWebSocketFactory,
  discardSocket,
  type SpeechSocket,
  type WebSocketFactory,
} from "./socketPort";

const PREFIX = "[WebSocketTTSManager]";
export const MANAGER_CONNECT_TIMEOUT_MS = 5000;
export const FIRST_SENTENCE_TIMEOUT_MS = 20_000;
export const REASONABLE_FIRST_SENTENCE_MS = 5000;
export const SWITCH_SETTLE_MS = 500;
export const FATAL_MESSAGE_KEY = "reader_tts_service_error";
export const PARAGRAPH_COMPLETE_EVENT = "tts-preload-paragraph-complete";
export const FATAL_ERROR_EVENT = "ws-tts-fatal-error";
const MAX_CONTINUATIONS = 2;
const MAX_PROCESSING_FAILURES = 3;

export interface TtsReportContext {
  speed: number;
  model: string;
  ssml: boolean;
}

export interface PreloadBatchRecord {
  batchId: string;
  batchNumber: number;
  text: string;
  isPdf: boolean;
}

/** The running stream's request and how far its text has come back as sentences. */
interface ActiveStream {
  request: SynthesisRequest;
  /** The batch's whole text; offsets count in it whatever request is in flight. */
  text: string;
  offset: number;
  lastSeq: number;
  /** Added to the sentence numbers of the request in flight, so that numbering continues. */
  shift: number;
}

export interface ManagerDeps {
  socketFactory: WebSocketFactory;
  fetch: typeof fetch;
  now: () => number;
  uuid: () => string;
  settings: SpeechSettings;
  timezoneOffset: () => number;
  forcedDefault: () => boolean;
  report: (eventType: string, context: Record<string, unknown>) => void;
  dispatch: (name: string, detail: unknown) => void;
  setProbing: (probing: boolean) => void;
  sleep: (ms: number) => Promise<void>;
}

function defaultDeps(): ManagerDeps {
  return {
    socketFactory: browserWebSocketFactory,
    fetch: (input, init) => fetch(input, init),
    now: () => Date.now(),
    uuid: () => crypto.randomUUID(),
    settings: speechSettings,
    timezoneOffset: () => new Date().getTimezoneOffset(),
    forcedDefault: () =>
      typeof location !== "undefined" && new URLSearchParams(location.search).get("tts") === "1",
    report: (eventType, context) => void reportBusinessException(eventType, context),
    dispatch: (name, detail) => void eventBus.dispatch(name, detail).catch(() => undefined),
    setProbing: (probing) => useReadAloudStatusStore.getState().setTtsEndpointProbing(probing),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  };
}

const two = (value: number) => String(value).padStart(2, "0");

/** Local time as "2026/1/5 08:04:09". */
export function reportDateTime(date: Date): string {
  return `${date.getFullYear()}/${date.getMonth() + 1}/${date.getDate()} ${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

function optionsSaySsml(options: string | undefined): boolean {
  if (!options) return false;
  try {
    return (JSON.parse(options) as { ssml?: unknown }).ssml === true;
  } catch {
    return false;
  }
}

class StreamEndError extends Error {}

export class WebSocketTTSManager extends SpeechSocketBase {
  readonly streams: SynthesisStreamScheduler;
  sessionGeneration = 0;
  currentStreamSignal: AbortSignal | null = null;
  currentRate = 1;
  ttsReportContext: TtsReportContext = { speed: 1, model: "", ssml: false };
  currentStreamSSML: true | null = null;
  preloadBatchRecords: PreloadBatchRecord[] = [];
  preloadBatchSequence = 0;
  connectionGeneration = 0;
  firstSentenceCheckedGeneration = -1;

  activeRegion: TtsRegion | null = null;
  preferredRegion: TtsRegion | null = null;
  endpointSelectionPromise: Promise<string> | null = null;
  endpointSwitchPromise: Promise<boolean> | null = null;
  reliabilitySwitchPromise: Promise<boolean> | null = null;
  wsTtsHost = "";
  ttsEndpoints: string[] = [];
  activeEndpoint: string | null = null;
  endpointProbeCount = 0;
  token = "";
  ttsCfg: TtsCredentials;

  private activeStream: ActiveStream | null = null;
  private runningVoice = "";
  /** Probe and candidate sockets, closed by `disconnect`. */
  private readonly sideSockets = new Set<SpeechSocket>();
  private readonly deps: ManagerDeps;

  constructor(deps: Partial<ManagerDeps> = {}) {
    const full = { ...defaultDeps(), ...deps };
    super(full.socketFactory, PREFIX, full.now);
    this.deps = full;
    this.connectTimeout = MANAGER_CONNECT_TIMEOUT_MS;
    this.ttsCfg = { appId: full.settings.appId, appKey: full.settings.appKey };
    this.streams = new SynthesisStreamScheduler(() => this.resetTransport(), full.now);
  }

  get activeStreamParams(): SynthesisRequest | null {
    return this.activeStream?.request ?? null;
  }

  get activeStreamTextOffset(): number {
    return this.activeStream?.offset ?? 0;
  }

  get activeStreamLastTextSeq(): number {
    return this.activeStream?.lastSeq ?? -1;
  }

  // ---- report contexts ----

  setTTSReportContext(context: Partial<TtsReportContext>): void {
    this.ttsReportContext = { ...this.ttsReportContext, ...context };
  }

  getTTSReportContext(): Record<string, unknown> {
    return {
      dateTime: reportDateTime(new Date(this.deps.now())),
      speed: this.ttsReportContext.speed,
      model: this.ttsReportContext.model || this.runningVoice,
      ssml: this.ttsReportContext.ssml,
      ttsIP: this.getCurrentWssUrl(),
    };
  }

  getTTSExceptionReportContext(): Record<string, unknown> {
    return { ...this.getTTSReportContext(), ...networkInfo() };
  }

  private reportFailure(phase: string, error: unknown): void {
    this.deps.report("TTS_FAILED", {
      ...this.getTTSExceptionReportContext(),
      phase,
      ...normalizeError(error),
    });
  }

  // ---- batches ----

  registerPreloadBatch(batchId: string, text: string, isPdf = false): void {
    if (this.preloadBatchRecords.some((record) => record.batchId === batchId)) return;
    this.preloadBatchSequence += 1;
    this.preloadBatchRecords.push({ batchId, batchNumber: this.preloadBatchSequence, text, isPdf });
  }

  resetPreloadBatchSequence(): void {
    this.preloadBatchSequence = 0;
  }

  protected override onParsedMessage(message: SynthesisResponse): void {
    if (message.data?.lastPkg !== 1) return;
    const records = this.preloadBatchRecords;
    const batchId = message.data.batchId;
    const at =
      batchId === undefined
        ? records.length === 1
          ? 0
          : -1
        : records.findIndex((record) => record.batchId === batchId);
    if (at < 0) return;
    const [record] = records.splice(at, 1);
    if (record) this.deps.dispatch(PARAGRAPH_COMPLETE_EVENT, { batchId: record.batchId });
  }

  // ---- submission ----

  suspendTextSubmission(): void {
    this.streams.suspend();
  }

  resumeTextSubmission(): void {
    this.streams.resume();
  }

  // ---- connection ----

  protected override onConnected(): void {
    this.connectionGeneration += 1;
  }

  /** Joined by every caller, so that one failed connect is reported and switched from once. */
  private connectWithFailoverPromise: Promise<void> | null = null;

  override ensureConnected(): Promise<void> {
    if (this.isConnected()) return Promise.resolve();
    this.connectWithFailoverPromise ??= this.connectWithFailover().finally(() => {
      this.connectWithFailoverPromise = null;
    });
    return this.connectWithFailoverPromise;
  }

  private async connectWithFailover(): Promise<void> {
    const generation = this.sessionGeneration;
    try {
      await super.ensureConnected();
    } catch (error) {
      if (isAbortError(error) || generation !== this.sessionGeneration || this.fixedTarget()) throw error;
      const phase = /timeout/i.test((error as Error).message)
        ? "websocket-connect-timeout"
        : "websocket-connect-failed";
      this.reportFailure(phase, error);
      if (!(await this.switchEndpoint(phase))) throw error;
    }
  }

  private connectWithoutFailover(): Promise<void> {
    return super.ensureConnected();
  }

  /** Ends the session: streams cancelled, the connection closed, switches forgotten. */
  disconnect(): void {
    this.sessionGeneration += 1;
    this.dropSwitchPromises();
    this.streams.cancel();
    this.resetTransport();
    for (const socket of [...this.sideSockets]) discardSocket(socket);
    this.sideSockets.clear();
    this.currentStreamSSML = null;
  }

  /** Batch records, the active request and the socket go; nothing reconnects by itself. */
  resetTransport(): void {
    this.preloadBatchRecords = [];
    this.activeStream = null;
    this.closeSocket("Connection closed");
  }

  private async sendMessageOnly(request: SynthesisRequest, signal: AbortSignal): Promise<void> {
    await this.ensureConnected();
    await this.streams.waitForSubmission(signal);
    this.sendText(JSON.stringify(request), request.text.length);
  }

  // ---- streams ----

  /** The batch's sentences in order; yields nothing when cancelled before it started. */
  async *createViaWebSocketStream(params: StreamParams): AsyncGenerator<SynthesizedSentence> {
    let entry: StreamEntry;
    try {
      entry = await this.streams.acquire(params.signal);
    } catch {
      return;
    }
    try {
      yield* this.runStream(params, entry);
    } finally {
      this.streams.release(entry);
    }
  }

  private async *runStream(params: StreamParams, entry: StreamEntry): AsyncGenerator<SynthesizedSentence> {
    const generation = this.sessionGeneration;
    const signal = entry.controller.signal;
    const batchId = params.batchId ?? `tts-stream-${entry.id}`;
    this.currentStreamSignal = signal;
    this.currentStreamSSML = optionsSaySsml(params.options) ? true : null;
    this.runningVoice = params.voice;
    const stream: ActiveStream = {
      request: buildRequest(params, newBizId(this.deps.uuid)),
      text: params.text,
      offset: 0,
      lastSeq: -1,
      shift: 0,
    };
    const audio = new PcmAudioAccumulator();
    let times: VoiceTime[] = [];
    let partGeneration = -1;
    let endedNormally = false;
    let continuations = 0;
    let failures = 0;
    const alive = () => !signal.aborted && generation === this.sessionGeneration;
    // Connected first: a switch on the way resets the transport, which forgets the active request.
    const send = async () => {
      await this.ensureConnected();
      this.activeStream = stream;
      this.registerPreloadBatch(batchId, params.text, params.isPdf ?? false);
      await this.sendMessageOnly(stream.request, signal);
      return this.deps.now();
    };
    try {
      let sentAt = await send();
      params.onRequestSent?.();
      let resend = false;
      for (;;) {
        try {
          // Inside the try, so that a continuation whose connect fails counts as an attempt.
          if (resend) {
            this.continueWithRemainder(stream);
            sentAt = await send();
            resend = false;
          }
          const message = await this.nextStreamMessage(stream, sentAt, signal);
          if (this.connectionGeneration !== partGeneration) {
            audio.reset();
            times = [];
            partGeneration = this.connectionGeneration;
          }
          const sentence = this.takeMessage(stream, message, audio, times);
          if (!sentence) continue;
          times = [];
          yield sentence;
          if (sentence.isLastSentence) {
            endedNormally = true;
            return;
          }
        } catch (error) {
          if (!alive()) return;
          if (error instanceof StreamEndError) throw error;
          const remaining = stream.text.slice(stream.offset);
          if (!remaining.trim()) throw error;
          if (!this.isConnected() && !(error as { processing?: boolean }).processing) {
            continuations += 1;
            if (continuations > MAX_CONTINUATIONS) throw error;
            if (
              await this.switchAfterReliabilityCheck(
                "stream-disconnected",
                this.deps.now() - sentAt,
                true,
                signal,
              )
            ) {
              continue;
            }
            await this.deps.sleep(Math.min(continuations * 1000, 2000));
          } else {
            failures += 1;
            if (failures >= MAX_PROCESSING_FAILURES) throw error;
            if (failures === 1) {
              await this.deps.sleep(2000);
              this.resetTransport();
            } else {
              this.resetTransport();
              await this.deps.sleep(500);
            }
          }
          if (!alive()) return;
          resend = true;
        }
      }
    } catch (error) {
      if (!alive() || isAbortError(error)) return;
      if (!params.suppressFatalError) {
        this.deps.dispatch(FATAL_ERROR_EVENT, { error, messageKey: FATAL_MESSAGE_KEY });
      }
      throw error;
    } finally {
      this.preloadBatchRecords = this.preloadBatchRecords.filter((record) => record.batchId !== batchId);
      if (!endedNormally && generation === this.sessionGeneration && this.activeStream === stream) {
        this.resetTransport();
      }
      if (this.activeStream === stream) this.activeStream = null;
      this.rejectWaiters(new Error(`${PREFIX} Stream ended`));
    }
  }

  /** The request for the text after the last finished sentence, numbered on from it. */
  private continueWithRemainder(stream: ActiveStream): void {
    stream.request = {
      ...stream.request,
      text: stream.text.slice(stream.offset).trimStart(),
      bizId: newBizId(this.deps.uuid),
    };
    stream.shift = stream.lastSeq + 1;
  }

  private async nextStreamMessage(
    stream: ActiveStream,
    sentAt: number,
    signal: AbortSignal,
  ): Promise<SynthesisResponse> {
    // A lost connection is not silently replaced under a request it never received.
    if (this.messageBuffer.length === 0 && !this.isConnected())
      throw new Error(`${PREFIX} Connection disconnected`);
    if (this.fixedTarget() || this.firstSentenceCheckedGeneration === this.connectionGeneration) {
      return this.waitForNextMessage();
    }
    const waited = this.deps.now() - sentAt;
    try {
      const message = await this.waitForNextMessage(Math.max(1, FIRST_SENTENCE_TIMEOUT_MS - waited));
      this.firstSentenceCheckedGeneration = this.connectionGeneration;
      const elapsedMs = this.deps.now() - sentAt;
      logger.info("tts.stream.first_response", {
        elapsedMs,
        thresholdMs: FIRST_SENTENCE_TIMEOUT_MS,
        reasonable: elapsedMs <= REASONABLE_FIRST_SENTENCE_MS,
      });
      return message;
    } catch (error) {
      if (!/response timeout/.test((error as Error).message)) throw error;
      this.firstSentenceCheckedGeneration = this.connectionGeneration;
      const open = this.isConnected();
      const phase = open ? "first-sentence-timeout" : "first-sentence-disconnected";
      this.reportFailure(phase, error);
      const elapsed = this.deps.now() - sentAt;
      if (
        this.activeStream === stream &&
        (await this.switchAfterReliabilityCheck(phase, elapsed, !open, signal))
      ) {
        return this.waitForNextMessage();
      }
      throw new StreamEndError((error as Error).message);
    }
  }

  /** Adds the message to the sentence; a finished sentence is returned. */
  private takeMessage(
    stream: ActiveStream,
    message: SynthesisResponse,
    audio: PcmAudioAccumulator,
    times: VoiceTime[],
  ): SynthesizedSentence | null {
    const refuse = (text: string) => Object.assign(new Error(text), { processing: true });
    if (message.code !== SUCCESS_CODE)
      throw refuse(`TTS API error: ${String(message.code)} - ${String(message.msg ?? "")}`);
    const data = message.data;
    if (typeof data !== "object" || data === null) throw refuse("TTS response without data");
    if (typeof data.audio === "string" && data.audio !== "") audio.append(data.audio);
    times.push(...wordTimes(data));
    if (data.textLastPkg !== 1) return null;
    const ownSeq = Number.isInteger(data.textSeq) ? (data.textSeq as number) : Number.NaN;
    const textSeq = ownSeq + stream.shift;
    if (textSeq !== stream.lastSeq + 1)
      throw refuse(`TTS response out of order: textSeq=${String(data.textSeq)}`);
    stream.lastSeq = textSeq;
    const text = typeof data.text === "string" ? data.text : "";
    const found = text ? stream.text.indexOf(text, stream.offset) : -1;
    stream.offset =
      found >= 0 ? found + text.length : Math.min(stream.offset + text.length, stream.text.length);
    return {
      voiceData: audio.finishBase64(),
      voiceTime: [...times],
      isLastSentence: data.lastPkg === 1,
      textSeq,
      text,
    };
  }

  // ---- endpoints ----

  private fixedTarget(): boolean {
    return this.deps.forcedDefault() || this.wsTtsHost !== "";
  }

  private endpointMode(): boolean {
    return this.wsTtsHost === "" && this.ttsEndpoints.length > 0;
  }

  private requirePreferred(): TtsRegion {
    if (!this.preferredRegion) throw new Error(REGION_NOT_CONFIGURED);
    return this.preferredRegion;
  }

  private dropSwitchPromises(): void {
    this.endpointSelectionPromise = null;
    this.endpointSwitchPromise = null;
    this.reliabilitySwitchPromise = null;
  }

  configureServiceRegion(config: { region: string; ttsEndpoints: readonly unknown[] }): void {
    const preferred = getTTSAccessRegion(config.region);
    if (preferred !== this.preferredRegion) {
      this.activeRegion = null;
      this.activeEndpoint = null;
      this.dropSwitchPromises();
    }
    this.preferredRegion = preferred;
    this.applyEndpoints(config.ttsEndpoints);
  }

  setTtsEndpoints(urls: readonly unknown[]): void {
    if (this.deps.forcedDefault()) return;
    this.applyEndpoints(urls);
  }

  private applyEndpoints(urls: readonly unknown[]): void {
    this.ttsEndpoints = normalizeEndpointList(urls);
    if (this.activeEndpoint && !this.ttsEndpoints.includes(this.activeEndpoint)) this.activeEndpoint = null;
  }

  setWsTtsHost(host: string): void {
    if (this.deps.forcedDefault()) return;
    const next = host.trim();
    if (next === this.wsTtsHost) return;
    this.wsTtsHost = next;
    this.disconnect();
    this.activeRegion = null;
  }

  setTtsConfig(appId: string, appKey: string): void {
    this.ttsCfg = { appId, appKey };
  }

  isTTSForceDefault(): boolean {
    return this.deps.forcedDefault();
  }

  getTTSDeviceRegion(): TtsRegion {
    return getTTSDeviceRegion(this.deps.timezoneOffset());
  }

  shouldProbeTTSDomain(region: TtsRegion): boolean {
    return !this.deps.forcedDefault() && region !== this.getTTSDeviceRegion();
  }

  /** The current target without its query, "" before the region is known. */
  getCurrentWssUrl(): string {
    if (this.deps.forcedDefault()) return urlForLog(this.deps.settings.demoUrl);
    if (!this.preferredRegion) return "";
    const endpoint = this.activeEndpoint ?? this.ttsEndpoints[0];
    if (this.endpointMode() && endpoint) return urlForLog(normalizeHost(endpoint));
    const region = this.activeRegion ?? this.preferredRegion;
    return urlForLog(getWebSocketUrl(this.deps.settings, null, region, false, this.wsTtsHost));
  }

  private async signedUrl(url: string): Promise<string> {
    if (needsNoToken(url, this.wsTtsHost)) return url;
    const token = await getAuthToken(this.ttsCfg, url, resolveTokenUrl(this.deps.settings, url), this.deps);
    this.token = token;
    return urlWithToken(url, token);
  }

  private regionUrl(region: TtsRegion): string {
    return getWebSocketUrl(this.deps.settings, null, region, false, this.wsTtsHost);
  }

  private endpointCandidate(url: string): ProbeCandidate<string> {
    const label = endpointLabel(url, this.ttsEndpoints, this.requirePreferred());
    return { key: url, label, url: () => this.signedUrl(normalizeHost(url)) };
  }

  private regionCandidate(region: TtsRegion): ProbeCandidate<string> {
    return { key: region, label: REGION_LABEL[region], url: () => this.signedUrl(this.regionUrl(region)) };
  }

  private async withProbing<T>(work: () => Promise<T>): Promise<T> {
    this.endpointProbeCount += 1;
    this.deps.setProbing(true);
    try {
      return await work();
    } finally {
      this.endpointProbeCount -= 1;
      if (this.endpointProbeCount === 0) this.deps.setProbing(false);
    }
  }

  private probeDeps() {
    return {
      socketFactory: this.deps.socketFactory,
      now: this.deps.now,
      track: (socket: SpeechSocket) => this.trackSideSocket(socket),
    };
  }

  private trackSideSocket(socket: SpeechSocket): () => void {
    this.sideSockets.add(socket);
    return () => this.sideSockets.delete(socket);
  }

  /** Joins the running promise of a guard, or starts one that clears the guard when it settles. */
  private singleFlight<T>(
    read: () => Promise<T> | null,
    store: (value: Promise<T> | null) => void,
    work: () => Promise<T>,
  ): Promise<T> {
    const current = read();
    if (current) return current;
    const promise = work();
    store(promise);
    const clear = () => {
      if (read() === promise) store(null);
    };
    promise.then(clear, clear);
    return promise;
  }

  protected override async buildUrl(): Promise<string> {
    if (this.deps.forcedDefault()) return this.deps.settings.demoUrl;
    const preferred = this.requirePreferred();
    const first = this.ttsEndpoints[0];
    if (this.endpointMode() && first) {
      this.activeEndpoint ??= await this.singleFlight(
        () => this.endpointSelectionPromise,
        (value) => (this.endpointSelectionPromise = value),
        () =>
          this.shouldProbeTTSDomain(preferred)
            ? this.withProbing(() =>
                selectFastest(
                  this.ttsEndpoints.map((url) => this.endpointCandidate(url)),
                  first,
                  true,
                  this.probeDeps(),
                ),
              )
            : Promise.resolve(first),
      );
      return this.signedUrl(normalizeHost(this.activeEndpoint));
    }
    if (!this.activeRegion) {
      const chosen =
        this.wsTtsHost === "" && this.shouldProbeTTSDomain(preferred)
          ? await this.singleFlight(
              () => this.endpointSelectionPromise,
              (value) => (this.endpointSelectionPromise = value),
              () =>
                this.withProbing(() =>
                  selectFastest(
                    ([TTS_REGION_DOMESTIC, TTS_REGION_OVERSEAS] as const).map((region) =>
                      this.regionCandidate(region),
                    ),
                    preferred,
                    true,
                    this.probeDeps(),
                  ),
                ),
            )
          : preferred;
      this.activeRegion = chosen as TtsRegion;
    }
    return this.signedUrl(this.regionUrl(this.activeRegion));
  }

  /** The candidates other than the target in use. */
  private otherCandidates(): ProbeCandidate<string>[] {
    if (this.endpointMode()) {
      const current = this.activeEndpoint ?? this.ttsEndpoints[0];
      return this.ttsEndpoints.filter((url) => url !== current).map((url) => this.endpointCandidate(url));
    }
    return [this.regionCandidate(otherRegion(this.activeRegion ?? this.requirePreferred()))];
  }

  private adoptTarget(key: string): void {
    if (this.endpointMode()) this.activeEndpoint = key;
    else this.activeRegion = key as TtsRegion;
  }

  switchEndpoint(reason: string): Promise<boolean> {
    if (this.fixedTarget()) return Promise.resolve(false);
    return this.singleFlight(
      () => this.endpointSwitchPromise,
      (value) => (this.endpointSwitchPromise = value),
      () => this.runSwitch(reason),
    );
  }

  private async runSwitch(reason: string): Promise<boolean> {
    const generation = this.sessionGeneration;
    const beforeWssUrl = this.getCurrentWssUrl();
    let key: string;
    try {
      const candidates = this.otherCandidates();
      key = await this.withProbing(() =>
        selectFastest(candidates, candidates[0]?.key ?? "", false, this.probeDeps()),
      );
    } catch (error) {
      logger.warn("tts.endpoint.switch_failed", { reason, error });
      return false;
    }
    if (generation !== this.sessionGeneration) return false;
    this.adoptTarget(key);
    this.resetTransport();
    await this.deps.sleep(SWITCH_SETTLE_MS);
    if (generation !== this.sessionGeneration) return false;
    await this.connectWithoutFailover();
    if (generation !== this.sessionGeneration) return false;
    this.deps.report("TTS_ENDPOINT_CIRCUIT_OPEN", {
      ...this.getTTSExceptionReportContext(),
      beforeWssUrl,
      reason,
    });
    return true;
  }

  switchAfterReliabilityCheck(
    reason: string,
    currentLatencyMs: number,
    currentUnavailable: boolean,
    signal?: AbortSignal,
  ): Promise<boolean> {
    if (this.fixedTarget() || !this.activeStream || this.streams.isSuspended) return Promise.resolve(false);
    return this.singleFlight(
      () => this.reliabilitySwitchPromise,
      (value) => (this.reliabilitySwitchPromise = value),
      () => this.runReliabilityCheck(reason, currentLatencyMs, currentUnavailable, signal),
    );
  }

  private async runReliabilityCheck(
    reason: string,
    currentLatencyMs: number,
    currentUnavailable: boolean,
    signal?: AbortSignal,
  ): Promise<boolean> {
    const stream = this.activeStream;
    if (!stream) return false;
    const remaining = stream.text.slice(stream.offset).trimStart();
    if (!remaining) return false;
    const generation = this.sessionGeneration;
    const requestAtStart = stream.request;
    const messagesAtStart = this.receivedMessageCount;
    const candidateRequest: SynthesisRequest = {
      ...stream.request,
      text: remaining,
      bizId: newBizId(this.deps.uuid),
    };
    const shift = stream.lastSeq + 1;
    const candidates = this.otherCandidates();
    const deps = {
      socketFactory: this.deps.socketFactory,
      now: this.deps.now,
      waitForSubmission: (wait?: AbortSignal) => this.streams.waitForSubmission(wait),
      track: (socket: SpeechSocket) => this.trackSideSocket(socket),
    };
    const settled = await this.withProbing(() =>
      Promise.allSettled(
        candidates.map((candidate) => testCandidateWithText(candidate, candidateRequest, signal, deps)),
      ),
    );
    const passed = settled
      .filter(
        (outcome): outcome is PromiseFulfilledResult<CandidateResult<string>> =>
          outcome.status === "fulfilled",
      )
      .map((outcome) => outcome.value)
      .sort((a, b) => a.firstSentenceMs - b.firstSentenceMs);
    const [best, ...rest] = passed;
    for (const other of rest) discardSocket(other.socket);
    if (!best) return false;
    const currentAvailable = !currentUnavailable && this.isConnected();
    const keep =
      signal?.aborted === true ||
      generation !== this.sessionGeneration ||
      this.receivedMessageCount !== messagesAtStart ||
      this.activeStream !== stream ||
      stream.request !== requestAtStart ||
      (currentAvailable && best.firstSentenceMs >= currentLatencyMs);
    if (keep) {
      discardSocket(best.socket);
      return false;
    }
    const beforeWssUrl = this.getCurrentWssUrl();
    const old = this.ws;
    this.sideSockets.delete(best.socket);
    this.adoptTarget(best.key);
    this.ws = null;
    this.messageBuffer = [];
    this.attach(best.socket);
    this.receivedMessageCount = 0;
    this.lastMessageTime = 0;
    this.lastSendTime = this.deps.now();
    this.waitingFirstResponse = false;
    this.connectionGeneration += 1;
    this.firstSentenceCheckedGeneration = this.connectionGeneration;
    stream.request = candidateRequest;
    stream.shift = shift;
    for (const response of best.responses) this.deliver(response);
    discardSocket(old);
    this.deps.report("TTS_ENDPOINT_CIRCUIT_OPEN", {
      ...this.getTTSExceptionReportContext(),
      beforeWssUrl,
      reason,
    });
    return true;
  }

  /** The playback side has waited `waitedMs` for audio. */
  handleBufferStallFallback(waitedMs: number): Promise<boolean> {
    if (this.fixedTarget()) return Promise.resolve(false);
    return this.switchAfterReliabilityCheck(
      "buffer-stall",
      waitedMs,
      false,
      this.currentStreamSignal ?? undefined,
    );
  }
}

let shared: WebSocketTTSManager | null = null;

/** The page's engine, made on first use. */
export function getWebSocketTTSManager(): WebSocketTTSManager {
  if (!shared) {
    const manager = new WebSocketTTSManager();
    shared = manager;
    attachServiceRegion((region) => manager.configureServiceRegion(region));
  }
  return shared;
}
