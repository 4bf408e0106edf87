// Catalog rows the store reads and writes itself: the first profile, the session marker and
// profile rows.
#include <utility>

#include "storage/internal.h"
#include "support/uuid.h"

namespace storage {

using support::sqlite::Connection;
using support::sqlite::Statement;

NativeError read_only_safe_mode_error() {
  return NativeError::make(kReadOnlySafeMode, "Local storage is in read-only safe mode.");
}

// Built as a retryable error, unlike the two beside it.
NativeError auth_cleanup_required_error() {
  return NativeError::retryable_error(kAuthCleanupRequired, "Local session data must be cleared.");
}

NativeError invalid_profile_id_error() {
  return NativeError::make(kProfileIsolationViolation, "The profile identifier is invalid.");
}

// Gives a new catalog its anonymous profile and device id. The state row is the test for "already
// done", so calling this on every start changes nothing once that row exists.
VoidResult ensure_initial_profile(Connection &catalog) {
  auto existing = catalog.prepare("SELECT current_profile_id FROM catalog_state WHERE singleton = 1");
  if (!existing) return fail(existing.error());
  auto row = existing->step();
  if (!row) return fail(row.error());
  if (*row) return {};

  auto now = now_ms();
  if (!now) return fail(now.error());
  const std::string profile_id = support::new_uuid_text();
  const std::string device_id = support::new_uuid_text();

  // Both rows are written or neither. A state row without its profile would leave the join in
  // read_current_profile empty, and the check above would then keep later starts from creating
  // one; a profile without the state row would be followed by a second profile on the next start.
  auto transaction = support::sqlite::Transaction::begin(catalog);
  if (!transaction) return fail(transaction.error());
  auto profile = catalog.prepare(
      "INSERT INTO profiles (id, kind, account_id, display_name, created_at, updated_at, last_activated_at) "
      "VALUES (?1, 'anonymous', NULL, NULL, ?2, ?2, ?2)");
  if (!profile) return fail(profile.error());
  if (auto bound = profile->bind_all(profile_id, *now); !bound) return bound;
  if (auto ran = profile->run(); !ran) return ran;
  auto state = catalog.prepare(
      "INSERT INTO catalog_state (singleton, current_profile_id, device_id, updated_at) VALUES (1, ?1, ?2, ?3)");
  if (!state) return fail(state.error());
  if (auto bound = state->bind_all(profile_id, device_id, *now); !bound) return bound;
  if (auto ran = state->run(); !ran) return ran;
  return transaction->commit();
}

// Tells whether the last session left its marker set. The bootstrap must read this before it calls
// mark_session_running, which overwrites the value. A catalog without the setting counts as not
// running.
Result<bool> load_session_running(Connection &catalog) {
  auto statement = catalog.prepare("SELECT value_json FROM app_settings WHERE key = ?1");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, kSessionRunningKey); !bound) return fail(bound.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return false;
  // Parsing with exceptions turned off yields a discarded value for malformed JSON, which is not a
  // boolean. The type test also keeps get from throwing on a number or string, so anything but a
  // plain true reads as false.
  auto value = nlohmann::json::parse(statement->column_text(0), nullptr, false);
  return value.is_boolean() && value.get<bool>();
}

// One row per key: the first call inserts it, later ones replace value and time. The value is
// stored as JSON text, the form load_session_running parses.
VoidResult mark_session_running(Connection &catalog, bool running) {
  auto now = now_ms();
  if (!now) return fail(now.error());
  auto statement = catalog.prepare(
      "INSERT INTO app_settings (key, value_json, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind_all(kSessionRunningKey, running ? "true" : "false", *now); !bound) return bound;
  return statement->run();
}

// Expects the seven columns in the order that both SELECTs below use: id, kind, account, display
// name, then the three times. A change to one list must be made in the other and here. A kind that
// the parser does not know fails the row.
Result<models::ProfileSummary> profile_from_row(const Statement &row) {
  auto kind = models::parse_profile_kind(row.column_text(1));
  if (!kind) return fail(NativeError::from_database("invalid profile kind: " + row.column_text(1)));
  return models::ProfileSummary{row.column_text(0),          *kind,
                                row.column_optional_text(2), row.column_optional_text(3),
                                row.column_int64(4),         row.column_int64(5),
                                row.column_int64(6)};
}

// Folds each failure into the same kStorageInitFailed error, be it a failed statement, a missing
// state row, a state row pointing to no profile or an unknown kind. That code is what makes
// damaged_catalog go on to examine the file itself, so a different one here would change which
// catalogs get replaced.
Result<models::ProfileSummary> read_current_profile(Connection &catalog) {
  const auto unavailable = [] {
    return fail(error_codes::kStorageInitFailed, "The current local profile is unavailable.");
  };
  auto statement = catalog.prepare(
      "SELECT p.id, p.kind, p.account_id, p.display_name, p.created_at, p.updated_at, p.last_activated_at "
      "FROM catalog_state s JOIN profiles p ON p.id = s.current_profile_id WHERE s.singleton = 1");
  if (!statement) return unavailable();
  auto row = statement->step();
  if (!row || !*row) return unavailable();
  auto profile = profile_from_row(*statement);
  if (!profile) return unavailable();
  return profile;
}

// Unlike read_current_profile, this passes database errors on as they are and keeps an absent row
// apart from them as kProfileNotFound.
Result<models::ProfileSummary> read_profile(Connection &catalog, std::string_view profile_id) {
  auto statement = catalog.prepare(
      "SELECT id, kind, account_id, display_name, created_at, updated_at, last_activated_at "
      "FROM profiles WHERE id = ?1");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, profile_id); !bound) return fail(bound.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(kProfileNotFound, "The profile does not exist.");
  return profile_from_row(*statement);
}

}  // namespace storage
