// The podcast feature's settings from the service configuration: whether it is on, and for which
// book languages.
import { onServiceConfigs } from "@/services/serviceConfigs";

export interface PodcastSettings {
  enabled: boolean;
  supportedLanguages: string[];
}

type Listener = (settings: PodcastSettings) => void;

let settings: PodcastSettings = { enabled: false, supportedLanguages: [] };
const listeners = new Set<Listener>();

export function podcastSettings(): PodcastSettings {
  return settings;
}

export function subscribePodcastSettings(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Takes `data.podcast` of the configuration; anything unexpected switches the feature off. */
export function setPodcastSettings(value: unknown): void {
  const record = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  const languages = Array.isArray(record.supportedLanguages)
    ? record.supportedLanguages.filter((code): code is string => typeof code === "string" && code !== "")
    : [];
  settings = { enabled: record.enabled === true, supportedLanguages: languages };
  for (const listener of [...listeners]) listener(settings);
}

let installed = false;

/** Follows the service configuration from now on. */
export function installPodcastSettings(): void {
  if (installed) return;
  installed = true;
  onServiceConfigs((data) => setPodcastSettings(data.podcast));
}
