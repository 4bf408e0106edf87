// Opening the store's SQLite files and bringing them to their schema. There are no step-wise
// migrations: a file is created at the current version, accepted at exactly that version, used
// read-only when a newer program made it, or refused. Every function opens and closes its own
// connection; a returned connection belongs to the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "error/native_error.h"
#include "support/sqlite.h"

namespace migrations {

inline constexpr std::int64_t kCatalogVersion = 4;
inline constexpr std::int64_t kLibraryVersion = 6;

// Read-write, created when missing (parent directory must exist), URI names accepted; then
// foreign keys on, WAL journal, synchronous FULL and a 5 s busy timeout.
Result<support::sqlite::Connection> open_configured(const std::filesystem::path &path);
// An existing file, read-only; foreign keys on and a 5 s busy timeout. Creates nothing.
Result<support::sqlite::Connection> open_read_only(const std::filesystem::path &path);

// Brings a library (`library` true) or the catalog to its schema, creating the parent directory
// when missing. Returns true when the file belongs to a newer program and must only be read.
// Errors: FILE_OPERATION_FAILED, STORAGE_INIT_FAILED, UNSUPPORTED_SCHEMA_VERSION, MIGRATION_FAILED.
Result<bool> migrate_database(const std::filesystem::path &path, bool library);

// The full schema texts, in statement order.
support::sqlite::Sql catalog_schema();
support::sqlite::Sql library_schema();

// Creates `schema` on an empty database in one transaction and sets its user version (4 or 6);
// on failure everything is rolled back. Errors: MIGRATION_FAILED.
VoidResult initialize_schema(support::sqlite::Connection &connection, support::sqlite::Sql schema,
                             std::int64_t version);

}  // namespace migrations
