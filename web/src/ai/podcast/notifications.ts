// The notification queue: the last 20 "playable" and "failed" notifications, kept in the profile
// database so that each is shown once, also across reloads.
import { getRecord, runTransaction } from "@/store/database";
import type { NotificationType } from "./tracker";
import type { PodcastTask } from "./types";

export const NOTIFICATION_QUEUE_KEY = "__ai_podcast_notification_queue__";
export const QUEUE_LENGTH = 20;

export interface PodcastNotification {
  id: string;
  localId: string;
  toastType: NotificationType;
  record: Omit<PodcastTask, "raw">;
  createdAt: number;
  dismissed: boolean;
}

export interface QueueStore {
  read(database: string): Promise<PodcastNotification[]>;
  write(database: string, queue: PodcastNotification[]): Promise<void>;
}

export const chatRecordsQueue: QueueStore = {
  async read(database) {
    const record = await getRecord<{ content?: unknown }>(database, "chatRecords", NOTIFICATION_QUEUE_KEY);
    return Array.isArray(record?.content) ? (record.content as PodcastNotification[]) : [];
  },
  async write(database, queue) {
    await runTransaction(database, "chatRecords", "readwrite", (tx) =>
      tx.objectStore("chatRecords").put({ bookId: NOTIFICATION_QUEUE_KEY, content: queue }),
    );
  },
};

export function notificationId(task: PodcastTask, type: NotificationType): string {
  return [task.localId, task.requestId ?? String(task.createdAt), type].join(":");
}

/** The toasts to show now, and the notification just added (if any). */
export type ToastListener = (shown: PodcastNotification[], added: PodcastNotification | null) => void;

export class PodcastNotifications {
  private chain: Promise<unknown> = Promise.resolve();
  private readonly listeners = new Set<ToastListener>();

  constructor(
    private readonly database: () => string,
    private readonly store: QueueStore = chatRecordsQueue,
    private readonly now: () => number = Date.now,
  ) {}

  subscribe(listener: ToastListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Queue edits run one after the other; each hands the toasts to show to the listeners.
  private edit(
    change: (queue: PodcastNotification[]) => PodcastNotification[] | null,
    added: PodcastNotification | null = null,
  ): Promise<void> {
    const database = this.database();
    const run = this.chain.then(async () => {
      const queue = await this.store.read(database);
      const next = change(queue);
      if (!next) return;
      const kept = next.slice(-QUEUE_LENGTH);
      await this.store.write(database, kept);
      if (database !== this.database()) return;
      const shown = kept.filter((item) => !item.dismissed);
      for (const listener of [...this.listeners]) listener(shown, added);
    });
    this.chain = run.catch((error: unknown) => console.error("podcast.notifications.failed", error));
    return this.chain as Promise<void>;
  }

  /** Adds the notification unless it was added before; the task's earlier ones are dismissed. */
  add(task: PodcastTask, type: NotificationType): Promise<void> {
    const id = notificationId(task, type);
    const { raw: _raw, ...record } = task;
    const item: PodcastNotification = {
      id,
      localId: task.localId,
      toastType: type,
      record,
      createdAt: this.now(),
      dismissed: false,
    };
    return this.edit((queue) => {
      if (queue.some((held) => held.id === id)) return null;
      const older = queue.map((held) =>
        held.localId === task.localId ? { ...held, dismissed: true } : held,
      );
      return [...older, item];
    }, item);
  }

  dismiss(id: string): Promise<void> {
    return this.edit((queue) => queue.map((item) => (item.id === id ? { ...item, dismissed: true } : item)));
  }

  /** Dismisses every notification of a task (its toasts close). */
  clearTask(localId: string): Promise<void> {
    return this.edit((queue) =>
      queue.map((item) => (item.localId === localId ? { ...item, dismissed: true } : item)),
    );
  }

  /** The toasts to show now. */
  async shown(): Promise<PodcastNotification[]> {
    await this.chain;
    return (await this.store.read(this.database())).filter((item) => !item.dismissed);
  }
}
