// The queued operations: the store of their entity and whether repeating one could duplicate its
// effect ("ambiguous": it is verified against the service before it is sent again).
import type { EntityStore } from "../types";

type OperationStore = EntityStore | "checkpoints";

export const OPERATIONS = {
  "book.metadata": { store: "books", ambiguous: true },
  "book.rename": { store: "books", ambiguous: false },
  "book.delete": { store: "books", ambiguous: true },
  "book.pin": { store: "books", ambiguous: false },
  "book.group": { store: "books", ambiguous: false },
  "book.cover": { store: "books", ambiguous: false },
  "group.create": { store: "groups", ambiguous: true },
  "group.rename": { store: "groups", ambiguous: false },
  "group.delete": { store: "groups", ambiguous: false },
  "group.pin": { store: "groups", ambiguous: false },
  "mark.create": { store: "marks", ambiguous: true },
  "mark.edit": { store: "marks", ambiguous: false },
  "mark.delete": { store: "marks", ambiguous: false },
  bookmark: { store: "marks", ambiguous: true },
  progress: { store: "positions", ambiguous: false },
  setting: { store: "settings", ambiguous: false },
  customization: { store: "settings", ambiguous: false },
  "statistics.merge": { store: "checkpoints", ambiguous: true },
  "file.upload": { store: "books", ambiguous: false },
  "file.download": { store: "books", ambiguous: false },
  "file.cover": { store: "books", ambiguous: true },
  "file.cleanup": { store: "books", ambiguous: false },
} as const satisfies Record<string, { store: OperationStore; ambiguous: boolean }>;

export type Operation = keyof typeof OPERATIONS;

export const isFileOperation = (operation: string) => operation.startsWith("file.");

/** Operations whose interrupted send can be checked against the service (the others need the user). */
export const VERIFIABLE_OPERATIONS: ReadonlySet<string> = new Set([
  "book.metadata",
  "bookmark",
  "book.delete",
  "mark.create",
]);

export const SETTING_PUSH_PATH = "/api/user/config/push";
export const SYNCED_SETTING_KEY = "ttsConfigs";
