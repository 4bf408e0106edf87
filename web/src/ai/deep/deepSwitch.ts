// Deep analysis for one book: its index status on the service, and the switch that turns it on.
// Turning on puts the book on the service when it is not there yet, waits for the service's own
// conversion of MOBI and AZW3 files, starts the index build when needed and polls until the index
// is ready. The progress shown meanwhile is an estimate that never reaches 100 %. Every failure
// ends in status 3 with the switch off, and the user may try again.
import { apiBase, httpClient, type Envelope, type HttpClient } from "@/services";

/** 0 not built, 1 building, 2 ready, 3 failed or unknown, 4 not possible. */
export type IndexStatus = 0 | 1 | 2 | 3 | 4;

export const RAG_STATUS_PATH = `${apiBase}/bookshelves/books/rag/status`;
export const RAG_BUILD_PATH = `${apiBase}/bookshelves/books/rag/build`;
export const POLL_MS = 2000;
export const MAX_PROGRESS = 98;

/** The status an answer gives: `code` 0 with a known `data.status`, else 3. */
export function statusOf(envelope: unknown): IndexStatus {
  const answer = envelope as Envelope<{ status?: unknown }> | null;
  if (!answer || (answer.code !== 0 && answer.code !== "0")) return 3;
  const status = Number(answer.data?.status);
  return [0, 1, 2, 3, 4].includes(status) ? (status as IndexStatus) : 3;
}

/** The progress after a poll that found the index still building: 1 to 8 points more, at most 98. */
export function nextProgress(progress: number, random: () => number): number {
  const step = 1 + Math.min(7, Math.floor(random() * 8));
  return Math.min(MAX_PROGRESS, progress + step);
}

export interface DeepApi {
  status(bookId: string): Promise<IndexStatus>;
  build(bookId: string): Promise<void>;
}

export function deepApi(client: HttpClient = httpClient): DeepApi {
  const quiet = { skipGlobalBusinessError: true } as const;
  return {
    status: async (bookId) => {
      try {
        return statusOf(await client.get(RAG_STATUS_PATH, { params: { md5: "", bookId }, ...quiet }));
      } catch {
        return 3;
      }
    },
    build: async (bookId) => {
      const answer = await client.post<Envelope>(RAG_BUILD_PATH, { bookId }, quiet);
      if (answer && answer.code !== 0 && answer.code !== "0")
        throw new Error(String(answer.message ?? answer.code));
    },
  };
}

export interface DeepState {
  enabled: boolean;
  status: IndexStatus | null;
  /** 0 to 98, while building. */
  progress: number;
  building: boolean;
}

export class SwitchClosedError extends Error {
  constructor() {
    super("The panel was closed");
  }
}

export interface DeepDeps {
  api: DeepApi;
  /** Puts the book on the service when it is not there (raising the progress); its service id. */
  ensureOnService: (raise: (progress: number) => void) => Promise<string>;
  /** MOBI and AZW3: whether the service's detail of the book has its converted file yet. */
  needsConvertedFile: boolean;
  hasConvertedFile: (bookId: string) => Promise<boolean>;
  /** Resolves after `ms`; rejects with `SwitchClosedError` once `signal` aborts. */
  wait: (ms: number, signal: AbortSignal) => Promise<void>;
  random: () => number;
  /** Remembers the choice for the next opening of the panel. */
  remember: (on: boolean) => void;
  /** True the first time ever (and marks it). */
  firstReady: () => boolean;
  onChange: (state: DeepState) => void;
  /** The index is still being built (a status line). */
  onAnalyzing: () => void;
  onReady: (firstTime: boolean) => void;
  onFailed: () => void;
}

export function waitFor(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(new SwitchClosedError());
    const timer = setTimeout(() => {
      signal.removeEventListener("abort", stop);
      resolve();
    }, ms);
    const stop = () => {
      clearTimeout(timer);
      reject(new SwitchClosedError());
    };
    signal.addEventListener("abort", stop, { once: true });
  });
}

export class DeepSwitch {
  private state: DeepState = { enabled: false, status: null, progress: 0, building: false };
  private controller = new AbortController();

  constructor(private readonly deps: DeepDeps) {}

  current(): DeepState {
    return this.state;
  }

  /** Deep analysis answers the questions: on with a ready index. */
  get ready(): boolean {
    return this.state.enabled && this.state.status === 2;
  }

  private set(patch: Partial<DeepState>): void {
    this.state = { ...this.state, ...patch };
    this.deps.onChange(this.state);
  }

  /** Turns deep analysis on; ignored while building. Resolves when it is ready or has failed. */
  async turnOn(): Promise<void> {
    if (this.state.building) return;
    if (this.state.status === 2) return this.ready_();
    const signal = this.controller.signal;
    this.set({ building: true, progress: 0 });
    try {
      const raise = (progress: number) =>
        this.set({ progress: Math.min(MAX_PROGRESS, Math.max(this.state.progress, progress)) });
      const bookId = await this.deps.ensureOnService(raise);
      if (this.deps.needsConvertedFile)
        while (!(await this.deps.hasConvertedFile(bookId))) await this.deps.wait(POLL_MS, signal);
      if (signal.aborted) throw new SwitchClosedError();
      const status = await this.deps.api.status(bookId);
      if (status === 4) return this.failed();
      if (status === 2) return this.ready_();
      if (status === 0 || status === 3) await this.deps.api.build(bookId);
      await this.poll(bookId, signal);
    } catch {
      this.failed();
    }
  }

  private async poll(bookId: string, signal: AbortSignal): Promise<void> {
    for (;;) {
      await this.deps.wait(POLL_MS, signal);
      const status = await this.deps.api.status(bookId);
      if (status !== 1) return status === 2 ? this.ready_() : this.failed();
      this.set({ progress: nextProgress(this.state.progress, this.deps.random) });
      this.deps.onAnalyzing();
    }
  }

  private ready_(): void {
    this.set({ progress: 0, status: 2, enabled: true, building: false });
    this.deps.remember(true);
    this.deps.onReady(this.deps.firstReady());
  }

  private failed(): void {
    this.set({ progress: 0, status: 3, enabled: false, building: false });
    this.deps.onFailed();
  }

  turnOff(): void {
    this.set({ enabled: false, progress: 0 });
    this.deps.remember(false);
  }

  /** The panel closed: a pending wait or poll ends (as a failure). */
  close(): void {
    this.controller.abort();
    this.controller = new AbortController();
  }
}
