// The native now-playing and subtitle calls. Each kind is chained on its own promise so that the
// calls reach the shell in the order they were made; a failure is written to the console and the
// chain goes on. Outside the desktop shell nothing is sent.
import { invokeCommand, isDesktopShell } from "@/bridge";
import type { SubtitleHighlight } from "./boundary";

export interface NowPlayingRecord {
  bookKey: string;
  title: string;
  active: boolean;
  playing: boolean;
}

export interface SubtitleRecord {
  enabled: boolean;
  paused: boolean;
  text: string;
  rate: number;
}

export const DEFAULT_TITLE = "Quorvel";

const chains = new Map<string, Promise<void>>();

function chained(command: string, label: string, args: object): Promise<void> {
  if (!isDesktopShell()) return Promise.resolve();
  const next = (chains.get(command) ?? Promise.resolve()).then(() =>
    invokeCommand(command, { ...args }).then(
      () => undefined,
      (error: unknown) => console.warn(label, command, error),
    ),
  );
  chains.set(command, next);
  return next;
}

export const updateNowPlaying = (record: NowPlayingRecord): Promise<void> =>
  chained("update_now_playing", "[TTS media session]", record);

export const updateMenuSubtitle = (record: SubtitleRecord): Promise<void> =>
  chained("update_menu_subtitle", "[Menu subtitle]", record);

export const highlightMenuSubtitle = (highlight: SubtitleHighlight): Promise<void> =>
  chained("highlight_menu_subtitle", "[Menu subtitle]", highlight);
