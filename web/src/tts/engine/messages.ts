// The synthesis request and response of the speech service's WebSocket interface.

export const SUCCESS_CODE = 10000;
const CLONE_PREFIX = "xclone_palvex_";

export interface SynthesisRequest {
  lan: string;
  voiceLib: "palvex" | "PUBLIC";
  voiceId: string;
  text: string;
  stream: 2;
  bizId: string;
  enableEmotion: 0 | 1;
  options?: string;
  ap: { sampleRate: 16000; speed: 100 };
}

export interface StreamParams {
  voice: string;
  voiceType?: string;
  text: string;
  lang?: string;
  enableEmotion?: boolean;
  batchId?: string;
  isPdf?: boolean;
  options?: string;
  suppressFatalError?: boolean;
  signal?: AbortSignal;
  onRequestSent?: () => void;
}

export function newBizId(uuid: () => string): string {
  return `quorvel_web_${uuid()}`;
}

/** The request's members in the order the service expects them. */
export function buildRequest(params: StreamParams, bizId: string): SynthesisRequest {
  const clone = params.voice.startsWith(CLONE_PREFIX) || params.voiceType === "CLONE";
  const request: SynthesisRequest = {
    lan: params.lang || "zh",
    voiceLib: clone ? "palvex" : "PUBLIC",
    voiceId: params.voice.startsWith(CLONE_PREFIX) ? params.voice.slice(CLONE_PREFIX.length) : params.voice,
    text: params.text,
    stream: 2,
    bizId,
    enableEmotion: params.enableEmotion ? 1 : 0,
    ap: { sampleRate: 16000, speed: 100 },
  };
  if (params.options === undefined) return request;
  const { ap, ...head } = request;
  return { ...head, options: params.options, ap };
}

export interface WordTime {
  txt: string;
  bg: number;
  ed: number;
}

export interface ResponseData {
  audio?: string;
  textTime?: WordTime[];
  textLastPkg?: number;
  lastPkg?: number;
  textSeq?: number;
  text?: string;
  batchId?: string;
}

export interface SynthesisResponse {
  code?: number;
  msg?: string;
  errorType?: string;
  traceId?: string;
  data?: ResponseData;
}

export interface VoiceTime {
  txt: string;
  startTime: number;
  endTime: number;
}

/** A finished sentence: WAV audio as Base64 ("" without audio) and its word timings. */
export interface SynthesizedSentence {
  voiceData: string;
  voiceTime: VoiceTime[];
  isLastSentence: boolean;
  textSeq: number;
  text: string;
}

/** A frame that is JSON but not an object is refused like one that is not JSON. */
export function parseResponse(raw: unknown): SynthesisResponse {
  if (typeof raw !== "string") throw new Error("TTS response is not text");
  const value: unknown = JSON.parse(raw);
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    throw new Error("TTS response is not an object");
  }
  return value as SynthesisResponse;
}

export function wordTimes(data: ResponseData): VoiceTime[] {
  if (!Array.isArray(data.textTime)) return [];
  return data.textTime
    .filter((word) => typeof word === "object" && word !== null)
    .map((word) => ({
      txt: String(word.txt ?? ""),
      startTime: Number(word.bg) || 0,
      endTime: Number(word.ed) || 0,
    }));
}
