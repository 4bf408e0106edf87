// Record forms of the profile database.

export const GUEST_DATABASE = "AppFileSystem";

/** Stores whose records are plain data: they are written as JSON copies. */
export const ENTITY_STORES = ["books", "positions", "marks", "groups", "settings"] as const;
export type EntityStore = (typeof ENTITY_STORES)[number];

/** Stores that keep binary content (Blob, ArrayBuffer) and are written by structured clone. */
export const CONTENT_STORES = ["files", "chatRecords", "coverImages"] as const;

export const PROFILE_STORES = [
  { name: "files", keyPath: "path" },
  { name: "chatRecords", keyPath: "bookId" },
  { name: "bookTranslation", keyPath: "hash" },
  { name: "coverImages", keyPath: "url" },
  { name: "books", keyPath: "id" },
  { name: "positions", keyPath: "id" },
  { name: "marks", keyPath: "id" },
  { name: "groups", keyPath: "id" },
  { name: "settings", keyPath: "id" },
  { name: "tasks", keyPath: "id" },
  { name: "cursors", keyPath: "id" },
  { name: "checkpoints", keyPath: "id" },
] as const;
export type ProfileStore = (typeof PROFILE_STORES)[number]["name"];

export type JsonObject = Record<string, unknown>;

export interface EntityRecord<V extends JsonObject = JsonObject> {
  id: string;
  remoteId?: string;
  value: V;
  /** Field name → change sequence number of the newest local change the service has not confirmed. */
  dirty: Record<string, number>;
  deleted: boolean;
  deletionConfirmed?: boolean;
}

export type FileContent = Blob | ArrayBuffer | string;

export interface FileRecord {
  path: string;
  content: FileContent;
}

export interface TaskRequest {
  method: string;
  path: string;
  body?: unknown;
}

export type TaskStatus = "pending" | "running" | "retry" | "failed" | "confirmation";

export interface TaskRecord {
  id: string;
  entity: string;
  store: string;
  operation: string;
  request?: TaskRequest;
  payload: unknown;
  version: number;
  status: TaskStatus;
  attempts: number;
  due: number;
  createdAt: number;
  ambiguous: boolean;
  fields: string[];
  owner?: string;
  leaseUntil?: number;
  sentAt?: number;
  needsVerification?: boolean;
  error?: string;
  errorCode?: string;
  dependsOn?: string[];
}

export interface CheckpointRecord {
  id: string;
  value?: unknown;
  fingerprint?: string;
  [field: string]: unknown;
}

/** One change given to `applyChanges`. */
export interface Change {
  store: EntityStore;
  id: string;
  patch: JsonObject;
  operation?: string;
  request?: TaskRequest;
  payload?: unknown;
  /** true deletes, false restores. */
  deleted?: boolean;
  /** Skip when the record exists. */
  ifAbsent?: boolean;
  /** Skip unless an earlier change of this call created the record. */
  requiresCreated?: boolean;
  /** false forbids merging into a queued task. */
  coalesce?: boolean;
  ambiguous?: boolean;
  /** Put into `files` in the same transaction. */
  file?: FileRecord;
}

/** The web side's book (value of `books`); the service adds fields of its own. */
export interface BookRecord extends JsonObject {
  bookId?: string;
  hash: string;
  sourceFileMd5?: string;
  sourceBookId?: string;
  epubBookId?: string;
  title: string;
  author?: string;
  format: string;
  sourceFileType?: string;
  groupId?: string | null;
  url?: string | null;
  remoteCoverImageUrl?: string | null;
  coverImageUrl?: string | null;
  localOnly?: boolean;
  createdAt?: number;
  updatedAt?: number;
  uploadedAt?: number | null;
  downloadedAt?: number | null;
  deletedAt?: number | null;
}
