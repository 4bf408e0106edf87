// Read-aloud: the streaming speech engine with its endpoints and tokens, and the page-wide
// read-aloud status store.

export {
  getWebSocketTTSManager,
  WebSocketTTSManager,
  FATAL_ERROR_EVENT,
  FATAL_MESSAGE_KEY,
  PARAGRAPH_COMPLETE_EVENT,
  type ManagerDeps,
  type PreloadBatchRecord,
  type TtsReportContext,
} from "./engine/manager";
export type { StreamParams, SynthesizedSentence, VoiceTime } from "./engine/messages";
export type { SpeechSocket, WebSocketFactory } from "./engine/socketPort";
export { TTS_REGION_DOMESTIC, TTS_REGION_OVERSEAS, type TtsRegion } from "./endpoints/urls";
export { configureServiceRegion, type SpeechRegion } from "./serviceRegion";
export { useReadAloudStatusStore, type ReadAloudStatusState, type SpeakStatus } from "./statusStore";
