// The bootstrap: makes the data directory usable and decides between read-write and read-only
// safe mode. It runs under the state mutex from start to end, so concurrent first callers share
// one bootstrap.
#include <system_error>

#include "migrations/migrations.h"
#include "storage/internal.h"

namespace storage {
namespace {

using models::BootstrapState;
using models::RecoveryIssue;
using models::StorageMode;

const RecoveryIssue kNewerCatalogIssue{kUnsupportedSchemaVersion,
                                       "Local profile catalog was created by a newer Quorvel version."};
const RecoveryIssue kNewerLibraryIssue{kUnsupportedSchemaVersion,
                                       "This profile was created by a newer Quorvel version."};
const RecoveryIssue kIntegrityIssue{kDatabaseIntegrityFailed,
                                    "The local library did not pass an integrity check and was opened read-only."};

BootstrapState read_only_state(models::ProfileSummary profile, RecoveryIssue issue) {
  return BootstrapState{std::move(profile), StorageMode::ReadOnly, std::move(issue), {}};
}

// After a database failure of the library's own statements: whether the file is damaged, seen
// through a fresh connection. A check that cannot run at all counts as damage too.
bool library_damaged(const std::filesystem::path &library) {
  auto connection = migrations::open_read_only(library);
  if (!connection) return true;
  auto ok = quick_check_ok(*connection);
  return !ok || !*ok;
}

// Steps 10 to 12 on a writable library: the integrity check after an unclean end (the cheap
// checks of schema and root pages after a clean one), then recovery.
Result<BootstrapState> open_and_recover(const ProfilePaths &paths, models::ProfileSummary profile,
                                        bool previous_exit_unclean) {
  models::RecoverySummary summary;
  summary.previous_exit_unclean = previous_exit_unclean;
  {
    auto library = migrations::open_configured(paths.library);
    if (!library) return fail(library.error());
    auto ok = previous_exit_unclean ? quick_check_ok(*library) : schema_and_roots_readable(*library, true);
    if (!ok) return fail(ok.error());
    if (!*ok) return integrity_failed_state(std::move(profile), previous_exit_unclean);
    auto recovered = recover_interrupted_work(paths.tmp, *library, summary);
    if (!recovered) return fail(recovered.error());
    summary = *recovered;
  }
  if (auto moved = recover_orphan_book_directories(paths); !moved) return fail(moved.error());
  return BootstrapState{std::move(profile), StorageMode::ReadWrite, std::nullopt, summary};
}

// Steps 4 to 6: the catalog brought to its schema and read, after its cheap checks. Damage
// found by those checks is reported as DATABASE_INTEGRITY_FAILED.
struct CatalogStart {
  bool read_only = false;
  bool session_was_running = false;
  models::ProfileSummary profile;
};

NativeError catalog_damage() {
  return NativeError::make(kDatabaseIntegrityFailed, "The local profile catalog is damaged.");
}

Result<CatalogStart> open_catalog(const std::filesystem::path &root) {
  const auto catalog_path = root / kCatalogFileName;
  if (catalog_damaged_before_schema(root)) return fail(catalog_damage());
  auto read_only = migrations::migrate_database(catalog_path, false);
  if (!read_only) return fail(read_only.error());
  CatalogStart start;
  start.read_only = *read_only;
  auto catalog = start.read_only ? migrations::open_read_only(catalog_path) : migrations::open_configured(catalog_path);
  if (!catalog) return fail(catalog.error());
  if (!start.read_only) {
    auto sound = schema_and_roots_readable(*catalog, false);
    if (!sound) return fail(sound.error());
    if (!*sound) return fail(catalog_damage());
    if (auto created = ensure_initial_profile(*catalog); !created) return fail(created.error());
    auto running = load_session_running(*catalog);
    if (!running) return fail(running.error());
    start.session_was_running = *running;
  }
  auto current = read_current_profile(*catalog);
  if (!current) return fail(current.error());
  start.profile = std::move(*current);
  return start;
}

// A catalog that fails its checks or its first statements because the file is damaged.
bool damaged_catalog(const NativeError &error, const std::filesystem::path &root) {
  const std::string_view code = error.code;
  return code == kDatabaseIntegrityFailed ||
         (code == error_codes::kStorageInitFailed && database_damaged(root / kCatalogFileName));
}

// The temporary files that a killed process can leave in the data directory: beside the window
// size, in each update channel's directory and in the credential vault's.
void remove_stale_temporaries(const std::filesystem::path &root) {
  remove_stale_temporary_files(root);
  remove_stale_temporary_files(root / "credentials");
  std::error_code error;
  const auto updates = root / "updates";
  if (std::filesystem::is_directory(std::filesystem::symlink_status(updates, error))) {
    for (std::filesystem::directory_iterator entries(updates, error), end; !error && entries != end;
         entries.increment(error)) {
      remove_stale_temporary_files(entries->path());
    }
  }
}

}  // namespace

BootstrapState integrity_failed_state(models::ProfileSummary profile, bool previous_exit_unclean) {
  BootstrapState state = read_only_state(std::move(profile), kIntegrityIssue);
  state.recovery.previous_exit_unclean = previous_exit_unclean;
  state.recovery.warning_code = kDatabaseIntegrityFailed;
  return state;
}

Result<std::unique_lock<std::mutex>> StorageManager::lock_state() {
  std::unique_lock lock(state_mutex_);
  if (state_poisoned_) return fail(error_codes::kStorageInitFailed, "Storage state lock is unavailable.");
  return lock;
}

Result<BootstrapState> StorageManager::initialize() {
  auto lock = lock_state();
  if (!lock) return fail(lock.error());
  if (state_) return *state_;
  try {
    auto state = bootstrap_locked();
    if (state) state_ = *state;
    return state;
  } catch (...) {
    // An abnormal end leaves the data directory in an unknown state for this process.
    state_poisoned_ = true;
    return fail(error_codes::kStorageInitFailed, "Storage state lock is unavailable.");
  }
}

void StorageManager::set_bootstrap_observer_for_tests(std::function<void()> observer) {
  std::lock_guard lock(state_mutex_);
  bootstrap_observer_ = std::move(observer);
}

Result<BootstrapState> StorageManager::bootstrap_locked() {
  if (bootstrap_observer_) bootstrap_observer_();
  {
    std::error_code error;
    std::filesystem::create_directories(root_, error);
    if (error)
      return fail(
          NativeError::from_io(std::filesystem::filesystem_error("cannot create the data directory", root_, error)));
  }
  remove_stale_temporaries(root_);

  // A damaged catalog must not fail every start: it is set aside, never deleted, and a new one
  // is made from what it still holds. The start then counts as unclean (the marker went with
  // the old file), so the library is checked, and the state carries the warning.
  auto catalog = open_catalog(root_);
  bool catalog_replaced = false;
  if (!catalog && damaged_catalog(catalog.error(), root_)) {
    auto aside = set_damaged_catalog_aside(root_);
    if (!aside) return fail(aside.error());
    if (auto rebuilt = rebuild_catalog(root_, *aside); !rebuilt) return fail(rebuilt.error());
    catalog = open_catalog(root_);
    if (catalog) catalog->session_was_running = true;
    catalog_replaced = true;
  }
  if (!catalog) return fail(catalog.error());
  const bool session_was_running = catalog->session_was_running;
  models::ProfileSummary profile = std::move(catalog->profile);

  auto paths = profile_paths(profile.id);
  if (!paths) return fail(paths.error());
  if (catalog->read_only) return read_only_state(std::move(profile), kNewerCatalogIssue);

  BootstrapState state;
  if (auto created = paths->create_all(); !created) return fail(created.error());
  if (library_damaged_before_schema(*paths)) {
    // Checked before the schema step, which would take an empty file for a new library.
    state = integrity_failed_state(profile, session_was_running);
  } else if (auto library_read_only = migrations::migrate_database(paths->library, true); !library_read_only) {
    const NativeError &error = library_read_only.error();
    state = std::string_view(error.code) == error_codes::kStorageInitFailed && database_damaged(paths->library)
                ? integrity_failed_state(profile, session_was_running)
                : read_only_state(profile, RecoveryIssue{error.code, error.message});
  } else if (*library_read_only) {
    state = read_only_state(profile, kNewerLibraryIssue);
  } else {
    auto recovered = open_and_recover(*paths, profile, session_was_running);
    if (!recovered) {
      // A damaged library must not fail every start: when the failure comes from the file
      // itself, the library is opened read-only as after a failed integrity check.
      if (std::string_view(recovered.error().code) != error_codes::kStorageInitFailed ||
          !library_damaged(paths->library)) {
        return fail(recovered.error());
      }
      recovered = integrity_failed_state(profile, session_was_running);
    }
    state = std::move(*recovered);
  }
  if (catalog_replaced) {
    state.recovery.previous_exit_unclean = true;
    state.recovery.warning_code = kDatabaseIntegrityFailed;
  }

  auto marker = migrations::open_configured(root_ / kCatalogFileName);
  if (!marker) return fail(marker.error());
  if (auto marked = mark_session_running(*marker, true); !marked) return fail(marked.error());
  return state;
}

}  // namespace storage
