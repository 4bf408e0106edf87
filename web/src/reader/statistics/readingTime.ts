// Reading time of an open book. An account user's time is kept as intervals in the book config
// (by the local day of their start) and sent to the statistics service; a guest's is counted in
// minutes in the local statistics record. Activity keeps the reader awake; ten minutes without it
// end the interval at that moment.
import { apiBase } from "@/services/config";
import { httpClient, type HttpClient } from "@/services/httpClient";
import { withId, type GuestChange } from "./guestStatistics";

export const TICK_MS = 60_000;
export const FLUSH_TICKS = 2;
export const IDLE_MS = 600_000;
export const MIN_INTERVAL_MS = 1_000;
export const ACTIVITY_EVENTS = ["click", "touchstart", "keydown", "mousemove"] as const;

export interface ReadingInterval {
  startTime: number;
  endTime: number;
  type: "1" | "2";
  s1: 0 | 1;
  s2: 0;
}

export type ReadingIntervals = Record<string, ReadingInterval[]>;

export interface FinishedRead {
  value: 1;
  s1: 0 | 1;
  s2: 0;
}

/** What the tracker reads and writes of the book config. */
export interface StatisticsConfig {
  readingIntervals?: ReadingIntervals;
  finishedRead?: FinishedRead;
}

export interface StatisticsApi {
  /** Resolves only when the service took the intervals (times in whole seconds). */
  sendIntervals(list: { bookId: string; startTime: number; endTime: number }[]): Promise<unknown>;
  sendFinished(bookId: string): Promise<unknown>;
}

/** Business errors are not shown globally, and an envelope whose code is not 0 rejects. */
export function statisticsApi(client: HttpClient = httpClient): StatisticsApi {
  const quiet = { skipGlobalBusinessError: true } as const;
  return {
    sendIntervals: (list) => client.post(`${apiBase}/stat/reading/intervalDot`, list, quiet),
    sendFinished: (bookId) => client.post(`${apiBase}/stat/reading/finished`, { bookId }, quiet),
  };
}

export interface TrackerDeps {
  now(): number;
  isGuest(): boolean;
  isOnline(): boolean;
  /** The book's `sourceBookId`, else its `bookId`; null sends and counts nothing. */
  bookId(): string | null;
  config(): StatisticsConfig | null;
  /** Merges the patch into the open book's config and saves it. */
  saveConfig(patch: StatisticsConfig): Promise<void>;
  api: StatisticsApi;
  updateGuest(change: GuestChange): Promise<void>;
}

const pad = (value: number) => String(value).padStart(2, "0");
/** "YYYYMMDD" of the local date. */
export const intervalDay = (time: number) => {
  const date = new Date(time);
  return `${date.getFullYear()}${pad(date.getMonth() + 1)}${pad(date.getDate())}`;
};

const seconds = (ms: number) => Math.floor(ms / 1000);
const keyOf = (day: string, interval: ReadingInterval) =>
  `${day}|${interval.startTime}|${interval.endTime}|${interval.type}`;

export class ReadingTimeTracker {
  #startTime = 0;
  #type: "1" | "2" = "1";
  #idle = false;
  #ticks = 0;
  #ticker: ReturnType<typeof setInterval> | undefined;
  #idleTimer: ReturnType<typeof setTimeout> | undefined;
  #finishedSeen = false;
  #closed = false;
  // Intervals carried by a request not yet answered: never put into a second one.
  readonly #inFlight = new Set<string>();
  #finishing = false;

  constructor(private readonly deps: TrackerDeps) {}

  open(): void {
    this.#closed = false;
    this.#startTime = this.deps.now();
    this.#idle = false;
    this.#type = "1";
    if (this.deps.isGuest()) {
      const bookId = this.deps.bookId();
      void this.deps.updateGuest((today, record) => {
        if (bookId) today.readingBooks = withId(today.readingBooks, bookId);
        record.useStatisticFunTime ??= seconds(this.deps.now());
      });
    } else this.resend();
    this.#startTicker();
    this.#restartIdleTimer();
  }

  /** Any activity ends idleness and restarts the idle timer. */
  activity(): void {
    if (this.#closed) return;
    if (this.#idle) {
      this.#idle = false;
      this.#startTime = this.deps.now();
      this.#startTicker();
    }
    this.#restartIdleTimer();
  }

  /** Read-aloud playback: its time is counted as listening, and it keeps the reader awake. */
  listening(playing: boolean): void {
    if (this.#closed) return;
    this.flush(true);
    this.#type = playing ? "2" : "1";
    this.#idle = false;
    this.#startTime = this.deps.now();
    if (playing) clearTimeout(this.#idleTimer);
    else this.#restartIdleTimer();
    this.#startTicker();
  }

  progress(fraction: number): void {
    if (this.#finishedSeen || !(fraction >= 1)) return;
    this.#finishedSeen = true;
    const bookId = this.deps.bookId();
    if (this.deps.isGuest()) {
      if (bookId)
        void this.deps.updateGuest((today) => (today.finishedBooks = withId(today.finishedBooks, bookId)));
      return;
    }
    if (this.deps.config()?.finishedRead?.value === 1) return;
    void this.deps
      .saveConfig({ finishedRead: { value: 1, s1: 0, s2: 0 } })
      .then(() => this.#sendFinished())
      .catch((error) => console.error(error));
  }

  close(): void {
    if (this.#closed) return;
    this.flush(true);
    this.#closed = true;
    clearInterval(this.#ticker);
    clearTimeout(this.#idleTimer);
  }

  /** Ends the current interval (account users): kept in the config and sent when online. */
  flush(force = false): void {
    const now = this.deps.now();
    const startTime = this.#startTime;
    this.#startTime = now;
    this.#ticks = 0;
    if (this.deps.isGuest() || this.#idle) return;
    if (!force && now - startTime < MIN_INTERVAL_MS) return;
    if (now <= startTime) return;
    const interval: ReadingInterval = { startTime, endTime: now, type: this.#type, s1: 0, s2: 0 };
    const day = intervalDay(startTime);
    const intervals = { ...(this.deps.config()?.readingIntervals ?? {}) };
    intervals[day] = [...(intervals[day] ?? []), interval];
    void this.deps
      .saveConfig({ readingIntervals: intervals })
      .then(() => this.#send([[day, interval]]))
      .catch((error) => console.error(error));
  }

  /** Sends every unsent interval in one request, and an unsent finish; failures stay for later. */
  resend(): void {
    if (this.deps.isGuest()) return;
    const unsent = Object.entries(this.deps.config()?.readingIntervals ?? {}).flatMap(([day, list]) =>
      list
        .filter((interval) => interval.s1 === 0)
        .map((interval) => [day, interval] as [string, ReadingInterval]),
    );
    void this.#send(unsent);
    if (this.deps.config()?.finishedRead?.s1 === 0) void this.#sendFinished();
  }

  async #send(entries: [string, ReadingInterval][]): Promise<void> {
    const bookId = this.deps.bookId();
    if (!bookId || !this.deps.isOnline()) return;
    const carried = entries.filter(([day, interval]) => !this.#inFlight.has(keyOf(day, interval)));
    if (!carried.length) return;
    const keys = new Set(carried.map(([day, interval]) => keyOf(day, interval)));
    for (const key of keys) this.#inFlight.add(key);
    try {
      await this.deps.api.sendIntervals(
        carried.map(([, interval]) => ({
          bookId,
          startTime: seconds(interval.startTime),
          endTime: seconds(interval.endTime),
        })),
      );
      const stored = this.deps.config()?.readingIntervals ?? {};
      const marked = Object.fromEntries(
        Object.entries(stored).map(([day, list]) => [
          day,
          list.map((interval) =>
            keys.has(keyOf(day, interval)) ? { ...interval, s1: 1 as const } : interval,
          ),
        ]),
      );
      await this.deps.saveConfig({ readingIntervals: marked });
    } catch {
      // Left unsent for the next opening or the next time the window comes online.
    } finally {
      for (const key of keys) this.#inFlight.delete(key);
    }
  }

  async #sendFinished(): Promise<void> {
    const bookId = this.deps.bookId();
    if (!bookId || !this.deps.isOnline() || this.#finishing) return;
    this.#finishing = true;
    try {
      await this.deps.api.sendFinished(bookId);
      await this.deps.saveConfig({ finishedRead: { value: 1, s1: 1, s2: 0 } });
    } catch {
      // Sent again on the next opening or when the window comes online.
    } finally {
      this.#finishing = false;
    }
  }

  #startTicker(): void {
    clearInterval(this.#ticker);
    this.#ticks = 0;
    this.#ticker = setInterval(() => this.#tick(), TICK_MS);
  }

  #tick(): void {
    if (this.#idle) return;
    if (this.deps.isGuest()) {
      void this.deps.updateGuest((today) => (today.readingTime += 1));
      return;
    }
    if (++this.#ticks >= FLUSH_TICKS) this.flush();
  }

  #restartIdleTimer(): void {
    clearTimeout(this.#idleTimer);
    this.#idleTimer = setTimeout(() => this.#becomeIdle(), IDLE_MS);
  }

  #becomeIdle(): void {
    this.flush(true);
    this.#idle = true;
    clearInterval(this.#ticker);
  }
}
