// Small builders for sync tests: fresh database names and task records with only what a case needs.
import { putRecord, type TaskRecord } from "@/store";

let counter = 0;
export const freshName = () => `sync-${++counter}-${Math.random().toString(36).slice(2)}`;

export function task(id: string, extra: Partial<TaskRecord> = {}): TaskRecord {
  return {
    id,
    entity: extra.entity ?? id,
    store: "books",
    operation: "book.rename",
    request: { method: "POST", path: "/api/bookshelves/books/rename", body: { bookId: id, name: "x" } },
    payload: {},
    version: 1,
    status: "pending",
    attempts: 0,
    due: 0,
    createdAt: 1,
    ambiguous: false,
    fields: ["title"],
    ...extra,
  };
}

export async function putTasks(name: string, tasks: readonly TaskRecord[]): Promise<void> {
  for (const one of tasks) await putRecord(name, "tasks", one);
}
