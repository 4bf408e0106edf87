// The service's PDF page parsing as a stand-in, mounted on the account stand-in: a create answers
// a task id, and the task's pages then come through the book's event stream (one event per page,
// last page first, as the service may send them); the status call answers what the task has
// parsed; cancels are logged with their headers. A test can hold create answers, make them fail by
// code, have them carry the task's pages, or send its own events.
import type { IncomingMessage, ServerResponse } from "node:http";
import type { MountedService } from "./accountService";

export const PARSES_PATH = "/api/reading/pdf-parses";
const EVENTS_PREFIX = `${PARSES_PATH}/events/`;

export interface ParseTask {
  taskId: string;
  bookId: string;
  requestId: string;
  startPage: number;
  endPage: number;
}

export interface LoggedCancel {
  taskId: string;
  headers: Record<string, string>;
  body: string;
}

/** A page's layout as the service sends it (its blocks' text as `markdown`). */
export type PageLayout = (page: number) => Record<string, unknown>;

export const plainLayout: PageLayout = (page) => ({
  page_idx: page,
  page_size: [612, 792],
  para_blocks: [
    { type: "title", index: 0, markdown: `Parsed page ${page + 1}`, bbox: [72, 60, 400, 80] },
    { type: "text", index: 1, markdown: `Words parsed on page ${page + 1}.`, bbox: [72, 100, 540, 120] },
  ],
  preproc_blocks: [],
});

const donePayload = (task: ParseTask, pages: Record<string, unknown>[]) => ({
  task_id: task.taskId,
  status: "done",
  stage: "base",
  page_range: { start_page: task.startPage, end_page: task.endPage },
  middle_json: JSON.stringify({ pdf_info: pages }),
});

export class PdfParseService {
  readonly tasks: ParseTask[] = [];
  /** The tasks whose create was answered with their id. */
  readonly answered: ParseTask[] = [];
  readonly cancels: LoggedCancel[] = [];
  readonly statusCalls: string[] = [];
  /** Event streams opened, by book id. */
  readonly streamsOpened: string[] = [];
  layout: PageLayout = plainLayout;
  /** The code create answers with (0: the task starts). */
  createCode: number | string = 0;
  /** While set, create answers wait for it. */
  holdCreates: Promise<unknown> | null = null;
  /** Whether a started task sends its pages through the stream on its own (else it parses nothing). */
  streamPages = true;
  /** Whether a task's create answer already carries all of its pages (as for a page parsed before). */
  pagesInAnswer: (task: ParseTask) => boolean = () => false;
  private readonly streams = new Map<string, ServerResponse>();
  private count = 0;

  constructor(private readonly accepts: (headers: Record<string, string>) => unknown) {}

  /** Sends one event to the book's stream (when it is open). */
  send(bookId: string, data: unknown, type?: string): boolean {
    const stream = this.streams.get(bookId);
    if (!stream || stream.destroyed) return false;
    stream.write(`${type ? `event: ${type}\n` : ""}data: ${JSON.stringify(data)}\n\n`);
    return true;
  }

  /** The task's pages, each in its own event, last page first. */
  sendPages(task: ParseTask): void {
    for (let page = task.endPage; page >= task.startPage; page--)
      this.send(task.bookId, donePayload(task, [this.layout(page)]));
  }

  /** The handler to pass to `AccountService.mount`. */
  mount(): MountedService {
    return (request: IncomingMessage, response: ServerResponse, raw: string) => {
      const url = new URL(request.url ?? "/", "https://localhost");
      if (!url.pathname.startsWith(PARSES_PATH)) return false;
      const headers: Record<string, string> = {};
      for (const [name, value] of Object.entries(request.headers))
        if (value !== undefined) headers[name] = Array.isArray(value) ? value.join(", ") : value;
      const json = (status: number, body: unknown) => {
        if (response.destroyed) return;
        response.writeHead(status, { "Content-Type": "application/json; charset=utf-8" });
        response.end(JSON.stringify(body));
      };
      if (!this.accepts(headers)) {
        json(200, { code: 200007, message: "token invalid" });
        return true;
      }
      const method = request.method ?? "GET";
      const path = url.pathname;
      if (method === "GET" && path.startsWith(EVENTS_PREFIX)) {
        const bookId = decodeURIComponent(path.slice(EVENTS_PREFIX.length));
        this.streamsOpened.push(bookId);
        response.writeHead(200, {
          "Content-Type": "text/event-stream; charset=utf-8",
          "Cache-Control": "no-cache",
        });
        response.write(": open\n\n");
        this.streams.set(bookId, response);
        response.once("close", () => {
          if (this.streams.get(bookId) === response) this.streams.delete(bookId);
        });
        return true;
      }
      if (method === "POST" && path === PARSES_PATH) {
        void this.create(raw).then(({ status, body, task }) => {
          json(status, body);
          if (task && this.streamPages) setImmediate(() => this.sendPages(task));
        });
        return true;
      }
      if (method === "POST" && path.endsWith("/cancel")) {
        const taskId = decodeURIComponent(path.slice(PARSES_PATH.length + 1, -"/cancel".length));
        this.cancels.push({ taskId, headers, body: raw });
        json(200, { code: 0, data: null });
        return true;
      }
      if (method === "GET") {
        const taskId = decodeURIComponent(path.slice(PARSES_PATH.length + 1));
        this.statusCalls.push(taskId);
        const task = this.tasks.find((t) => t.taskId === taskId);
        if (!task) json(200, { code: 220034, message: "task not found" });
        else if (!this.streamPages) json(200, { code: 0, data: { task_id: task.taskId, status: "running" } });
        else {
          const pages = [];
          for (let page = task.startPage; page <= task.endPage; page++) pages.push(this.layout(page));
          json(200, { code: 0, data: donePayload(task, pages) });
        }
        return true;
      }
      json(404, { code: 404, message: "not found" });
      return true;
    };
  }

  private async create(raw: string): Promise<{ status: number; body: unknown; task?: ParseTask }> {
    const body = JSON.parse(raw || "{}") as {
      bookId?: unknown;
      requestId?: unknown;
      pageRange?: { startPage?: unknown; endPage?: unknown };
    };
    const task: ParseTask = {
      taskId: `task-${++this.count}`,
      bookId: String(body.bookId ?? ""),
      requestId: String(body.requestId ?? ""),
      startPage: Number(body.pageRange?.startPage),
      endPage: Number(body.pageRange?.endPage),
    };
    this.tasks.push(task);
    if (this.holdCreates) await this.holdCreates;
    if (String(this.createCode) !== "0")
      return { status: 200, body: { code: this.createCode, message: "refused" } };
    this.answered.push(task);
    if (this.pagesInAnswer(task)) {
      const pages = [];
      for (let page = task.startPage; page <= task.endPage; page++) pages.push(this.layout(page));
      return { status: 200, body: { code: 0, data: donePayload(task, pages) } };
    }
    return { status: 200, body: { code: 0, data: { task_id: task.taskId, status: "running" } }, task };
  }
}
