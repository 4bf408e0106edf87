// The two database formats. Changing any statement here changes a file format that existing
// installations hold; the version numbers in migrations.h say which format a file has.
#include "migrations/migrations.h"

namespace migrations {

// A profile is either anonymous without an account id or an account with a non-empty one. The
// explicit IS NOT NULL matters: for kind 'account' with a NULL id, length(account_id) > 0 alone
// would be NULL, and SQLite lets a CHECK pass unless it is false. The index on kind covers only
// anonymous rows, so a second anonymous profile collides with the first, while any number of
// account profiles may exist, one for each account id. NOT NULL is spelled out on the text primary
// keys because SQLite otherwise accepts NULL there.
support::sqlite::Sql catalog_schema() {
  // catalog_state can hold one row, with singleton 1, but the schema does not insert it: whoever
  // fills the catalog must first insert a profile and then this row, which refers to it. An
  // account_sessions row likewise needs its profile, and a profile has at most one. The auth_state
  // texts are not the JSON texts of AuthSessionStatus: 'reauth_required' is stored where the JSON
  // has "reauthRequired", and 'logged_out' has no enumerator, so the two sets need a mapping. The
  // foreign keys have no ON DELETE action, so with enforcement on a profile still referred to
  // cannot be deleted.
  return R"sql(
CREATE TABLE profiles (
  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) = 36),
  kind TEXT NOT NULL CHECK (kind IN ('anonymous', 'account')),
  account_id TEXT,
  display_name TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_activated_at INTEGER NOT NULL,
  CHECK ((kind = 'anonymous' AND account_id IS NULL)
      OR (kind = 'account' AND account_id IS NOT NULL AND length(account_id) > 0))
);
CREATE UNIQUE INDEX profiles_account_id_unique ON profiles (account_id) WHERE account_id IS NOT NULL;
CREATE UNIQUE INDEX profiles_single_anonymous ON profiles (kind) WHERE kind = 'anonymous';
CREATE TABLE catalog_state (
  singleton INTEGER PRIMARY KEY NOT NULL CHECK (singleton = 1),
  current_profile_id TEXT NOT NULL REFERENCES profiles (id),
  device_id TEXT NOT NULL CHECK (length(device_id) = 36),
  updated_at INTEGER NOT NULL
);
CREATE TABLE app_settings (
  key TEXT PRIMARY KEY NOT NULL,
  value_json TEXT NOT NULL CHECK (json_valid(value_json)),
  updated_at INTEGER NOT NULL
);
CREATE TABLE account_sessions (
  profile_id TEXT PRIMARY KEY NOT NULL REFERENCES profiles (id),
  auth_state TEXT NOT NULL CHECK (auth_state IN ('authenticated', 'offline', 'reauth_required', 'logged_out')),
  access_expires_at INTEGER,
  last_authenticated_at INTEGER,
  last_error_code TEXT,
  updated_at INTEGER NOT NULL
);
)sql";
}

// A book with deleted_at set leaves the unique index on sha256, so the same content can be added
// again as a new row; clearing deleted_at fails if an active row has that hash by then. The remote
// id stays unique across deleted rows too. Progress, marks, speech state and transfers refer to
// books without a cascade, so while foreign keys are enforced those rows must go before the book
// row can. reading_percentage is a fraction from 0 to 1 despite its name, whereas BookSummary
// carries 0 to 100: 0.25 here corresponds to 25 there.
support::sqlite::Sql library_schema() {
  // The sync tables name entities by type and id without foreign keys, so their rows can outlive a
  // book or mark. sync_entities pairs local and remote ids one to one within a type. sync_inbox
  // has the version in its key, so versions 3 and 4 of one entity can wait side by side, but
  // version 3 cannot be stored twice. file_transfers has one row per book, so an upload and a
  // download cannot be recorded together. AUTOINCREMENT keeps sync_errors ids from being reused
  // after deletion. sync_runtime_state starts with its single row and can simply be updated;
  // web_sync_state starts empty and needs an insert.
  return R"sql(
CREATE TABLE books (
  local_book_id TEXT PRIMARY KEY NOT NULL CHECK (length(local_book_id) = 36),
  remote_book_id TEXT,
  title TEXT NOT NULL,
  format TEXT NOT NULL CHECK (format IN ('epub', 'pdf', 'txt')),
  original_extension TEXT NOT NULL,
  sha256 TEXT NOT NULL CHECK (length(sha256) = 64),
  md5 TEXT NOT NULL CHECK (length(md5) = 32),
  byte_length INTEGER NOT NULL CHECK (byte_length >= 0),
  file_relative_path TEXT,
  cover_relative_path TEXT,
  download_status TEXT NOT NULL DEFAULT 'local'
    CHECK (download_status IN ('local', 'remote', 'downloading', 'missing', 'failed')),
  remote_version INTEGER,
  created_at INTEGER NOT NULL,
  modified_at INTEGER NOT NULL,
  deleted_at INTEGER,
  author TEXT,
  managed_extension TEXT,
  text_encoding TEXT,
  text_mapping_json TEXT CHECK (text_mapping_json IS NULL OR json_valid(text_mapping_json)),
  last_opened_at INTEGER,
  file_sync_policy TEXT NOT NULL DEFAULT 'auto' CHECK (file_sync_policy IN ('auto', 'local_only')),
  managed_sha256 TEXT CHECK (managed_sha256 IS NULL OR length(managed_sha256) = 64),
  managed_md5 TEXT CHECK (managed_md5 IS NULL OR length(managed_md5) = 32),
  managed_byte_length INTEGER CHECK (managed_byte_length IS NULL OR managed_byte_length >= 0)
);
CREATE UNIQUE INDEX books_active_sha256_unique ON books (sha256) WHERE deleted_at IS NULL;
CREATE UNIQUE INDEX books_remote_id_unique ON books (remote_book_id) WHERE remote_book_id IS NOT NULL;

CREATE TABLE book_progress (
  local_book_id TEXT PRIMARY KEY NOT NULL REFERENCES books (local_book_id),
  locator_json TEXT NOT NULL CHECK (json_valid(locator_json)),
  reading_percentage REAL NOT NULL CHECK (reading_percentage BETWEEN 0 AND 1),
  remote_version INTEGER,
  modified_at INTEGER NOT NULL,
  deleted_at INTEGER
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY NOT NULL,
  value_json TEXT NOT NULL CHECK (json_valid(value_json)),
  updated_at INTEGER NOT NULL
);
CREATE TABLE sync_outbox (
  mutation_id TEXT PRIMARY KEY NOT NULL CHECK (length(mutation_id) = 36),
  device_id TEXT NOT NULL CHECK (length(device_id) = 36),
  entity_type TEXT NOT NULL CHECK (entity_type IN ('book', 'progress', 'annotation', 'bookmark')),
  entity_id TEXT NOT NULL,
  operation TEXT NOT NULL CHECK (operation IN ('upsert', 'delete')),
  base_version INTEGER,
  modified_at INTEGER NOT NULL,
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  retry_count INTEGER NOT NULL DEFAULT 0 CHECK (retry_count >= 0),
  next_attempt_at INTEGER,
  last_error_code TEXT,
  created_at INTEGER NOT NULL,
  dependency_local_book_id TEXT,
  wire_entity_id TEXT,
  dispatch_started_at INTEGER,
  last_error_message TEXT,
  last_request_id TEXT,
  blocked INTEGER NOT NULL DEFAULT 0 CHECK (blocked IN (0, 1))
);
CREATE INDEX sync_outbox_next_attempt_idx ON sync_outbox (next_attempt_at, created_at);

CREATE TABLE sync_cursors (
  domain TEXT PRIMARY KEY NOT NULL,
  cursor TEXT NOT NULL,
  server_time_offset_ms INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);
CREATE TABLE reading_marks (
  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) = 36),
  local_book_id TEXT NOT NULL REFERENCES books (local_book_id),
  remote_id TEXT,
  remote_sync_id TEXT,
  kind TEXT NOT NULL CHECK (kind IN ('highlight', 'note', 'bookmark')),
  anchor_json TEXT NOT NULL CHECK (json_valid(anchor_json)),
  quote TEXT,
  content_before TEXT,
  content_after TEXT,
  note TEXT,
  chapter TEXT,
  style TEXT CHECK (style IS NULL OR style IN ('highlight', 'underline', 'squiggly')),
  color TEXT CHECK (color IS NULL OR color IN ('yellow', 'blue', 'green', 'violet')),
  remote_version INTEGER,
  created_at INTEGER NOT NULL,
  modified_at INTEGER NOT NULL,
  deleted_at INTEGER
);
CREATE INDEX reading_marks_book_position_idx ON reading_marks (local_book_id, kind, modified_at);
CREATE UNIQUE INDEX reading_marks_remote_id_unique ON reading_marks (remote_id) WHERE remote_id IS NOT NULL;
CREATE UNIQUE INDEX reading_marks_remote_sync_id_unique ON reading_marks (remote_sync_id)
  WHERE remote_sync_id IS NOT NULL;

CREATE TABLE book_tts_state (
  local_book_id TEXT PRIMARY KEY NOT NULL REFERENCES books (local_book_id),
  anchor_json TEXT NOT NULL CHECK (json_valid(anchor_json)),
  modified_at INTEGER NOT NULL
);
CREATE INDEX books_library_order_idx ON books (deleted_at, modified_at DESC, created_at DESC);
CREATE INDEX books_recent_order_idx ON books (deleted_at, last_opened_at DESC);
CREATE INDEX sync_outbox_entity_idx ON sync_outbox (entity_type, entity_id, dispatch_started_at, created_at);

CREATE TABLE sync_entities (
  entity_type TEXT NOT NULL CHECK (entity_type IN ('book', 'progress', 'annotation', 'bookmark')),
  local_entity_id TEXT NOT NULL,
  remote_entity_id TEXT NOT NULL,
  version INTEGER NOT NULL CHECK (version > 0),
  modified_at INTEGER NOT NULL,
  operation TEXT NOT NULL CHECK (operation IN ('upsert', 'delete')),
  origin_device_id TEXT NOT NULL,
  snapshot_generation TEXT,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (entity_type, local_entity_id),
  UNIQUE (entity_type, remote_entity_id)
);
CREATE INDEX sync_entities_snapshot_idx ON sync_entities (snapshot_generation, entity_type);
CREATE TABLE sync_inbox (
  entity_type TEXT NOT NULL,
  remote_entity_id TEXT NOT NULL,
  remote_id TEXT,
  operation TEXT NOT NULL CHECK (operation IN ('upsert', 'delete')),
  version INTEGER NOT NULL,
  modified_at INTEGER NOT NULL,
  origin_device_id TEXT NOT NULL,
  payload_json TEXT CHECK (payload_json IS NULL OR json_valid(payload_json)),
  snapshot_generation TEXT,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (entity_type, remote_entity_id, version)
);

CREATE TABLE file_transfers (
  local_book_id TEXT PRIMARY KEY NOT NULL REFERENCES books (local_book_id),
  direction TEXT NOT NULL CHECK (direction IN ('upload', 'download')),
  status TEXT NOT NULL CHECK (status IN ('pending', 'transferring', 'paused', 'binding', 'failed', 'complete')),
  upload_id TEXT,
  file_id TEXT,
  chunk_size INTEGER,
  total_chunks INTEGER,
  completed_bytes INTEGER NOT NULL DEFAULT 0,
  total_bytes INTEGER NOT NULL DEFAULT 0,
  etag TEXT,
  bind_idempotency_key TEXT NOT NULL,
  retry_count INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER,
  last_error_code TEXT,
  last_error_message TEXT,
  last_request_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX file_transfers_due_idx ON file_transfers (status, next_attempt_at, updated_at);
CREATE TABLE sync_errors (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  local_book_id TEXT,
  code TEXT NOT NULL,
  message TEXT NOT NULL,
  request_id TEXT,
  retryable INTEGER NOT NULL CHECK (retryable IN (0, 1)),
  occurred_at INTEGER NOT NULL
);
CREATE INDEX sync_errors_scope_idx ON sync_errors (local_book_id, occurred_at DESC);

CREATE TABLE sync_runtime_state (
  singleton INTEGER PRIMARY KEY NOT NULL CHECK (singleton = 1),
  snapshot_generation TEXT,
  last_synced_at INTEGER,
  last_status TEXT,
  retry_count INTEGER NOT NULL DEFAULT 0 CHECK (retry_count >= 0),
  next_attempt_at INTEGER,
  blocked INTEGER NOT NULL DEFAULT 0 CHECK (blocked IN (0, 1)),
  last_error_code TEXT,
  last_error_message TEXT,
  updated_at INTEGER NOT NULL
);
INSERT INTO sync_runtime_state (singleton, updated_at) VALUES (1, 0);
CREATE TABLE web_sync_state (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  data_json TEXT NOT NULL CHECK (json_valid(data_json))
);
)sql";
}

}  // namespace migrations
