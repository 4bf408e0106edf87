// Cover images held as object URLs, shared by every tile that shows them: loaded once per key,
// kept while used, and trimmed to a count of unused entries and a byte budget, least recently used
// first. An owned URL is revoked when its entry goes.

export const COVER_REQUEST_RELEASED = "Cover request released";

export interface CoverValue {
  url: string;
  bytes: number;
  /** A blob URL this cache made and must revoke. */
  owned: boolean;
}

export type CoverLoader = (signal: AbortSignal) => Promise<CoverValue>;

export interface CoverHandle {
  value: CoverValue | undefined;
  promise: Promise<CoverValue>;
  release: () => void;
}

interface Entry {
  refs: number;
  touched: number;
  controller: AbortController;
  promise: Promise<CoverValue>;
  value?: CoverValue;
}

export interface CoverCacheOptions {
  maxUnused?: number;
  maxBytes?: number;
}

export class CoverCache {
  readonly maxUnused: number;
  readonly maxBytes: number;
  private readonly entries = new Map<string, Entry>();
  private clock = 0;

  constructor({ maxUnused = 128, maxBytes = 33_554_432 }: CoverCacheOptions = {}) {
    this.maxUnused = maxUnused;
    this.maxBytes = maxBytes;
  }

  acquire(key: string, loader: CoverLoader): CoverHandle {
    let entry = this.entries.get(key);
    if (!entry) entry = this.start(key, loader);
    entry.refs += 1;
    entry.touched = ++this.clock;
    const held = entry;
    let released = false;
    return {
      value: held.value,
      promise: held.promise,
      release: () => {
        if (released) return;
        released = true;
        held.refs -= 1;
        if (held.refs <= 0 && !held.value) {
          held.controller.abort();
          if (this.entries.get(key) === held) this.entries.delete(key);
        }
        this.trim();
      },
    };
  }

  hasReady(key: string): boolean {
    return this.entries.get(key)?.value !== undefined;
  }

  /** Removes every entry no tile uses. */
  clearUnused(): void {
    for (const [key, entry] of this.entries) if (entry.refs <= 0 && entry.value) this.remove(key, entry);
  }

  /** Entries and object URLs alive now (for tests and benchmarks). */
  get size(): number {
    return this.entries.size;
  }

  private start(key: string, loader: CoverLoader): Entry {
    const controller = new AbortController();
    const entry: Entry = {
      refs: 0,
      touched: 0,
      controller,
      promise: undefined as unknown as Promise<CoverValue>,
    };
    entry.promise = loader(controller.signal).then(
      (value) => {
        if (controller.signal.aborted || this.entries.get(key) !== entry) {
          if (value.owned) URL.revokeObjectURL(value.url);
          throw new Error(COVER_REQUEST_RELEASED);
        }
        entry.value = value;
        this.trim();
        return value;
      },
      (error: unknown) => {
        if (this.entries.get(key) === entry) this.entries.delete(key);
        throw error;
      },
    );
    // A caller that released before the end may never look at the promise.
    entry.promise.catch(() => undefined);
    this.entries.set(key, entry);
    return entry;
  }

  private remove(key: string, entry: Entry): void {
    this.entries.delete(key);
    if (entry.value?.owned) URL.revokeObjectURL(entry.value.url);
  }

  private trim(): void {
    let total = 0;
    const unused: [string, Entry][] = [];
    for (const item of this.entries) {
      const entry = item[1];
      if (!entry.value) continue;
      total += entry.value.bytes;
      if (entry.refs <= 0) unused.push(item);
    }
    unused.sort((a, b) => a[1].touched - b[1].touched);
    while (unused.length > 0 && (unused.length > this.maxUnused || total > this.maxBytes)) {
      const [key, entry] = unused.shift()!;
      total -= entry.value!.bytes;
      this.remove(key, entry);
    }
  }
}

/** The one cache of book covers. */
export const bookCoverCache = new CoverCache();
