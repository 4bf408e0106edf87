// Listening positions per podcast: a memory cache per profile database, written to the database's
// chat records at most once a second per podcast unless forced, the newest entry winning.
import { eventBus, type EventBus } from "@/services/eventBus";
import { getRecord, runTransaction } from "@/store/database";
import { PODCAST_PROGRESS_KEY } from "@/store/sync/migration";

export const PROGRESS_WRITE_INTERVAL_MS = 1_000;
export const PROGRESS_EVENT = "aiPodcastPlaybackProgress";

export interface ProgressEntry {
  podcastId: string;
  currentTimeMs: number;
  durationMs: number;
  updatedAt: number;
}

export interface ProgressBackend {
  read(database: string): Promise<ProgressEntry[]>;
  /** Puts the entries in, keeping per podcast the newer one. */
  merge(database: string, entries: ProgressEntry[]): Promise<void>;
}

const valid = (entry: unknown): entry is ProgressEntry =>
  typeof entry === "object" &&
  entry !== null &&
  typeof (entry as ProgressEntry).podcastId === "string" &&
  Number.isFinite((entry as ProgressEntry).currentTimeMs);

export function newestByPodcast(entries: readonly ProgressEntry[]): ProgressEntry[] {
  const byPodcast = new Map<string, ProgressEntry>();
  for (const entry of entries) {
    if (!valid(entry)) continue;
    const held = byPodcast.get(entry.podcastId);
    if (!held || Number(entry.updatedAt) >= Number(held.updatedAt)) byPodcast.set(entry.podcastId, entry);
  }
  return [...byPodcast.values()];
}

export const chatRecordsProgress: ProgressBackend = {
  async read(database) {
    const record = await getRecord<{ content?: unknown }>(database, "chatRecords", PODCAST_PROGRESS_KEY);
    return Array.isArray(record?.content) ? record.content.filter(valid) : [];
  },
  async merge(database, entries) {
    await runTransaction(database, "chatRecords", "readwrite", async (tx) => {
      const store = tx.objectStore("chatRecords");
      const held = ((await store.get(PODCAST_PROGRESS_KEY)) as { content?: ProgressEntry[] } | undefined)
        ?.content;
      const content = newestByPodcast([...(Array.isArray(held) ? held : []), ...entries]);
      await store.put({ bookId: PODCAST_PROGRESS_KEY, content });
    });
  },
};

export interface ProgressStoreDeps {
  database: () => string;
  backend?: ProgressBackend;
  bus?: EventBus;
  now?: () => number;
}

export class ProgressStore {
  private readonly memory = new Map<string, Map<string, ProgressEntry>>();
  private readonly loaded = new Map<string, Promise<void>>();
  private readonly lastWrite = new Map<string, number>();
  private readonly pending = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly backend: ProgressBackend;
  private readonly bus: EventBus;
  private readonly now: () => number;

  constructor(private readonly deps: ProgressStoreDeps) {
    this.backend = deps.backend ?? chatRecordsProgress;
    this.bus = deps.bus ?? eventBus;
    this.now = deps.now ?? Date.now;
  }

  private cache(database: string): Map<string, ProgressEntry> {
    let cache = this.memory.get(database);
    if (!cache) {
      cache = new Map();
      this.memory.set(database, cache);
    }
    return cache;
  }

  private load(database: string): Promise<void> {
    let loading = this.loaded.get(database);
    if (!loading) {
      loading = this.backend
        .read(database)
        .then((entries) => {
          const cache = this.cache(database);
          for (const entry of newestByPodcast(entries)) {
            const held = cache.get(entry.podcastId);
            if (!held || held.updatedAt < entry.updatedAt) cache.set(entry.podcastId, entry);
          }
        })
        .catch((error: unknown) => {
          this.loaded.delete(database);
          console.error("podcast.progress.read_failed", error);
        });
      this.loaded.set(database, loading);
    }
    return loading;
  }

  async read(podcastId: string): Promise<{ currentTimeMs: number; durationMs: number }> {
    const database = this.deps.database();
    if (!this.cache(database).has(podcastId)) await this.load(database);
    const entry = this.cache(database).get(podcastId);
    return { currentTimeMs: entry?.currentTimeMs ?? 0, durationMs: entry?.durationMs ?? 0 };
  }

  /** Updates the cache and fires the event at once; the database follows at most once a second. */
  write(podcastId: string, timeMs: number, force = false, durationMs?: number): Promise<void> {
    const database = this.deps.database();
    const cache = this.cache(database);
    const entry: ProgressEntry = {
      podcastId,
      currentTimeMs: Math.max(0, Math.round(Number.isFinite(timeMs) ? timeMs : 0)),
      durationMs: durationMs ?? cache.get(podcastId)?.durationMs ?? 0,
      updatedAt: this.now(),
    };
    cache.set(podcastId, entry);
    void this.bus.dispatch(PROGRESS_EVENT, entry).catch(() => undefined);
    const key = `${database}\n${podcastId}`;
    const since = this.now() - (this.lastWrite.get(key) ?? -Infinity);
    if (!force && since < PROGRESS_WRITE_INTERVAL_MS) {
      if (!this.pending.has(key)) {
        this.pending.set(
          key,
          setTimeout(() => void this.flush(database, podcastId), PROGRESS_WRITE_INTERVAL_MS - since),
        );
      }
      return Promise.resolve();
    }
    return this.flush(database, podcastId);
  }

  reset(podcastId: string): Promise<void> {
    return this.write(podcastId, 0, true);
  }

  private async flush(database: string, podcastId: string): Promise<void> {
    const key = `${database}\n${podcastId}`;
    clearTimeout(this.pending.get(key));
    this.pending.delete(key);
    const entry = this.memory.get(database)?.get(podcastId);
    if (!entry) return;
    this.lastWrite.set(key, this.now());
    try {
      await this.backend.merge(database, [entry]);
    } catch (error) {
      console.error("podcast.progress.write_failed", error);
    }
  }
}
