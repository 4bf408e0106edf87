// The read-aloud settings (`ttsConfigs` of the global view settings): read, switched and saved
// both into the reader settings and as the synchronised user configuration, which queues its push.
import { readerFacade } from "@/reader/facade";
import type { TtsConfigs } from "@/reader/settings/types";
import { eventBus } from "@/services";
import type { JsonObject } from "@/store";
import { localFacade } from "@/store/facade";
import type { SkipRuleName } from "../feed/rules";

export const TTS_CONFIG_CHANGE = "tts-config-change";
export const TTS_CONFIGS_KEY = "ttsConfigs";
export const DEFAULT_TTS_CONFIGS: TtsConfigs = { ssmlRulesName: [], menuBarSubtitleEnabled: true };

const asConfigs = (value: unknown): TtsConfigs | null => {
  let parsed = value;
  if (typeof value === "string") {
    try {
      parsed = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return null;
  const record = parsed as Partial<TtsConfigs>;
  return {
    ssmlRulesName: Array.isArray(record.ssmlRulesName)
      ? record.ssmlRulesName.filter((n): n is string => typeof n === "string")
      : [],
    menuBarSubtitleEnabled: record.menuBarSubtitleEnabled !== false,
  };
};

/** The read-aloud settings in force. */
export function currentTtsConfigs(): TtsConfigs {
  const global = readerFacade().settings.get()?.globalViewSettings as JsonObject | undefined;
  return asConfigs(global?.ttsConfigs) ?? { ...DEFAULT_TTS_CONFIGS };
}

function putIntoReaderSettings(configs: TtsConfigs): boolean {
  const facade = readerFacade();
  const current = facade.settings.get();
  if (!current) return false;
  const global = (current.globalViewSettings ?? {}) as JsonObject;
  const next = { ...current, globalViewSettings: { ...global, ttsConfigs: { ...configs } } };
  facade.settings.set(next);
  void facade.settings.save(next).catch((error: unknown) => console.error("failed to save settings", error));
  return true;
}

/** Saves new read-aloud settings, queues their push and tells the running session. */
export async function saveTtsConfigs(configs: TtsConfigs): Promise<void> {
  putIntoReaderSettings(configs);
  await localFacade.saveUserConfig([
    { key: TTS_CONFIGS_KEY, value: { ...configs } as unknown as JsonObject },
  ]);
  await eventBus.dispatch(TTS_CONFIG_CHANGE, {}).catch(() => undefined);
}

/** Puts a rule in force or out of it. */
export function switchSkipRule(name: SkipRuleName, on: boolean): Promise<void> {
  const configs = currentTtsConfigs();
  const names = configs.ssmlRulesName.filter((n) => n !== name);
  if (on) names.push(name);
  return saveTtsConfigs({ ...configs, ssmlRulesName: names });
}

export function switchMenuBarSubtitle(on: boolean): Promise<void> {
  return saveTtsConfigs({ ...currentTtsConfigs(), menuBarSubtitleEnabled: on });
}

/**
 * Takes over the record the last pull brought, which wins over the local settings, unless
 * `superseded` says the user has switched something since the record was asked for: the
 * record read then would undo that newer choice.
 */
export async function adoptPulledTtsConfigs(superseded: () => boolean = () => false): Promise<TtsConfigs> {
  const answer = await localFacade.getUserConfig(TTS_CONFIGS_KEY);
  if (superseded()) return currentTtsConfigs();
  const items = Array.isArray(answer.data) ? (answer.data as JsonObject[]) : [];
  const pulled = items.map((item) => asConfigs(item.value)).find((c) => c !== null);
  if (pulled) putIntoReaderSettings(pulled);
  return pulled ?? currentTtsConfigs();
}
