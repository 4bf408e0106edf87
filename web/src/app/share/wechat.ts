// WeChat's page script on the landing page, used only inside WeChat on Android. Its address and the
// mobile app's WeChat identifier are deployment settings; unset, the script address is a loopback
// one. The script is loaded once, and only from the configured host.
import { apiBase } from "@/services/config";
import { httpClient, type Envelope } from "@/services/httpClient";

function setting(value: unknown, fallback: string): string {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : fallback;
}

export const wechatSettings = Object.freeze({
  scriptUrl: setting(import.meta.env.VITE_QV_WECHAT_SCRIPT_URL, "https://localhost/open/js/jweixin-1.6.0.js"),
  openAppId: setting(import.meta.env.VITE_QV_WECHAT_OPEN_APP_ID, ""),
});

export interface WechatSign {
  appId: string;
  timestamp: number | string;
  nonceStr: string;
  sign: string;
}

interface WechatGlobal {
  config(options: Record<string, unknown>): void;
  ready(callback: () => void): void;
  error(callback: (error: unknown) => void): void;
}

type WechatWindow = Window & { wx?: WechatGlobal };

let loading: Promise<WechatGlobal> | null = null;

/** Loads the script once from the configured address; a page never loads it from anywhere else. */
export function loadWechatScript(scriptUrl: string = wechatSettings.scriptUrl): Promise<WechatGlobal> {
  if (loading) return loading;
  loading = new Promise<WechatGlobal>((resolve, reject) => {
    const existing = (window as WechatWindow).wx;
    if (existing) return resolve(existing);
    let url: URL;
    try {
      url = new URL(scriptUrl);
    } catch {
      return reject(new Error("WeChat script address is not valid"));
    }
    if (url.protocol !== "https:" && url.protocol !== "http:")
      return reject(new Error("WeChat script address is not valid"));
    const script = document.createElement("script");
    script.src = url.href;
    script.async = true;
    script.onload = () => {
      const wx = (window as WechatWindow).wx;
      if (wx) resolve(wx);
      else reject(new Error("WeChat script did not define its global"));
    };
    script.onerror = () => reject(new Error("WeChat script failed to load"));
    document.head.append(script);
  });
  loading.catch(() => {
    loading = null;
  });
  return loading;
}

/** The page address without its fragment, as WeChat signs it. */
export const signedPageUrl = (href: string) => href.split("#")[0] ?? href;

/** One set-up attempt: sign the page, configure, and wait for WeChat's ready or error. */
export async function configureWechat(): Promise<void> {
  const wx = await loadWechatScript();
  const answer = await httpClient.post<Envelope<WechatSign>>(
    `${apiBase}/wechat/jssdk/getSign`,
    { url: signedPageUrl(window.location.href) },
    { skipGlobalBusinessError: true },
  );
  const sign = answer.data;
  if (!sign) throw new Error("WeChat signature missing");
  await new Promise<void>((resolve, reject) => {
    wx.ready(resolve);
    wx.error(reject);
    wx.config({
      debug: false,
      appId: sign.appId,
      timestamp: sign.timestamp,
      nonceStr: sign.nonceStr,
      signature: sign.sign,
      jsApiList: ["checkJsApi"],
      openTagList: ["wx-open-launch-app"],
    });
  });
}
