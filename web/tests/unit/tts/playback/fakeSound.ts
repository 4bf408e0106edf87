// A sound on the test's driven clock (fake timers): its length is read from its data
// ("d" and milliseconds, e.g. "d1500"), its position from the clock while it plays.
import type { Sound, SoundFactory } from "@/tts/playback/sound";

export class FakeSound implements Sound {
  volume = 1;
  playbackRate = 1;
  onloaded: (() => void) | null = null;
  onended: (() => void) | null = null;
  onerror: ((error: unknown) => void) | null = null;
  unloaded = false;
  private startedAt: number | null = null;
  private offset = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;
  readonly duration: number;

  constructor(readonly src: string) {
    this.duration = Number(/d(\d+)$/.exec(src)?.[1] ?? 1000);
    setTimeout(() => this.onloaded?.(), 0);
  }
  get currentTime(): number {
    const ms =
      this.startedAt === null ? this.offset : this.offset + (Date.now() - this.startedAt) * this.playbackRate;
    return Math.min(ms, this.duration) / 1000;
  }
  get paused(): boolean {
    return this.startedAt === null;
  }
  play(): Promise<void> {
    if (this.src.endsWith("fail")) return Promise.reject(new Error("play refused"));
    this.startedAt = Date.now();
    this.timer = setTimeout(
      () => {
        this.offset = this.duration;
        this.startedAt = null;
        this.onended?.();
      },
      (this.duration - this.offset) / this.playbackRate,
    );
    return Promise.resolve();
  }
  pause(): void {
    if (this.startedAt === null) return;
    this.offset = this.currentTime * 1000;
    this.startedAt = null;
    clearTimeout(this.timer);
  }
  unload(): void {
    this.pause();
    this.unloaded = true;
  }
}

export function fakeSounds(): SoundFactory & { created: FakeSound[] } {
  const created: FakeSound[] = [];
  return {
    created,
    create(src) {
      const sound = new FakeSound(src);
      created.push(sound);
      return sound;
    },
  };
}
