/*
 * Opens SQLite files with the settings the store relies on and gives an empty file its schema.
 * migrate_database decides by the user version stored in the file, and reads it before configure
 * runs, so a newer or refused file is not switched to WAL. Errors are passed up as results at the
 * first failing step.
 */
#include "migrations/migrations.h"

#include <system_error>

namespace migrations {
namespace {

using support::sqlite::Connection;
using support::sqlite::OpenFlags;

constexpr auto kBusyTimeout = std::chrono::seconds(5);
constexpr const char *kUnsupportedSchemaVersion = "UNSUPPORTED_SCHEMA_VERSION";
constexpr const char *kMigrationFailed = "MIGRATION_FAILED";

constexpr OpenFlags kReadWriteFlags{.read_only = false, .create = true, .uri = true};

// The busy timeout comes first so that the journal-mode pragma, which needs a lock, waits for a
// concurrent opener instead of failing at once.
VoidResult configure(Connection &connection) {
  if (auto set = connection.set_busy_timeout(kBusyTimeout); !set) return set;
  // SQLite keeps this setting per connection and not in the file, so each open must repeat it. It
  // has no effect inside a transaction.
  if (auto set = connection.execute("PRAGMA foreign_keys = ON"); !set) return set;
  // journal_mode answers with a row; sqlite3_exec steps through it.
  if (auto set = connection.execute("PRAGMA journal_mode = WAL"); !set) return set;
  // In WAL mode FULL syncs the log at each commit, where NORMAL could lose the latest commits on a
  // power failure.
  return connection.execute("PRAGMA synchronous = FULL");
}

Result<std::int64_t> user_version(Connection &connection) {
  auto statement = connection.prepare("PRAGMA user_version");
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(NativeError::from_database("user_version returned no row"));
  return statement->column_int64(0);
}

// The literals do not follow the constants: raising a version in the header means changing its
// statement here too.
VoidResult set_user_version(Connection &connection, std::int64_t version) {
  // A pragma's value cannot be a bound parameter, so each known version has its own statement.
  if (version == kCatalogVersion) return connection.execute("PRAGMA user_version = 4");
  if (version == kLibraryVersion) return connection.execute("PRAGMA user_version = 6");
  return fail(NativeError::from_database("unknown schema version"));
}

NativeError as_migration_failure(NativeError error) { return NativeError::make(kMigrationFailed, error.message); }

}  // namespace

Result<Connection> open_configured(const std::filesystem::path &path) {
  auto connection = Connection::open(path, kReadWriteFlags);
  if (!connection) return connection;
  if (auto configured = configure(*connection); !configured) return fail(configured.error());
  return connection;
}

Result<Connection> open_read_only(const std::filesystem::path &path) {
  auto connection = Connection::open(path, OpenFlags{.read_only = true, .create = false, .uri = false});
  if (!connection) return connection;
  if (auto set = connection->set_busy_timeout(kBusyTimeout); !set) return fail(set.error());
  if (auto set = connection->execute("PRAGMA foreign_keys = ON"); !set) return fail(set.error());
  return connection;
}

VoidResult initialize_schema(Connection &connection, support::sqlite::Sql schema, std::int64_t version) {
  auto transaction = support::sqlite::Transaction::begin(connection);
  if (!transaction) return fail(as_migration_failure(transaction.error()));
  if (auto created = connection.execute(schema); !created) return fail(as_migration_failure(created.error()));
  // The version is set in the same transaction as the tables. Otherwise an interruption between
  // the two could leave tables at version 0, and the next start would fail trying to create them
  // again.
  if (auto set = set_user_version(connection, version); !set) return fail(as_migration_failure(set.error()));
  if (auto committed = transaction->commit(); !committed) return fail(as_migration_failure(committed.error()));
  return {};
}

Result<bool> migrate_database(const std::filesystem::path &path, bool library) {
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
      return fail(NativeError::from_io(
          std::filesystem::filesystem_error("cannot create directory", path.parent_path(), error)));
    }
  }
  auto connection = Connection::open(path, kReadWriteFlags);
  if (!connection) return fail(connection.error());
  // Set here as well as in configure, because reading the version comes first and may already meet
  // a lock.
  if (auto set = connection->set_busy_timeout(kBusyTimeout); !set) return fail(set.error());

  auto current = user_version(*connection);
  if (!current) return fail(current.error());
  const std::int64_t expected = library ? kLibraryVersion : kCatalogVersion;
  // This test must precede the refusal below, which would also match newer files. For a library, 7
  // returns true, 6 is accepted, 4 is refused and 0 gets the schema.
  if (*current > expected) return true;
  if (*current != 0 && *current != expected) {
    return fail(kUnsupportedSchemaVersion,
                "This development database is no longer supported. Use a new data directory.");
  }
  // The journal mode cannot be changed to WAL inside a transaction, so this comes before
  // initialize_schema opens one.
  if (auto configured = configure(*connection); !configured) return fail(configured.error());
  if (*current == expected) return false;
  if (auto created = initialize_schema(*connection, library ? library_schema() : catalog_schema(), expected);
      !created) {
    return fail(created.error());
  }
  return false;
}

}  // namespace migrations
