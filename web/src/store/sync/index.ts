// The sync engine: the operation queue, the transport to the account service and the engine that
// sends the queue and pulls the service's changes.
export { SyncError, SYNC_CODES, SYNC_MESSAGES } from "./errors";
export { OPERATIONS, type Operation } from "./operations";
export { serviceTransport, sendRequest, type SyncRequest, type Transport } from "./transport";
export {
  claimNextTask,
  finishTask,
  markTaskSent,
  retryAllTasks,
  LEASE_MS,
  type TaskFailure,
  type Disposition,
} from "./queue";
export { createSyncEngine, type SyncEngine, type SyncEngineOptions, type SyncRuntime } from "./engine";
export { mergeShelf, mergeRecords } from "./merge";
export { pullShelf, pullGlobals, pullMarks } from "./pulls";
export {
  checkCursor,
  isSampleBook,
  normalizeAuthor,
  mapRemoteBook,
  isRemoteDeletionPending,
  bookmarkToWire,
  bookmarkFromWire,
} from "./shelfRules";
export { migrateGuest, statisticsDelta, chatMessageKey } from "./migration";
export {
  createSyncLifecycle,
  protectionWriter,
  singleFlight,
  type SyncLifecycle,
  type SyncLifecycleDeps,
  type GuestMigrationState,
  type Protection,
} from "./lifecycle";
export { useQueryQueue, createQueryQueue } from "./useQueryQueue";
export { syncEngine } from "./instance";
export { SyncProvider, useGuestMigration, type SyncProviderProps } from "./SyncProvider";
export { connectSyncTriggers, REFRESH_EVENTS, type TriggerSources } from "./triggers";
