// The created schemas compared, through SQLite's own description of them, with the tables of the
// data model: columns, types, NOT NULL, defaults, keys, indexes, foreign keys and CHECKs.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "migrations/migrations.h"
#include "storage/store_test_support.h"

namespace {

using store_test::RawDb;
using store_test::TempDir;

// One table as "name TYPE [NN] [PKn] [=default]" per column, in column order.
struct TableSpec {
  std::string name;
  // The strings are compared whole with the output of described_columns, so the order of the flags
  // matters: NN, then PK, then the default.
  std::vector<std::string> columns;
};

// One named index: table, unique, partial, columns ("name" or "name DESC").
struct IndexSpec {
  std::string name;
  std::string table;
  bool unique;
  // True when the index has a WHERE clause. The clause itself is not compared here; the refusal
  // tests below exercise some of its effects.
  bool partial;
  std::vector<std::string> columns;
};

// The order of the tables is part of the expectation, because expect_schema compares it with the
// order in which the file's objects were created. A new table therefore has to be listed at the
// position where its CREATE statement runs.
const std::vector<TableSpec> kCatalogTables{
    {"profiles",
     {"id TEXT NN PK1", "kind TEXT NN", "account_id TEXT", "display_name TEXT", "created_at INTEGER NN",
      "updated_at INTEGER NN", "last_activated_at INTEGER NN"}},
    {"catalog_state",
     {"singleton INTEGER NN PK1", "current_profile_id TEXT NN", "device_id TEXT NN", "updated_at INTEGER NN"}},
    {"app_settings", {"key TEXT NN PK1", "value_json TEXT NN", "updated_at INTEGER NN"}},
    {"account_sessions",
     {"profile_id TEXT NN PK1", "auth_state TEXT NN", "access_expires_at INTEGER", "last_authenticated_at INTEGER",
      "last_error_code TEXT", "updated_at INTEGER NN"}},
};

// Both indexes are unique and partial. The cases "same account" and "second anonymous" further
// down show what they refuse.
const std::vector<IndexSpec> kCatalogIndexes{
    {"profiles_account_id_unique", "profiles", true, true, {"account_id"}},
    {"profiles_single_anonymous", "profiles", true, true, {"kind"}},
};

// Defaults appear as the SQL text SQLite stores, so a string default keeps its quotes, as in
// ='local', while a number stands bare, as in =0. A primary key gets NN only if the schema
// declares NOT NULL explicitly, which is why sync_errors.id and web_sync_state.singleton lack it.
const std::vector<TableSpec> kLibraryTables{
    {"books",
     {"local_book_id TEXT NN PK1",
      "remote_book_id TEXT",
      "title TEXT NN",
      "format TEXT NN",
      "original_extension TEXT NN",
      "sha256 TEXT NN",
      "md5 TEXT NN",
      "byte_length INTEGER NN",
      "file_relative_path TEXT",
      "cover_relative_path TEXT",
      "download_status TEXT NN ='local'",
      "remote_version INTEGER",
      "created_at INTEGER NN",
      "modified_at INTEGER NN",
      "deleted_at INTEGER",
      "author TEXT",
      "managed_extension TEXT",
      "text_encoding TEXT",
      "text_mapping_json TEXT",
      "last_opened_at INTEGER",
      "file_sync_policy TEXT NN ='auto'",
      "managed_sha256 TEXT",
      "managed_md5 TEXT",
      "managed_byte_length INTEGER"}},
    {"book_progress",
     {"local_book_id TEXT NN PK1", "locator_json TEXT NN", "reading_percentage REAL NN", "remote_version INTEGER",
      "modified_at INTEGER NN", "deleted_at INTEGER"}},
    {"settings", {"key TEXT NN PK1", "value_json TEXT NN", "updated_at INTEGER NN"}},
    {"sync_outbox",
     {"mutation_id TEXT NN PK1", "device_id TEXT NN", "entity_type TEXT NN", "entity_id TEXT NN", "operation TEXT NN",
      "base_version INTEGER", "modified_at INTEGER NN", "payload_json TEXT NN", "retry_count INTEGER NN =0",
      "next_attempt_at INTEGER", "last_error_code TEXT", "created_at INTEGER NN", "dependency_local_book_id TEXT",
      "wire_entity_id TEXT", "dispatch_started_at INTEGER", "last_error_message TEXT", "last_request_id TEXT",
      "blocked INTEGER NN =0"}},
    {"sync_cursors",
     {"domain TEXT NN PK1", "cursor TEXT NN", "server_time_offset_ms INTEGER NN =0", "updated_at INTEGER NN"}},
    {"reading_marks",
     {"id TEXT NN PK1", "local_book_id TEXT NN", "remote_id TEXT", "remote_sync_id TEXT", "kind TEXT NN",
      "anchor_json TEXT NN", "quote TEXT", "content_before TEXT", "content_after TEXT", "note TEXT", "chapter TEXT",
      "style TEXT", "color TEXT", "remote_version INTEGER", "created_at INTEGER NN", "modified_at INTEGER NN",
      "deleted_at INTEGER"}},
    {"book_tts_state", {"local_book_id TEXT NN PK1", "anchor_json TEXT NN", "modified_at INTEGER NN"}},
    {"sync_entities",
     {"entity_type TEXT NN PK1", "local_entity_id TEXT NN PK2", "remote_entity_id TEXT NN", "version INTEGER NN",
      "modified_at INTEGER NN", "operation TEXT NN", "origin_device_id TEXT NN", "snapshot_generation TEXT",
      "updated_at INTEGER NN"}},
    {"sync_inbox",
     {"entity_type TEXT NN PK1", "remote_entity_id TEXT NN PK2", "remote_id TEXT", "operation TEXT NN",
      "version INTEGER NN PK3", "modified_at INTEGER NN", "origin_device_id TEXT NN", "payload_json TEXT",
      "snapshot_generation TEXT", "created_at INTEGER NN"}},
    {"file_transfers",
     {"local_book_id TEXT NN PK1", "direction TEXT NN", "status TEXT NN", "upload_id TEXT", "file_id TEXT",
      "chunk_size INTEGER", "total_chunks INTEGER", "completed_bytes INTEGER NN =0", "total_bytes INTEGER NN =0",
      "etag TEXT", "bind_idempotency_key TEXT NN", "retry_count INTEGER NN =0", "next_attempt_at INTEGER",
      "last_error_code TEXT", "last_error_message TEXT", "last_request_id TEXT", "created_at INTEGER NN",
      "updated_at INTEGER NN"}},
    {"sync_errors",
     {"id INTEGER PK1", "local_book_id TEXT", "code TEXT NN", "message TEXT NN", "request_id TEXT",
      "retryable INTEGER NN", "occurred_at INTEGER NN"}},
    {"sync_runtime_state",
     {"singleton INTEGER NN PK1", "snapshot_generation TEXT", "last_synced_at INTEGER", "last_status TEXT",
      "retry_count INTEGER NN =0", "next_attempt_at INTEGER", "blocked INTEGER NN =0", "last_error_code TEXT",
      "last_error_message TEXT", "updated_at INTEGER NN"}},
    {"web_sync_state", {"singleton INTEGER PK1", "data_json TEXT NN"}},
};

// Listed in creation order, like the tables. Indexes that SQLite makes by itself for primary keys
// and UNIQUE constraints don't belong here, because expect_schema filters out their names; the one
// for sync_entities is checked separately in the library test.
const std::vector<IndexSpec> kLibraryIndexes{
    {"books_active_sha256_unique", "books", true, true, {"sha256"}},
    {"books_remote_id_unique", "books", true, true, {"remote_book_id"}},
    {"sync_outbox_next_attempt_idx", "sync_outbox", false, false, {"next_attempt_at", "created_at"}},
    {"reading_marks_book_position_idx", "reading_marks", false, false, {"local_book_id", "kind", "modified_at"}},
    {"reading_marks_remote_id_unique", "reading_marks", true, true, {"remote_id"}},
    {"reading_marks_remote_sync_id_unique", "reading_marks", true, true, {"remote_sync_id"}},
    {"books_library_order_idx", "books", false, false, {"deleted_at", "modified_at DESC", "created_at DESC"}},
    {"books_recent_order_idx", "books", false, false, {"deleted_at", "last_opened_at DESC"}},
    {"sync_outbox_entity_idx",
     "sync_outbox",
     false,
     false,
     {"entity_type", "entity_id", "dispatch_started_at", "created_at"}},
    {"sync_entities_snapshot_idx", "sync_entities", false, false, {"snapshot_generation", "entity_type"}},
    {"file_transfers_due_idx", "file_transfers", false, false, {"status", "next_attempt_at", "updated_at"}},
    {"sync_errors_scope_idx", "sync_errors", false, false, {"local_book_id", "occurred_at DESC"}},
};

// Foreign keys as "table.column -> target(column)".
const std::set<std::string> kCatalogForeignKeys{"catalog_state.current_profile_id -> profiles(id)",
                                                "account_sessions.profile_id -> profiles(id)"};
// The book columns of sync_outbox and sync_errors are deliberately not in this set:
// dependency_local_book_id and sync_errors.local_book_id are plain columns, and a foreign key on
// either would fail the comparison.
const std::set<std::string> kLibraryForeignKeys{
    "book_progress.local_book_id -> books(local_book_id)", "reading_marks.local_book_id -> books(local_book_id)",
    "book_tts_state.local_book_id -> books(local_book_id)", "file_transfers.local_book_id -> books(local_book_id)"};

// Builds the TableSpec text for a table from SQLite's own column listing. For example, the row
// retry_count, INTEGER, notnull 1, default 0, pk 0 becomes "retry_count INTEGER NN =0". An unknown
// table gives no rows and so an empty list, which then differs from the expected columns.
std::vector<std::string> described_columns(RawDb &db, const std::string &table) {
  std::vector<std::string> columns;
  // table_xinfo is used because, unlike table_info, it also lists hidden and generated columns.
  // The name notnull is quoted because NOTNULL is an SQL operator.
  for (const auto &row :
       db.rows("SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo('" + table + "')")) {
    std::string text = row[0] + " " + row[1];
    if (row[2] == "1") text += " NN";
    // pk is 0 outside the key and otherwise the position within it, counted from 1. In sync_inbox
    // this makes version PK3, although two other columns stand between it and the second key
    // column.
    if (row[4] != "0") text += " PK" + row[4];
    // RawDb returns SQL NULL as the text NULL, which here means that the column has no default.
    if (row[3] != "NULL") text += " =" + row[3];
    // A nonzero value marks a hidden or generated column, and the data model has neither.
    EXPECT_EQ(row[5], "0") << table << "." << row[0];
    columns.push_back(text);
  }
  return columns;
}

void expect_schema(const std::filesystem::path &file, const std::vector<TableSpec> &tables,
                   const std::vector<IndexSpec> &indexes, const std::set<std::string> &foreign_keys) {
  RawDb db(file);
  // Named objects appear in the catalog of the file in statement order.
  std::vector<std::string> expected_objects;
  std::vector<std::string> table_names;
  for (const auto &table : tables) table_names.push_back(table.name);
  // The name filter drops SQLite's internal objects, such as the automatic indexes behind primary
  // keys. Ordering by rowid gives creation order here, as the schema has just been built and
  // nothing was dropped.
  auto objects = db.rows("SELECT type, name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  std::vector<std::string> found_tables;
  std::vector<std::string> found_indexes;
  // Whatever is not a table lands in the index list, so an unexpected view or trigger also makes
  // the comparison below fail.
  for (const auto &object : objects) (object[0] == "table" ? found_tables : found_indexes).push_back(object[1]);
  EXPECT_EQ(found_tables, table_names);
  std::vector<std::string> index_names;
  for (const auto &index : indexes) index_names.push_back(index.name);
  EXPECT_EQ(found_indexes, index_names);

  // Collected over all expected tables and compared once at the end, so a missing key and an extra
  // one both show. A set is used because the order in which SQLite lists the keys doesn't matter.
  std::set<std::string> found_keys;
  for (const auto &table : tables) {
    EXPECT_EQ(described_columns(db, table.name), table.columns) << table.name;
    for (const auto &key :
         db.rows("SELECT \"from\", \"table\", \"to\", on_update, on_delete FROM pragma_foreign_key_list('" +
                 table.name + "')")) {
      // Gives the same form as the expected sets, for example "book_progress.local_book_id ->
      // books(local_book_id)".
      found_keys.insert(table.name + "." + key[0] + " -> " + key[1] + "(" + key[2] + ")");
      EXPECT_EQ(key[3], "NO ACTION");
      // Without a cascade, deleting a book row that still has progress or marks is refused while
      // foreign keys are enforced, so dependent rows have to be removed first.
      EXPECT_EQ(key[4], "NO ACTION");
    }
  }
  EXPECT_EQ(found_keys, foreign_keys);

  for (const auto &index : indexes) {
    // Filtering by both table and name means that an index on the wrong table gives no row at all.
    auto listed = db.rows("SELECT \"unique\", partial, origin FROM pragma_index_list('" + index.table +
                          "') WHERE name = '" + index.name + "'");
    // Guards the access to listed[0] below. A failure leaves this helper only, not the calling
    // test, so the test goes on with its own checks.
    ASSERT_EQ(listed.size(), 1u) << index.name;
    EXPECT_EQ(listed[0][0], index.unique ? "1" : "0") << index.name;
    EXPECT_EQ(listed[0][1], index.partial ? "1" : "0") << index.name;
    // Origin "c" means the index came from a CREATE INDEX statement; "u" would be a UNIQUE
    // constraint and "pk" a primary key.
    EXPECT_EQ(listed[0][2], "c") << index.name;
    std::vector<std::string> columns;
    // index_xinfo reports the sort direction, which index_info does not. It also lists the columns
    // SQLite appends to find the table row, and key = 1 leaves those out.
    for (const auto &column : db.rows("SELECT name, desc FROM pragma_index_xinfo('" + index.name + "') WHERE key = 1"))
      columns.push_back(column[0] + (column[1] == "1" ? " DESC" : ""));
    EXPECT_EQ(columns, index.columns) << index.name;
  }
}

// GoogleTest builds a new fixture object per test, so the tests don't share a directory or a
// database file.
class SchemaTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(SchemaTest, CatalogMatchesItsDataModel) {
  auto file = dir.path() / "catalog.sqlite3";
  // The second argument selects the schema, false for the catalog and true for the library. The
  // expected false is something else: it says the new file is not read-only.
  ASSERT_EQ(migrations::migrate_database(file, false), false);
  expect_schema(file, kCatalogTables, kCatalogIndexes, kCatalogForeignKeys);
  RawDb db(file);
  // The catalog and the library count their versions separately: 4 here, 6 for the library.
  // Raising one does not affect the other.
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "4");
  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
}

TEST_F(SchemaTest, LibraryMatchesItsDataModel) {
  auto file = dir.path() / "p" / "library.sqlite3";  // the parent directory is created
  ASSERT_EQ(migrations::migrate_database(file, true), false);
  expect_schema(file, kLibraryTables, kLibraryIndexes, kLibraryForeignKeys);
  RawDb db(file);
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "6");
  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
  // sync_entities' second key is a table constraint.
  EXPECT_EQ(db.rows("SELECT name FROM pragma_index_xinfo((SELECT name FROM pragma_index_list('sync_entities') "
                    "WHERE origin = 'u')) WHERE key = 1"),
            (std::vector<std::vector<std::string>>{{"entity_type"}, {"remote_entity_id"}}));
  // Creation seeds exactly one row, with singleton 1 and zeros for retry_count, blocked and
  // updated_at. Code that updates this row can count on its presence in a new library.
  EXPECT_EQ(
      db.rows("SELECT * FROM sync_runtime_state"),
      (std::vector<std::vector<std::string>>{{"1", "NULL", "NULL", "NULL", "0", "NULL", "0", "NULL", "NULL", "0"}}));
  // Unlike sync_runtime_state, this table starts without a row, so its first write has to be an
  // insert.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM web_sync_state"), "0");
}

// Each statement must be refused by a CHECK, a key or a foreign key of the schema.
struct RefusedCase {
  // Names the case in the failure output, since the SQL statements look much alike.
  const char *what;
  const char *sql;
};

// The profiles come before catalog_state because foreign keys are switched on first and the state
// row refers to the anonymous profile. The cases below collide with these rows: the anonymous
// profile, the account 'acc' and the single state row.
const char *kCatalogFixture =
    "PRAGMA foreign_keys = ON;"
    "INSERT INTO profiles VALUES ('11111111-1111-4111-8111-111111111111','anonymous',NULL,NULL,1,1,1);"
    "INSERT INTO profiles VALUES ('22222222-2222-4222-8222-222222222222','account','acc',NULL,1,1,1);"
    "INSERT INTO catalog_state VALUES "
    "(1,'11111111-1111-4111-8111-111111111111','33333333-3333-4333-8333-333333333333',1);";

TEST_F(SchemaTest, CatalogRefusesWhatItsConstraintsForbid) {
  auto file = dir.path() / "catalog.sqlite3";
  // This tests only that the migration succeeded. The result holds false for a writable file, but
  // its conversion to bool tells whether there is a value, not what the value is.
  ASSERT_TRUE(migrations::migrate_database(file, false));
  {
    RawDb db(file);
    ASSERT_EQ(db.exec(kCatalogFixture), SQLITE_OK) << db.last_message();
  }
  // The profile inserts use an id the fixture doesn't contain, so a primary key collision can't be
  // what refuses them. The missing profile has an id of normal length, which leaves the foreign
  // key as the reason rather than the length rule that refuses '4444'.
  const std::vector<RefusedCase> cases{
      {"second anonymous",
       "INSERT INTO profiles VALUES ('44444444-4444-4444-8444-444444444444','anonymous',NULL,NULL,1,1,1)"},
      {"same account",
       "INSERT INTO profiles VALUES ('44444444-4444-4444-8444-444444444444','account','acc',NULL,1,1,1)"},
      {"account without id",
       "INSERT INTO profiles VALUES ('44444444-4444-4444-8444-444444444444','account',NULL,NULL,1,1,1)"},
      {"account with empty id",
       "INSERT INTO profiles VALUES ('44444444-4444-4444-8444-444444444444','account','',NULL,1,1,1)"},
      {"anonymous with account id", "UPDATE profiles SET account_id = 'x' WHERE kind = 'anonymous'"},
      {"unknown kind", "INSERT INTO profiles VALUES ('44444444-4444-4444-8444-444444444444','guest','b',NULL,1,1,1)"},
      {"short id", "INSERT INTO profiles VALUES ('4444','account','b',NULL,1,1,1)"},
      {"second state row",
       "INSERT INTO catalog_state VALUES "
       "(2,'11111111-1111-4111-8111-111111111111','33333333-3333-4333-8333-333333333333',1)"},
      {"state to missing profile",
       "UPDATE catalog_state SET current_profile_id = '99999999-9999-4999-8999-999999999999'"},
      {"short device id", "UPDATE catalog_state SET device_id = 'abc'"},
      {"setting not JSON", "INSERT INTO app_settings VALUES ('k','{oops',1)"},
      {"unknown auth state",
       "INSERT INTO account_sessions VALUES ('22222222-2222-4222-8222-222222222222','signed_in',NULL,NULL,NULL,1)"},
      {"session of missing profile",
       "INSERT INTO account_sessions VALUES ('99999999-9999-4999-8999-999999999999','offline',NULL,NULL,NULL,1)"},
  };
  for (const auto &refused : cases) {
    RawDb db(file);
    // SQLite keeps this setting per connection and normally starts with it off. Without this line
    // the two cases that name a missing profile would be accepted.
    db.exec("PRAGMA foreign_keys = ON");
    // A mistyped statement would return SQLITE_ERROR, so it can't pass for a refusal by a
    // constraint.
    EXPECT_EQ(db.exec(refused.sql), SQLITE_CONSTRAINT) << refused.what;
  }
  RawDb db(file);
  // The counterpart to the refusals: a session of the same shape, with a known state and an
  // existing profile, goes in. This shows that the column count and types used in the refused
  // sessions were not the cause.
  EXPECT_EQ(db.exec("INSERT INTO account_sessions VALUES "
                    "('22222222-2222-4222-8222-222222222222','reauth_required',NULL,NULL,NULL,1)"),
            SQLITE_OK);
}

// Names only the columns without which the insert would fail, so the rest take their defaults or
// NULL.
const char *kBookA =
    "INSERT INTO books (local_book_id,title,format,original_extension,sha256,md5,byte_length,created_at,modified_at) "
    "VALUES ('aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa','A','epub','epub',"
    "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa','aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',1,1,1)";

TEST_F(SchemaTest, LibraryRefusesWhatItsConstraintsForbid) {
  auto file = dir.path() / "library.sqlite3";
  ASSERT_TRUE(migrations::migrate_database(file, true));
  {
    RawDb db(file);
    ASSERT_EQ(db.exec(kBookA), SQLITE_OK) << db.last_message();
    // Confirms that the two defaults listed in kLibraryTables really reach a row that leaves those
    // columns out.
    EXPECT_EQ(db.scalar("SELECT download_status || ',' || file_sync_policy FROM books"), "local,auto");
  }
  // Names thirteen columns, and the book cases append a matching list of values. Adding a column
  // here means extending each of those lists, or SQLite rejects the statement with an error other
  // than SQLITE_CONSTRAINT.
  const std::string book_values =
      "INSERT INTO books (local_book_id,title,format,original_extension,sha256,md5,byte_length,created_at,modified_at,"
      "deleted_at,download_status,text_mapping_json,managed_sha256) VALUES ";
  // Supplies the first two values, an unused id and a title, and ends in a comma so that the
  // format can follow directly.
  const std::string other = "'bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb','B',";
  const std::string sha_b = "'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb'";
  // The same hash as book A, used where content must collide. The other book cases take sha_b, so
  // the unique index on sha256 can't be what refuses them.
  const std::string sha_a = "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'";
  const std::string md5 = "'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb'";
  // The statements are joined at run time, so the pairs own their text. A RefusedCase would hold
  // pointers into temporary strings that are gone once the list is built.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"same live content",
       book_values + "(" + other + "'epub','epub'," + sha_a + "," + md5 + ",1,1,1,NULL,'local',NULL,NULL)"},
      {"unknown format",
       book_values + "(" + other + "'mobi','mobi'," + sha_b + "," + md5 + ",1,1,1,NULL,'local',NULL,NULL)"},
      {"negative length",
       book_values + "(" + other + "'epub','epub'," + sha_b + "," + md5 + ",-1,1,1,NULL,'local',NULL,NULL)"},
      {"short sha256", book_values + "(" + other + "'epub','epub','ab'," + md5 + ",1,1,1,NULL,'local',NULL,NULL)"},
      {"unknown download status",
       book_values + "(" + other + "'epub','epub'," + sha_b + "," + md5 + ",1,1,1,NULL,'lost',NULL,NULL)"},
      {"mapping not JSON",
       book_values + "(" + other + "'epub','epub'," + sha_b + "," + md5 + ",1,1,1,NULL,'local','[',NULL)"},
      {"short managed sha256",
       book_values + "(" + other + "'epub','epub'," + sha_b + "," + md5 + ",1,1,1,NULL,'local',NULL,'ab')"},
      {"progress above 1",
       "INSERT INTO book_progress VALUES ('aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa','{}',1.5,NULL,1,NULL)"},
      {"progress of missing book",
       "INSERT INTO book_progress VALUES ('cccccccc-cccc-4ccc-8ccc-cccccccccccc','{}',0.5,NULL,1,NULL)"},
      {"outbox blocked 2",
       "INSERT INTO sync_outbox "
       "(mutation_id,device_id,entity_type,entity_id,operation,modified_at,payload_json,created_at,blocked) "
       "VALUES "
       "('dddddddd-dddd-4ddd-8ddd-dddddddddddd','dddddddd-dddd-4ddd-8ddd-dddddddddddd','book','x','upsert',1,'{}',1,"
       "2)"},
      {"outbox unknown entity",
       "INSERT INTO sync_outbox "
       "(mutation_id,device_id,entity_type,entity_id,operation,modified_at,payload_json,created_at) "
       "VALUES "
       "('dddddddd-dddd-4ddd-8ddd-dddddddddddd','dddddddd-dddd-4ddd-8ddd-dddddddddddd','shelf','x','upsert',1,'{}',1)"},
      {"mark colour",
       "INSERT INTO reading_marks (id,local_book_id,kind,anchor_json,color,created_at,modified_at) "
       "VALUES ('eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee','aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa','note','{}','red',1,1)"},
      {"entity version 0", "INSERT INTO sync_entities VALUES ('book','l','r',0,1,'upsert','d',NULL,1)"},
      {"transfer status",
       "INSERT INTO file_transfers (local_book_id,direction,status,bind_idempotency_key,created_at,updated_at) "
       "VALUES ('aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa','upload','done','k',1,1)"},
      {"error retryable 2", "INSERT INTO sync_errors (code,message,retryable,occurred_at) VALUES ('c','m',2,1)"},
      {"second runtime row", "INSERT INTO sync_runtime_state (singleton,updated_at) VALUES (2,0)"},
      {"web state singleton 2", "INSERT INTO web_sync_state VALUES (2,'{}')"},
  };
  for (const auto &[what, sql] : cases) {
    RawDb db(file);
    // Needed on each new connection, as in the catalog test; here "progress of missing book"
    // depends on it.
    db.exec("PRAGMA foreign_keys = ON");
    EXPECT_EQ(db.exec(sql), SQLITE_CONSTRAINT) << what << ": " << db.last_message();
  }
  // The id in other is still free because the refused inserts left no row. The insert below has
  // deleted_at 5, which takes it out of books_active_sha256_unique although its hash equals that
  // of book A, still live. It also shows that a length of 0 is accepted, while the case with -1
  // was refused.
  RawDb db(file);
  // A deleted book may share its content with a live one.
  EXPECT_EQ(db.exec(book_values + "(" + other + "'pdf','pdf'," + sha_a + "," + md5 + ",0,1,1,5,'remote',NULL,NULL)"),
            SQLITE_OK)
      << db.last_message();
}

}  // namespace
