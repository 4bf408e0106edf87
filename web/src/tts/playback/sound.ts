// The sound port of sentence playback: one sound per sentence, played from a data URL through a
// media element (not decoded into memory). Tests put a fake on a driven clock behind the port.

export interface Sound {
  play(): Promise<void>;
  pause(): void;
  /** Drops the media so that its memory can go. */
  unload(): void;
  /** Position in seconds. */
  readonly currentTime: number;
  volume: number;
  playbackRate: number;
  onloaded: (() => void) | null;
  onended: (() => void) | null;
  onerror: ((error: unknown) => void) | null;
}

export interface SoundFactory {
  create(src: string): Sound;
}

export const WAV_DATA_URL = "data:audio/wav;base64,";

/** Sounds on `Audio` elements. */
export const mediaElementSounds: SoundFactory = {
  create(src) {
    const audio = new Audio();
    audio.preload = "auto";
    const sound: Sound = {
      play: () => audio.play(),
      pause: () => audio.pause(),
      unload: () => {
        audio.onloadeddata = audio.onended = audio.onerror = null;
        audio.pause();
        audio.removeAttribute("src");
        audio.load();
      },
      get currentTime() {
        return audio.currentTime;
      },
      get volume() {
        return audio.volume;
      },
      set volume(value) {
        audio.volume = Math.max(0, Math.min(1, value));
      },
      get playbackRate() {
        return audio.playbackRate;
      },
      set playbackRate(value) {
        audio.playbackRate = value;
      },
      onloaded: null,
      onended: null,
      onerror: null,
    };
    audio.onloadeddata = () => sound.onloaded?.();
    audio.onended = () => sound.onended?.();
    audio.onerror = () => sound.onerror?.(audio.error);
    audio.src = src;
    return sound;
  },
};
