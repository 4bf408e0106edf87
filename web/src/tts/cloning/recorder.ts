// Recording a reference voice with the microphone: the first recording format the platform
// supports, an elapsed counter (long enough after 10 s) and a countdown that stops the recording
// after 20 s; the pieces joined into one file when it stops, and the microphone released.
import { logger } from "@/log";

export const RECORDING_TYPES = ["audio/webm;codecs=opus", "audio/webm", "audio/mp4"] as const;
export const MIN_RECORDING_S = 10;
export const MAX_RECORDING_S = 20;
export const RECORD_FAILED_KEY = "voice_record_failed";
export const MIC_PERMISSION_KEY = "voice_mic_permission";
export const MIC_NOT_FOUND_KEY = "voice_mic_not_found";

/** A recording that could not start: the text's key and the stage that failed. */
export class RecordingFailure extends Error {
  constructor(
    readonly key: string,
    readonly stage: "microphone" | "recorder",
  ) {
    super(key);
    this.name = "RecordingFailure";
  }
}

/** The first supported recording format, or null. */
export function recordingType(isTypeSupported: ((type: string) => boolean) | undefined): string | null {
  for (const type of RECORDING_TYPES) {
    try {
      if (isTypeSupported?.(type)) return type;
    } catch {
      // a platform that throws supports nothing
    }
  }
  return null;
}

/** The text of a microphone that did not open. */
export function microphoneErrorKey(error: unknown): string {
  const name = (error as { name?: unknown } | null)?.name;
  if (name === "NotAllowedError" || name === "SecurityError" || name === "PermissionDeniedError")
    return MIC_PERMISSION_KEY;
  if (name === "NotFoundError" || name === "DevicesNotFoundError") return MIC_NOT_FOUND_KEY;
  return RECORD_FAILED_KEY;
}

type RecorderLike = Pick<MediaRecorder, "start" | "stop" | "state" | "mimeType"> & {
  ondataavailable: ((event: { data: Blob }) => void) | null;
  onstop: (() => void) | null;
};

export interface RecorderDeps {
  getUserMedia(constraints: MediaStreamConstraints): Promise<Pick<MediaStream, "getTracks">>;
  /** The platform's recorder class (absent: recording is not offered by the platform). */
  Recorder?: {
    new (stream: never, options: { mimeType: string }): RecorderLike;
    isTypeSupported?(type: string): boolean;
  };
  now(): number;
  every(ms: number, tick: () => void): () => void;
}

const platformDeps = (): RecorderDeps => ({
  getUserMedia: (constraints) => {
    const devices = globalThis.navigator?.mediaDevices;
    if (!devices?.getUserMedia) return Promise.reject(new DOMException("no media devices", "NotFoundError"));
    return devices.getUserMedia(constraints);
  },
  Recorder: globalThis.MediaRecorder as unknown as RecorderDeps["Recorder"],
  now: Date.now,
  every: (ms, tick) => {
    const timer = setInterval(tick, ms);
    return () => clearInterval(timer);
  },
});

export interface RecordingTick {
  elapsed: number;
  remaining: number;
  longEnough: boolean;
}

export class VoiceRecorder {
  elapsed = 0;
  remaining = MAX_RECORDING_S;
  onTick: ((tick: RecordingTick) => void) | null = null;
  /** The recorded file once the recording stopped (by `stop` or the countdown). */
  readonly done: Promise<File>;
  private resolve!: (file: File) => void;
  private stream: Pick<MediaStream, "getTracks"> | null = null;
  private recorder: RecorderLike | null = null;
  private stopTimer: (() => void) | null = null;
  private released = false;

  constructor(private readonly deps: RecorderDeps = platformDeps()) {
    this.done = new Promise((resolve) => (this.resolve = resolve));
  }

  get longEnough(): boolean {
    return this.elapsed >= MIN_RECORDING_S;
  }

  /** Opens the microphone and records; a failure (logged) is a `RecordingFailure`. */
  async start(): Promise<void> {
    const { Recorder } = this.deps;
    const type = Recorder ? recordingType((t) => !!Recorder.isTypeSupported?.(t)) : null;
    if (!Recorder || !type) throw this.failed(new RecordingFailure(RECORD_FAILED_KEY, "recorder"));
    try {
      this.stream = await this.deps.getUserMedia({ audio: true });
    } catch (error) {
      throw this.failed(new RecordingFailure(microphoneErrorKey(error), "microphone"), error);
    }
    if (this.released) return this.release();
    const pieces: Blob[] = [];
    try {
      const recorder = new Recorder(this.stream as never, { mimeType: type });
      recorder.ondataavailable = (event) => {
        if (event.data.size) pieces.push(event.data);
      };
      recorder.onstop = () => {
        const base = (recorder.mimeType || type).split(";")[0]!;
        const extension = base === "audio/mp4" ? "m4a" : "webm";
        const file = new File(pieces, `recording-${this.deps.now()}.${extension}`, { type: base });
        this.release();
        this.resolve(file);
      };
      recorder.start(1000);
      this.recorder = recorder;
    } catch (error) {
      this.release();
      throw this.failed(new RecordingFailure(RECORD_FAILED_KEY, "recorder"), error);
    }
    this.stopTimer = this.deps.every(1000, () => {
      this.elapsed += 1;
      this.remaining = Math.max(0, MAX_RECORDING_S - this.elapsed);
      this.onTick?.({ elapsed: this.elapsed, remaining: this.remaining, longEnough: this.longEnough });
      if (this.remaining === 0) this.stop();
    });
  }

  /** Ends the recording; `done` then gives the file. */
  stop(): void {
    this.stopTimer?.();
    this.stopTimer = null;
    if (this.recorder && this.recorder.state !== "inactive") this.recorder.stop();
  }

  /** Releases the microphone without a file (the dialog closed). */
  release(): void {
    this.released = true;
    this.stopTimer?.();
    this.stopTimer = null;
    const recorder = this.recorder;
    this.recorder = null;
    if (recorder && recorder.state !== "inactive") {
      recorder.onstop = null;
      recorder.stop();
    }
    for (const track of this.stream?.getTracks() ?? []) track.stop();
    this.stream = null;
  }

  private failed(failure: RecordingFailure, error?: unknown): RecordingFailure {
    logger.warn("voice.recording.start_failed", { stage: failure.stage, key: failure.key, error });
    return failure;
  }
}
