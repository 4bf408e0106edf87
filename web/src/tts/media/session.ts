// The read-aloud session as the system sees it: the browser's Media Session (metadata, play and
// pause handlers, playback state) and, in the desktop shell, the shell's now-playing record and its
// media commands. Both ways in act through the panel's play button; a command counts only while the
// session is active, and a native one only for this book and one of the three actions.
import { isDesktopShell, listenNative, type Unlisten } from "@/bridge";
import { logger } from "@/log";
import { DEFAULT_TITLE, updateNowPlaying } from "./native";

export type MediaAction = "play" | "pause" | "toggle";
export type CommandOrigin = "webkit" | "native";

export const MEDIA_COMMAND_EVENT = "tts-media-command";
export const ARTWORK_PATH = "/now-playing-artwork.png";
export const ARTIST = "Quorvel";
const ACTIONS: readonly string[] = ["play", "pause", "toggle"];

export interface MediaTarget {
  bookKey: string;
  title(): string | undefined;
  isPlaying(): boolean;
  controllerState(): string;
  busy(): boolean;
  /** The play button's action. */
  toggle(): Promise<void> | void;
}

export interface MediaDeps {
  mediaSession?: MediaSession | null;
  listen?: typeof listenNative;
  artworkUrl?: string;
}

type MediaSessionLike = Pick<MediaSession, "setActionHandler"> & {
  metadata: MediaMetadata | null;
  playbackState: MediaSessionPlaybackState;
};

function makeMetadata(init: MediaMetadataInit): MediaMetadata | null {
  return typeof MediaMetadata === "function" ? new MediaMetadata(init) : (init as MediaMetadata);
}

export class MediaControls {
  private active = false;
  private listening = false;
  private unlisten: Unlisten | null = null;
  private generation = 0;
  private readonly session: MediaSessionLike | null;
  private readonly listen: typeof listenNative;
  private readonly artworkUrl: string;

  constructor(
    private readonly target: MediaTarget,
    deps: MediaDeps = {},
  ) {
    const fromNavigator = typeof navigator !== "undefined" ? navigator.mediaSession : undefined;
    this.session = (deps.mediaSession === undefined ? fromNavigator : deps.mediaSession) ?? null;
    this.listen = deps.listen ?? listenNative;
    this.artworkUrl =
      deps.artworkUrl ??
      new URL(ARTWORK_PATH, typeof location !== "undefined" ? location.href : "http://localhost").href;
  }

  private record(): { bookKey: string; title: string; active: boolean; playing: boolean } {
    return {
      bookKey: this.target.bookKey,
      title: this.target.title() || DEFAULT_TITLE,
      active: this.active,
      playing: this.active && this.target.isPlaying(),
    };
  }

  activate(): void {
    if (this.active) return;
    this.active = true;
    const generation = ++this.generation;
    if (this.session) {
      this.session.metadata = makeMetadata({
        title: this.target.title() || DEFAULT_TITLE,
        artist: ARTIST,
        artwork: [{ src: this.artworkUrl, sizes: "256x256", type: "image/png" }],
      });
      this.session.setActionHandler("play", () => void this.command("play", "webkit"));
      this.session.setActionHandler("pause", () => void this.command("pause", "webkit"));
      this.session.playbackState = this.target.isPlaying() ? "playing" : "paused";
    }
    if (!isDesktopShell()) return;
    void this.listen<unknown>(MEDIA_COMMAND_EVENT, (event) => this.onNativeCommand(event.payload)).then(
      (unlisten) => {
        if (generation !== this.generation) return unlisten();
        this.unlisten = unlisten;
        this.listening = true;
        void updateNowPlaying(this.record());
      },
    );
  }

  /** The session's playing flag changed. */
  playingChanged(): void {
    if (!this.active) return;
    if (this.session) this.session.playbackState = this.target.isPlaying() ? "playing" : "paused";
    if (this.listening) void updateNowPlaying(this.record());
  }

  deactivate(): void {
    if (!this.active) return;
    this.active = false;
    this.generation++;
    this.unlisten?.();
    this.unlisten = null;
    const wasListening = this.listening;
    this.listening = false;
    if (this.session) {
      this.session.setActionHandler("play", null);
      this.session.setActionHandler("pause", null);
      this.session.playbackState = "none";
      this.session.metadata = null;
    }
    if (wasListening || isDesktopShell())
      void updateNowPlaying({ bookKey: this.target.bookKey, title: "", active: false, playing: false });
  }

  private onNativeCommand(payload: unknown): void {
    const { bookKey, action } = (typeof payload === "object" && payload !== null ? payload : {}) as {
      bookKey?: unknown;
      action?: unknown;
    };
    if (bookKey !== this.target.bookKey || typeof action !== "string" || !ACTIONS.includes(action)) {
      logger.info("tts.media.command_dropped", { action: typeof action === "string" ? action : null });
      return;
    }
    void this.command(action as MediaAction, "native");
  }

  /** A play, pause or toggle from the system; resolves when handled. */
  async command(action: MediaAction, origin: CommandOrigin): Promise<void> {
    const playing = this.target.isPlaying();
    const accepted = this.active;
    logger.info("tts.media.command_received", { action, origin, accepted, playing });
    if (!accepted) return;
    const ignored = (action === "play" && playing) || (action === "pause" && !playing);
    const busy = this.target.busy();
    logger.info("tts.media.command_handled", {
      action,
      controllerState: this.target.controllerState(),
      ignored,
      busy,
    });
    if (ignored) return;
    try {
      await this.target.toggle();
      logger.info("tts.media.command_completed", { action, origin });
    } catch (error) {
      logger.warn("tts.media.command_failed", { action, origin, error });
    }
  }
}
