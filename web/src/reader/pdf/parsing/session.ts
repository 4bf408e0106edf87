// The page parsing of one open PDF: windows submitted around the reading position, the task
// records they become, the event stream's data applied to them (data for a task whose create
// answer has not come yet is held until it does), failures by code, read-ahead, and the
// cancellation of unfinished work when the book closes.
import { failureEffect, type WindowState } from "./failures";
import { readTaskPayload, type Continuation, type ParsedPage, type TaskPayload } from "./payload";
import { nextWindow, windowKey, windowOf, windowPages, type PageWindow } from "./windows";

export const STREAM_OPEN_TIMEOUT_MS = 15_000;
export const FOLLOW_DELAY_MS = 500;
export const SSE_CONNECT_FAILED = "PDF_PARSE_SSE_CONNECT_FAILED";
export const TASK_ID_MISSING = "PDF_PARSE_TASK_ID_MISSING";

export interface ParseDeps {
  pageCount(): number | undefined;
  /** The service's create call; answers the raw payload. */
  create(window: PageWindow, requestId: string): Promise<unknown>;
  status(taskId: string, window: PageWindow): Promise<unknown>;
  cancel(taskId: string, options: { keepalive: boolean }): void;
  /** Opens the event stream (once); resolves when it is open. */
  openStream(): Promise<void>;
  setPages(pages: ParsedPage[]): void;
  setContinuations(list: Continuation[]): void;
  /** Pages were handed to the book. */
  parsed(pages: number[]): void;
  newRequestId(): string;
  log?(message: string, detail?: unknown): void;
  /** A window's state changed. */
  changed?(): void;
}

interface TaskRecord {
  key: string;
  pageRange: PageWindow;
  startedAt: number;
  parsedPages: Set<number>;
  completed: boolean;
}

interface WindowRecord {
  window: PageWindow;
  state: WindowState;
  requestId?: string;
  taskId?: string;
}

export class ParseSession {
  #deps: ParseDeps;
  #windows = new Map<string, WindowRecord>();
  #submitting = new Set<string>();
  #completed = new Set<string>();
  #terminal = new Set<string>();
  #asking = new Set<string>();
  #tasks = new Map<string, TaskRecord>();
  #held = new Map<string, unknown[]>();
  #stream: Promise<void> | null = null;
  #streamFailed = false;
  #closed = false;
  #followTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(deps: ParseDeps) {
    this.#deps = deps;
  }

  get closed(): boolean {
    return this.#closed;
  }

  /** The state of the window holding `page`, if it was ever submitted. */
  stateOf(page: number): WindowState | undefined {
    const window = windowOf(page, this.#deps.pageCount());
    return window ? this.#windows.get(windowKey(window))?.state : undefined;
  }

  isSubmittedOrDone(window: PageWindow): boolean {
    const key = windowKey(window);
    return (
      this.#submitting.has(key) || this.#completed.has(key) || this.#windows.get(key)?.taskId !== undefined
    );
  }

  /** Submits the window holding `page`. */
  async submit(page: number): Promise<void> {
    const window = windowOf(page, this.#deps.pageCount());
    if (!window || this.#closed) return;
    const key = windowKey(window);
    if (this.#submitting.has(key) || this.#completed.has(key) || this.#terminal.has(key)) return;
    const record = this.#windows.get(key) ?? { window, state: "pending" as WindowState };
    this.#windows.set(key, record);
    if (record.taskId) return this.#ask(key, record);
    record.state = "pending";
    record.requestId ??= this.#deps.newRequestId();
    this.#submitting.add(key);
    this.#deps.changed?.();
    try {
      await this.#openStream();
      const answer = readTaskPayload(await this.#deps.create(window, record.requestId));
      if (answer.isError) return this.#fail(key, answer.code, answer.status);
      if (!answer.taskId) throw new Error(TASK_ID_MISSING);
      const carriesPages = [answer, ...(this.#held.get(answer.taskId) ?? []).map(readTaskPayload)].some(
        (payload) => payload.parsed && payload.pages.length > 0,
      );
      if (this.#closed) {
        this.#held.delete(answer.taskId);
        if (!carriesPages) this.#deps.cancel(answer.taskId, { keepalive: false });
        return;
      }
      record.taskId = answer.taskId;
      this.#tasks.set(answer.taskId, {
        key,
        pageRange: window,
        startedAt: Date.now(),
        parsedPages: new Set(),
        completed: false,
      });
      record.state = this.#streamFailed ? "pending" : "normal";
      this.#submitting.delete(key);
      this.#deps.changed?.();
      this.#apply(answer);
      const held = this.#held.get(answer.taskId) ?? [];
      this.#held.delete(answer.taskId);
      for (const data of held) this.event(data);
    } catch (error) {
      this.#deps.log?.("page parsing submission failed", error);
      this.#fail(key, "", undefined);
    } finally {
      this.#submitting.delete(key);
    }
  }

  /** One event of the stream (its data, JSON already parsed or text). */
  event(data: unknown): void {
    if (this.#closed) return;
    const payload = readTaskPayload(data);
    if (payload.isContinuation && payload.isError) {
      this.#deps.log?.("paragraph continuation failed", payload.code);
      return;
    }
    if (!payload.taskId) {
      if (payload.isError && payload.pageRange)
        this.#fail(windowKey(payload.pageRange), payload.code, payload.status);
      return;
    }
    if (!this.#tasks.has(payload.taskId)) {
      const range = payload.pageRange ? windowKey(payload.pageRange) : null;
      if (this.#submitting.size > 0 && (range === null || this.#submitting.has(range))) {
        const held = this.#held.get(payload.taskId) ?? [];
        held.push(data);
        this.#held.set(payload.taskId, held);
      }
      return;
    }
    if (payload.isContinuation) return this.#apply(payload);
    const task = this.#tasks.get(payload.taskId)!;
    if (payload.isError) return this.#fail(task.key, payload.code, payload.status);
    this.#apply(payload);
  }

  /** The stream failed: what is not finished waits again. */
  streamError(): void {
    this.#streamFailed = true;
    this.#stream = null;
    for (const [key, record] of this.#windows)
      if ((!this.#completed.has(key) && !this.#terminal.has(key)) || this.#submitting.has(key))
        record.state = "pending";
    this.#deps.changed?.();
  }

  /** The reader moved to `page`: after 500 ms of quiet its window, or the next one from its last page. */
  follow(page: number): void {
    clearTimeout(this.#followTimer);
    this.#followTimer = setTimeout(() => {
      const count = this.#deps.pageCount();
      const window = windowOf(page, count);
      if (!window) return;
      if (this.isSubmittedOrDone(window) && page === window.endPage) {
        const next = nextWindow(window, count);
        if (next) void this.submit(next.startPage);
      } else void this.submit(page);
    }, FOLLOW_DELAY_MS);
  }

  /** Once: cancels every task that is not completed, has no parsed page and is not terminal. */
  close(options: { keepalive: boolean }): void {
    if (this.#closed) return;
    this.#closed = true;
    clearTimeout(this.#followTimer);
    for (const [taskId, task] of this.#tasks)
      if (!task.completed && task.parsedPages.size === 0 && !this.#terminal.has(task.key))
        this.#deps.cancel(taskId, options);
  }

  async #ask(key: string, record: WindowRecord): Promise<void> {
    if (this.#asking.size > 0 || !record.taskId) return;
    this.#asking.add(key);
    try {
      const answer = readTaskPayload(await this.#deps.status(record.taskId, record.window));
      if (answer.isError) this.#fail(key, answer.code, answer.status);
      else this.#apply({ ...answer, taskId: answer.taskId ?? record.taskId });
    } catch {
      this.#fail(key, "", undefined);
    } finally {
      this.#asking.delete(key);
    }
  }

  #openStream(): Promise<void> {
    if (!this.#stream) {
      this.#streamFailed = false;
      let timer: ReturnType<typeof setTimeout> | undefined;
      const timeout = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error(SSE_CONNECT_FAILED)), STREAM_OPEN_TIMEOUT_MS);
      });
      this.#stream = Promise.race([this.#deps.openStream(), timeout]).finally(() => clearTimeout(timer));
      this.#stream.catch(() => {
        this.#stream = null;
        this.#streamFailed = true;
      });
    }
    return this.#stream;
  }

  #apply(payload: TaskPayload): void {
    const task = payload.taskId ? this.#tasks.get(payload.taskId) : undefined;
    if (task && this.#terminal.has(task.key)) return;
    if (payload.isContinuation) {
      if (payload.status === "done" && payload.continuations)
        this.#deps.setContinuations(payload.continuations);
      return;
    }
    if (!task || task.completed) return;
    const record = this.#windows.get(task.key);
    if (record && record.state !== "normal") {
      record.state = "normal";
      this.#deps.changed?.();
    }
    if (!payload.parsed || payload.pages.length === 0) return;
    const inRange = payload.pages.filter(
      (page) => page.page_idx >= task.pageRange.startPage && page.page_idx <= task.pageRange.endPage,
    );
    if (inRange.length === 0) return;
    for (const page of inRange) task.parsedPages.add(page.page_idx);
    this.#deps.setPages(inRange);
    this.#deps.parsed(inRange.map((page) => page.page_idx));
    if (windowPages(task.pageRange).every((page) => task.parsedPages.has(page))) {
      task.completed = true;
      this.#completed.add(task.key);
    }
  }

  #fail(key: string, code: string, status: string | undefined): void {
    if (this.#completed.has(key) || this.#terminal.has(key)) return;
    const record = this.#windows.get(key);
    const effect = failureEffect(code, status);
    if (effect.terminal) this.#terminal.add(key);
    if (effect.forget && record) {
      if (record.taskId) this.#tasks.delete(record.taskId);
      record.taskId = undefined;
      record.requestId = undefined;
    }
    if (record) record.state = effect.state;
    this.#deps.changed?.();
  }
}
