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

BootstrapState integrity_failed_state(models::ProfileSummary profile, bool previous_exit_unclean) {
  BootstrapState state = read_only_state(std::move(profile), kIntegrityIssue);
  state.recovery.previous_exit_unclean = previous_exit_unclean;
  state.recovery.warning_code = kDatabaseIntegrityFailed;
  return state;
}

// After a database failure of the library's own statements: whether the file is damaged, seen
// through a fresh connection. A check that cannot run at all counts as damage too.
bool library_damaged(const std::filesystem::path &library) {
  auto connection = migrations::open_read_only(library);
  if (!connection) return true;
  auto ok = quick_check_ok(*connection);
  return !ok || !*ok;
}

// Steps 10 to 12 on a writable library: the integrity check after an unclean end, then recovery.
Result<BootstrapState> open_and_recover(const ProfilePaths &paths, models::ProfileSummary profile,
                                        bool previous_exit_unclean) {
  models::RecoverySummary summary;
  summary.previous_exit_unclean = previous_exit_unclean;
  {
    auto library = migrations::open_configured(paths.library);
    if (!library) return fail(library.error());
    if (previous_exit_unclean) {
      auto ok = quick_check_ok(*library);
      if (!ok) return fail(ok.error());
      if (!*ok) return integrity_failed_state(std::move(profile), true);
    }
    auto recovered = recover_interrupted_work(paths.tmp, *library, summary);
    if (!recovered) return fail(recovered.error());
    summary = *recovered;
  }
  if (auto moved = recover_orphan_book_directories(paths); !moved) return fail(moved.error());
  return BootstrapState{std::move(profile), StorageMode::ReadWrite, std::nullopt, summary};
}

}  // namespace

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
  const auto catalog_path = root_ / kCatalogFileName;
  auto catalog_read_only = migrations::migrate_database(catalog_path, false);
  if (!catalog_read_only) return fail(catalog_read_only.error());

  bool session_was_running = false;
  models::ProfileSummary profile;
  {
    auto catalog =
        *catalog_read_only ? migrations::open_read_only(catalog_path) : migrations::open_configured(catalog_path);
    if (!catalog) return fail(catalog.error());
    if (!*catalog_read_only) {
      if (auto created = ensure_initial_profile(*catalog); !created) return fail(created.error());
      auto running = load_session_running(*catalog);
      if (!running) return fail(running.error());
      session_was_running = *running;
    }
    auto current = read_current_profile(*catalog);
    if (!current) return fail(current.error());
    profile = std::move(*current);
  }
  auto paths = profile_paths(profile.id);
  if (!paths) return fail(paths.error());
  if (*catalog_read_only) return read_only_state(std::move(profile), kNewerCatalogIssue);

  BootstrapState state;
  if (auto created = paths->create_all(); !created) return fail(created.error());
  auto library_read_only = migrations::migrate_database(paths->library, true);
  if (!library_read_only) {
    state = read_only_state(profile, RecoveryIssue{library_read_only.error().code, library_read_only.error().message});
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

  auto catalog = migrations::open_configured(catalog_path);
  if (!catalog) return fail(catalog.error());
  if (auto marked = mark_session_running(*catalog, true); !marked) return fail(marked.error());
  return state;
}

}  // namespace storage
