// Profiles, settings, guards and shutdown marks; the logout clean-up.
#include "storage/storage_manager.h"

#include <system_error>

#include "migrations/migrations.h"
#include "storage/internal.h"
#include "support/uuid.h"

namespace storage {
namespace {

using models::BootstrapState;
using models::StorageMode;
using support::sqlite::Connection;

// Both limits count bytes of the trimmed text, not characters: 256 bytes hold 256 ASCII letters
// but only 128 two-byte UTF-8 characters.
constexpr std::size_t kMaxAccountIdBytes = 256;
constexpr std::size_t kMaxDisplayNameBytes = 256;

// Operations that only read use a read-only catalog connection in safe mode.
Result<Connection> open_catalog_for_reading(const std::filesystem::path &catalog, const BootstrapState &state) {
  if (state.storage_mode == StorageMode::ReadOnly) return migrations::open_read_only(catalog);
  return migrations::open_configured(catalog);
}

// Makes the profile current in one transaction.
VoidResult activate_profile(Connection &catalog, std::string_view profile_id, std::int64_t now) {
  // The profile's timestamps and the catalog's selection change together: commit is reached only
  // after both updates have run.
  auto transaction = support::sqlite::Transaction::begin(catalog);
  if (!transaction) return fail(transaction.error());
  auto activate = catalog.prepare("UPDATE profiles SET last_activated_at = ?1, updated_at = ?1 WHERE id = ?2");
  if (!activate) return fail(activate.error());
  if (auto bound = activate->bind_all(now, profile_id); !bound) return bound;
  if (auto ran = activate->run(); !ran) return ran;
  // An UPDATE that matches no row still succeeds in SQLite, so the change count is what reveals an
  // unknown id. Without this test catalog_state could be pointed at a profile that does not exist.
  if (catalog.changes() != 1) return fail(kProfileNotFound, "The selected profile does not exist.");
  auto select =
      catalog.prepare("UPDATE catalog_state SET current_profile_id = ?1, updated_at = ?2 WHERE singleton = 1");
  if (!select) return fail(select.error());
  if (auto bound = select->bind_all(profile_id, now); !bound) return bound;
  if (auto ran = select->run(); !ran) return ran;
  return transaction->commit();
}

VoidResult checkpoint(const std::filesystem::path &database) {
  auto connection = migrations::open_configured(database);
  if (!connection) return fail(connection.error());
  return connection->execute("PRAGMA wal_checkpoint(FULL);");
}

}  // namespace

StorageManager::StorageManager(std::filesystem::path root) : root_(std::move(root)) {}

// A logout counts as pending when the key has a row whose value is not JSON null. The value itself
// is not judged: no row or null gives false, while an object, a string or even a stored false
// gives true.
Result<bool> StorageManager::logout_pending() {
  auto value = load_app_setting(kPendingLogoutKey);
  if (!value) return fail(value.error());
  return value->has_value() && !(*value)->is_null();
}

// The initialize call here is normally answered from the cached state, because logout_pending has
// already run it through load_app_setting.
Result<ProfilePaths> StorageManager::current_paths() {
  auto pending = logout_pending();
  if (!pending) return fail(pending.error());
  if (*pending) return fail(auth_cleanup_required_error());
  auto state = initialize();
  if (!state) return fail(state.error());
  return profile_paths(state->current_profile.id);
}

Result<std::vector<models::ProfileSummary>> StorageManager::list_profiles() {
  auto state = initialize();
  if (!state) return fail(state.error());
  auto catalog = open_catalog_for_reading(root_ / kCatalogFileName, *state);
  if (!catalog) return fail(catalog.error());
  // create_account_profile selects the same seven columns in the same order before it calls
  // profile_from_row, so a change to this list belongs in both queries.
  auto statement = catalog->prepare(
      "SELECT id, kind, account_id, display_name, created_at, updated_at, last_activated_at FROM profiles "
      "ORDER BY last_activated_at DESC, created_at ASC");
  if (!statement) return fail(statement.error());
  std::vector<models::ProfileSummary> profiles;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto profile = profile_from_row(*statement);
    if (!profile) return fail(profile.error());
    profiles.push_back(std::move(*profile));
  }
  return profiles;
}

Result<models::ProfileSummary> StorageManager::current_profile() {
  auto state = initialize();
  if (!state) return fail(state.error());
  return state->current_profile;
}

Result<std::string> StorageManager::device_id() {
  auto state = initialize();
  if (!state) return fail(state.error());
  auto catalog = open_catalog_for_reading(root_ / kCatalogFileName, *state);
  if (!catalog) return fail(catalog.error());
  auto statement = catalog->prepare("SELECT device_id FROM catalog_state WHERE singleton = 1");
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(NativeError::from_database("Query returned no rows"));
  return statement->column_text(0);
}

Result<std::optional<nlohmann::json>> StorageManager::load_app_setting(std::string_view key) {
  auto state = initialize();
  if (!state) return fail(state.error());
  auto catalog = open_catalog_for_reading(root_ / kCatalogFileName, *state);
  if (!catalog) return fail(catalog.error());
  auto statement = catalog->prepare("SELECT value_json FROM app_settings WHERE key = ?1");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, key); !bound) return fail(bound.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  // No row gives an empty optional, while the stored text null is parsed below into an optional
  // that holds a JSON null. logout_pending treats both as not pending.
  if (!*row) return std::optional<nlohmann::json>();
  try {
    return std::optional<nlohmann::json>(nlohmann::json::parse(statement->column_text(0)));
  } catch (const nlohmann::json::exception &error) {
    return fail(NativeError::from_database(error.what()));
  }
}

VoidResult StorageManager::save_app_setting(std::string_view key, const nlohmann::json &value) {
  auto state = initialize();
  if (!state) return fail(state.error());
  if (state->storage_mode == StorageMode::ReadOnly) return fail(read_only_safe_mode_error());
  auto catalog = migrations::open_configured(root_ / kCatalogFileName);
  if (!catalog) return fail(catalog.error());
  std::string text;
  try {
    // dump throws when a string in the value is not valid UTF-8. The text is built before the
    // statement runs, so such a value leaves the stored setting as it was.
    text = value.dump();
  } catch (const nlohmann::json::exception &error) {
    return fail(NativeError::from_database(error.what()));
  }
  auto now = now_ms();
  if (!now) return fail(now.error());
  auto statement = catalog->prepare(
      "INSERT INTO app_settings (key, value_json, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind_all(key, text, *now); !bound) return bound;
  return statement->run();
}

// Unlike require_writable this ignores a pending logout, so that the logout clean-up itself can
// write: clear_logout_profiles and switch_to build on it.
Result<BootstrapState> StorageManager::require_storage_writable() {
  auto state = initialize();
  if (!state) return fail(state.error());
  if (state->storage_mode == StorageMode::ReadOnly) return fail(read_only_safe_mode_error());
  return state;
}

Result<BootstrapState> StorageManager::require_writable() {
  auto pending = logout_pending();
  if (!pending) return fail(pending.error());
  if (*pending) return fail(auth_cleanup_required_error());
  return require_storage_writable();
}

Result<BootstrapState> StorageManager::switch_profile(std::string_view profile_id) {
  if (auto writable = require_writable(); !writable) return fail(writable.error());
  return switch_to(profile_id);
}

Result<BootstrapState> StorageManager::switch_profile_after_logout(std::string_view profile_id) {
  return switch_to(profile_id);
}

// Shared by both public switches. It checks the id, prepares the directories and the library,
// activates the profile in the catalog and runs recovery; state_ is replaced last, once each of
// these steps has succeeded.
Result<BootstrapState> StorageManager::switch_to(std::string_view profile_id) {
  if (auto writable = require_storage_writable(); !writable) return fail(writable.error());
  if (!support::is_uuid(profile_id)) return fail(invalid_profile_id_error());

  auto catalog = migrations::open_configured(root_ / kCatalogFileName);
  if (!catalog) return fail(catalog.error());
  auto profile = read_profile(*catalog, profile_id);
  if (!profile) return fail(profile.error());
  auto paths = profile_paths(profile_id);
  if (!paths) return fail(paths.error());
  if (auto created = paths->create_all(); !created) return fail(created.error());
  // An empty library beside book directories is damage, not a new library: taken for one, its
  // books would all be moved to the trash as orphans.
  const bool damaged = library_damaged_before_schema(*paths);
  // A damaged library is not migrated, so this step puts no schema into the file whose emptiness
  // is the evidence. Otherwise a true result means that the library's schema is newer than this
  // program supports.
  auto library_read_only = damaged ? Result<bool>(false) : migrations::migrate_database(paths->library, true);
  if (!library_read_only) return fail(library_read_only.error());
  auto now = now_ms();
  if (!now) return fail(now.error());
  if (auto activated = activate_profile(*catalog, profile_id, *now); !activated) return fail(activated.error());
  // The profile was read before activate_profile wrote the new times, so the copy is brought in
  // line with the row; otherwise the cached state would carry the previous activation time.
  profile->updated_at = *now;
  profile->last_activated_at = *now;

  BootstrapState state{*profile, StorageMode::ReadWrite, std::nullopt, {}};
  if (damaged) {
    state = integrity_failed_state(*profile, false);
  } else if (*library_read_only) {
    // Once cached, this mode makes require_storage_writable refuse later writes, and another
    // switch_to along with them.
    state.storage_mode = StorageMode::ReadOnly;
    state.recovery_issue =
        models::RecoveryIssue{kUnsupportedSchemaVersion, "This profile was created by a newer Quorvel version."};
  } else {
    {
      // Recovery runs only for a library that is neither damaged nor newer. The inner braces close
      // this connection before the orphaned book directories are dealt with.
      auto library = migrations::open_configured(paths->library);
      if (!library) return fail(library.error());
      if (auto recovered = recover_interrupted_work(paths->tmp, *library, {}); !recovered) {
        return fail(recovered.error());
      }
    }
    if (auto moved = recover_orphan_book_directories(*paths); !moved) return fail(moved.error());
  }

  // The lock is taken only now: the writability check above goes through initialize, which needs
  // the same non-recursive mutex, so holding it for the whole switch would deadlock.
  auto lock = lock_state();
  if (!lock) return fail(lock.error());
  state_ = state;
  return state;
}

Result<models::ProfileSummary> StorageManager::create_account_profile(std::string_view account_id,
                                                                      std::optional<std::string_view> display_name) {
  if (auto writable = require_writable(); !writable) return fail(writable.error());
  // Trimming comes before the limits and the lookup, so " u1 " and "u1" lead to the same profile,
  // and outer spaces do not count towards the 256 bytes.
  const std::string_view trimmed_account = trim_unicode(account_id);
  if (trimmed_account.empty() || trimmed_account.size() > kMaxAccountIdBytes) {
    return fail(kProfileInvalid, "The account identifier is invalid.");
  }
  std::optional<std::string> name;
  if (display_name) {
    const std::string_view trimmed_name = trim_unicode(*display_name);
    if (trimmed_name.size() > kMaxDisplayNameBytes)
      return fail(kProfileInvalid, "The profile display name is too long.");
    if (!trimmed_name.empty()) name = std::string(trimmed_name);
  }

  auto catalog = migrations::open_configured(root_ / kCatalogFileName);
  if (!catalog) return fail(catalog.error());
  auto existing = catalog->prepare(
      "SELECT id, kind, account_id, display_name, created_at, updated_at, last_activated_at FROM profiles "
      "WHERE account_id = ?1");
  if (!existing) return fail(existing.error());
  if (auto bound = existing->bind(1, trimmed_account); !bound) return fail(bound.error());
  auto row = existing->step();
  if (!row) return fail(row.error());
  // A known account returns here with its stored row: the display name passed in is ignored, and
  // no directory is touched.
  if (*row) return profile_from_row(*existing);

  auto now = now_ms();
  if (!now) return fail(now.error());
  const std::string profile_id = support::new_uuid_text();
  // ?4 fills three columns, so a new profile starts with equal creation, update and activation
  // times, although it is not made current.
  auto insert = catalog->prepare(
      "INSERT INTO profiles (id, kind, account_id, display_name, created_at, updated_at, last_activated_at) "
      "VALUES (?1, 'account', ?2, ?3, ?4, ?4, ?4)");
  if (!insert) return fail(insert.error());
  if (auto bound = insert->bind_all(profile_id, trimmed_account, name, *now); !bound) return fail(bound.error());
  if (auto ran = insert->run(); !ran) return fail(ran.error());

  // The row is already stored at this point. switch_to runs create_all and the migration too, so a
  // profile whose directories could not be made here gets another attempt when it is selected.
  auto paths = profile_paths(profile_id);
  if (!paths) return fail(paths.error());
  if (auto created = paths->create_all(); !created) return fail(created.error());
  if (auto migrated = migrations::migrate_database(paths->library, true); !migrated) return fail(migrated.error());
  return read_profile(*catalog, profile_id);
}

VoidResult StorageManager::checkpoint_for_restart() {
  auto state = initialize();
  if (!state) return fail(state.error());
  if (state->storage_mode == StorageMode::ReadOnly) return {};
  if (auto done = checkpoint(root_ / kCatalogFileName); !done) return done;
  auto paths = current_paths();
  if (!paths) return fail(paths.error());
  return checkpoint(paths->library);
}

// Both databases are checkpointed before the marker changes, so a failed checkpoint returns early
// and leaves the marker as it was. In safe mode nothing is written and the call succeeds.
VoidResult StorageManager::mark_clean_shutdown() {
  auto state = initialize();
  if (!state) return fail(state.error());
  if (state->storage_mode == StorageMode::ReadOnly) return {};
  if (auto done = checkpoint_for_restart(); !done) return done;
  auto catalog = migrations::open_configured(root_ / kCatalogFileName);
  if (!catalog) return fail(catalog.error());
  if (auto marked = mark_session_running(*catalog, false); !marked) return marked;
  // The marker was written after the first checkpoint and may still sit in the write-ahead log, so
  // the catalog is checkpointed once more.
  return catalog->execute("PRAGMA wal_checkpoint(FULL);");
}

VoidResult StorageManager::mark_session_active() {
  auto state = initialize();
  if (!state) return fail(state.error());
  if (state->storage_mode == StorageMode::ReadOnly) return {};
  auto catalog = migrations::open_configured(root_ / kCatalogFileName);
  if (!catalog) return fail(catalog.error());
  return mark_session_running(*catalog, true);
}

// Files go first and database rows second: if a directory cannot be cleared, the call returns
// before any session or setting is deleted. It can be repeated, because removing a missing
// directory and deleting absent rows both succeed. An empty list still deletes the guest settings;
// the pending-logout mark is not touched.
VoidResult StorageManager::clear_logout_profiles(const std::vector<std::string> &profile_ids) {
  if (auto writable = require_storage_writable(); !writable) return fail(writable.error());
  for (const auto &profile_id : profile_ids) {
    auto paths = profile_paths(profile_id);
    if (!paths) return fail(paths.error());
    // The removal must not reach through a linked "profiles" directory (a link in place of the
    // profile's own directory is removed as the link it is).
    if (!paths->reached_without_links(paths->root.parent_path())) {
      return fail(NativeError::from_io_text("The profiles directory is a symbolic link: " +
                                            paths->root.parent_path().string()));
    }
    std::error_code error;
    std::filesystem::remove_all(paths->root, error);
    if (error) return fail(NativeError::from_io(error));
    // The profile's row stays in the catalog, so its directories and an empty library are rebuilt
    // at once, and the id keeps referring to a usable profile.
    if (auto created = paths->create_all(); !created) return created;
    if (auto migrated = migrations::migrate_database(paths->library, true); !migrated) return fail(migrated.error());
  }

  auto catalog = migrations::open_configured(root_ / kCatalogFileName);
  if (!catalog) return fail(catalog.error());
  // The session rows and both guest settings go in one transaction, so a failure part way cannot
  // remove the sessions of only some profiles.
  auto transaction = support::sqlite::Transaction::begin(*catalog);
  if (!transaction) return fail(transaction.error());
  auto session = catalog->prepare("DELETE FROM account_sessions WHERE profile_id = ?1");
  if (!session) return fail(session.error());
  for (const auto &profile_id : profile_ids) {
    if (auto bound = session->bind(1, profile_id); !bound) return bound;
    if (auto ran = session->run(); !ran) return ran;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
    // second id would fail without this.
    if (auto reset = session->reset(); !reset) return reset;
  }
  auto settings = catalog->prepare("DELETE FROM app_settings WHERE key IN (?1, ?2)");
  if (!settings) return fail(settings.error());
  if (auto bound = settings->bind_all(kGuestAccessExpiresAtKey, kGuestRefreshExpiresAtKey); !bound) return bound;
  if (auto ran = settings->run(); !ran) return ran;
  return transaction->commit();
}

}  // namespace storage
