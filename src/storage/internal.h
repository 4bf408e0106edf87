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

// Unicode white space trimmed from both ends of well-formed UTF-8.
std::string_view trim_unicode(std::string_view text);

}  // namespace storage
