// The speech service's deployment settings, taken from the build's environment (VITE_QV_TTS_*)
// as the service configuration reads its own. Unset, every host is this computer, and the
// credential pair is blank, so that cloud voices fail their token request.

function setting(value: unknown, fallback: string): string {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : fallback;
}

const env = import.meta.env;

export const SYNTHESIS_PATH = "/wapi/v1/tts/oneshot/user/tts";

export interface SpeechSettings {
  /** WebSocket URL of the domestic region. */
  domesticUrl: string;
  /** WebSocket URL of the overseas region. */
  overseasUrl: string;
  /** WebSocket URL of the forced-default (demonstration) mode. */
  demoUrl: string;
  /** "host:port" of the domestic speech gateway. */
  gatewayHost: string;
  gatewayTokenUrl: string;
  domesticTokenUrl: string;
  overseasTokenUrl: string;
  appId: string;
  appKey: string;
}

export const speechSettings: Readonly<SpeechSettings> = Object.freeze({
  domesticUrl: setting(env.VITE_QV_TTS_DOMESTIC_URL, `wss://127.0.0.1${SYNTHESIS_PATH}`),
  overseasUrl: setting(env.VITE_QV_TTS_OVERSEAS_URL, "wss://127.0.0.1/wapi/v1/tts/zeroshot/user/tts"),
  demoUrl: setting(env.VITE_QV_TTS_DEMO_URL, `wss://127.0.0.1/tts-zeroshot-service-demo${SYNTHESIS_PATH}`),
  gatewayHost: setting(env.VITE_QV_TTS_GATEWAY_HOST, "127.0.0.1:8443"),
  gatewayTokenUrl: setting(
    env.VITE_QV_TTS_GATEWAY_TOKEN_URL,
    "https://127.0.0.1:8443/speech-audio-gateway/token/get",
  ),
  domesticTokenUrl: setting(env.VITE_QV_TTS_DOMESTIC_TOKEN_URL, "https://127.0.0.1/quorvel/token/get"),
  overseasTokenUrl: setting(
    env.VITE_QV_TTS_OVERSEAS_TOKEN_URL,
    "https://127.0.0.1/sys-audio-gateway/token/get",
  ),
  appId: setting(env.VITE_QV_TTS_APP_ID, ""),
  appKey: setting(env.VITE_QV_TTS_APP_KEY, ""),
});
