// The store's private steps, shared by the bootstrap and the profile operations. Not for use
// outside the storage module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/native_error.h"
#include "models/records.h"
#include "storage/storage_manager.h"
#include "support/sqlite.h"

namespace storage {

inline constexpr const char *kReadOnlySafeMode = "READ_ONLY_SAFE_MODE";
inline constexpr const char *kAuthCleanupRequired = "AUTH_CLEANUP_REQUIRED";
inline constexpr const char *kProfileIsolationViolation = "PROFILE_ISOLATION_VIOLATION";
inline constexpr const char *kProfileNotFound = "PROFILE_NOT_FOUND";
inline constexpr const char *kProfileInvalid = "PROFILE_INVALID";
inline constexpr const char *kDatabaseIntegrityFailed = "DATABASE_INTEGRITY_FAILED";
inline constexpr const char *kUnsupportedSchemaVersion = "UNSUPPORTED_SCHEMA_VERSION";

inline constexpr std::string_view kCatalogFileName = "catalog.sqlite3";

NativeError read_only_safe_mode_error();
NativeError auth_cleanup_required_error();
NativeError invalid_profile_id_error();

// The read-only state of a library that failed its checks: "DATABASE_INTEGRITY_FAILED" as
// recovery issue and warning code.
models::BootstrapState integrity_failed_state(models::ProfileSummary profile, bool previous_exit_unclean);

// Creates the first anonymous profile and the catalog_state row when there is none.
VoidResult ensure_initial_profile(support::sqlite::Connection &catalog);
// The session marker; a missing row or a value that is not a JSON boolean is false.
Result<bool> load_session_running(support::sqlite::Connection &catalog);
VoidResult mark_session_running(support::sqlite::Connection &catalog, bool running);
Result<models::ProfileSummary> read_current_profile(support::sqlite::Connection &catalog);
Result<models::ProfileSummary> read_profile(support::sqlite::Connection &catalog, std::string_view profile_id);
// A row of the seven profile columns (id, kind, account_id, display_name, created_at,
// updated_at, last_activated_at).
Result<models::ProfileSummary> profile_from_row(const support::sqlite::Statement &row);

// SQLite's quick check; a check stopped by a damaged file counts as not passed.
Result<bool> quick_check_ok(support::sqlite::Connection &library);
// Resets interrupted transfers and cleans the tmp directory; fills the summary's two counts.
Result<models::RecoverySummary> recover_interrupted_work(const std::filesystem::path &tmp,
                                                         support::sqlite::Connection &library,
                                                         models::RecoverySummary summary);
// Moves book directories that belong to no live book into the trash.
VoidResult recover_orphan_book_directories(const ProfilePaths &paths);

// ---- Cheap checks of the database files (integrity.cpp) -------------------------------------

// What a database file's size and first 100 bytes say, without SQLite: missing; empty (0
// bytes); damaged (too short for a header, not an SQLite header, an impossible page size, or,
// while no write-ahead log or journal holds more, a size that is not whole pages or is smaller
// than the header's page count); otherwise readable.
enum class DatabaseFile { missing, empty, damaged, readable };
DatabaseFile inspect_database_file(const std::filesystem::path &file);

// Before the library is brought to its schema: a damaged header or size, a file SQLite cannot
// read, or a file that is empty or has no schema while the profile's books directory holds book
// directories (damage, not a new library: the books must not be taken for orphans).
bool library_damaged_before_schema(const ProfilePaths &paths);
// The same for the catalog, where the data is the profile directories under "profiles".
bool catalog_damaged_before_schema(const std::filesystem::path &root);
// On an open connection: every table of the schema is there and the root page of every table
// and index reads (a few pages, not a scan). False for damage; other failures are errors.
Result<bool> schema_and_roots_readable(support::sqlite::Connection &database, bool library);
// After a database failure of a file's own statements: whether the file itself is damaged (its
// header, or SQLite's quick check through a fresh read-only connection says so). A file that
// cannot be opened or checked for another reason is not counted as damaged.
bool database_damaged(const std::filesystem::path &file);

// Renames the damaged catalog and its companion files (write-ahead log, shared memory,
// journal; these first) to "catalog.sqlite3.damaged-<ms>-<random>" beside it. Nothing is
// deleted or overwritten. Returns the new name of the catalog file.
Result<std::filesystem::path> set_damaged_catalog_aside(const std::filesystem::path &root);
// Makes a new catalog and fills it with what the damaged one (set aside at `damaged`) still
// yields through a read-only connection; the rows the new schema refuses are left out. When no
// current profile survives, the salvaged anonymous profile, or else the one profile directory
// that no row names, becomes current.
VoidResult rebuild_catalog(const std::filesystem::path &root, const std::filesystem::path &damaged);

// Removes temporary files of the program's own naming (".tmp" and six letters or digits, or the
// atomic writer's ".<name>.<random>.tmp") left by a killed process in `directory`: regular files
// only, and only when their last change is more than a minute away from now, so that a write in
// progress elsewhere is never touched.
void remove_stale_temporary_files(const std::filesystem::path &directory);

// Unicode white space trimmed from both ends of well-formed UTF-8.
std::string_view trim_unicode(std::string_view text);

}  // namespace storage
