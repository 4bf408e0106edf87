// StorageManager: the local store of the whole process (one value, shared). It owns the
// application data directory: the catalog, one directory and library per profile, the
// application settings, the session marker and read-only safe mode.
//
// Every operation first runs the bootstrap (`initialize`) unless its state is cached, opens its
// own database connections and closes them before it returns. All operations are safe to call
// from several threads at once; the state mutex is a leaf lock held for the whole bootstrap and
// otherwise only to copy or replace the cached state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/native_error.h"
#include "models/records.h"

namespace storage {

// The paths of one profile under <data dir>/profiles/<id>.
struct ProfilePaths {
  std::filesystem::path root;
  std::filesystem::path library;  // root / "library.sqlite3"
  std::filesystem::path books;
  std::filesystem::path covers;
  std::filesystem::path tmp;
  std::filesystem::path trash;
  std::filesystem::path backups;

  // Creates root, books, covers, tmp, trash, backups (with parents; existing ones are fine).
  // Stops at the first failure with FILE_OPERATION_FAILED.
  VoidResult create_all() const;

  // Whether `directory` (root or a path below it) is reached from the data directory without
  // passing a symbolic link: neither "profiles", the profile's directory, nor any directory
  // down to `directory` itself is a link. A missing directory is no link. Files are moved or
  // removed inside the profile only where this holds, so that nothing leaves (or enters) the
  // data directory through a link.
  bool reached_without_links(const std::filesystem::path &directory) const;
};

// Wall-clock ms since the Unix epoch (the clock of support::system_now). Fails with
// STORAGE_INIT_FAILED for a clock before the epoch or out of range.
Result<std::int64_t> now_ms();

// Application settings keys that the store itself reads.
inline constexpr std::string_view kSessionRunningKey = "runtime.sessionRunning";
inline constexpr std::string_view kPendingLogoutKey = "auth.pendingLogout";
inline constexpr std::string_view kGuestAccessExpiresAtKey = "auth.guestAccessExpiresAt";
inline constexpr std::string_view kGuestRefreshExpiresAtKey = "auth.guestRefreshExpiresAt";

class StorageManager {
 public:
  // Built un-opened; nothing touches the disk until the first operation.
  explicit StorageManager(std::filesystem::path root);

  const std::filesystem::path &root() const { return root_; }

  // The bootstrap: runs once (again after a failure), then returns the cached state.
  Result<models::BootstrapState> initialize();

  // The current profile's paths. AUTH_CLEANUP_REQUIRED while a logout is pending.
  Result<ProfilePaths> current_paths();
  // Paths of a profile id that must parse as a UUID (else PROFILE_ISOLATION_VIOLATION).
  // Nothing is examined on disk.
  Result<ProfilePaths> profile_paths(std::string_view profile_id) const;

  // Profiles by last activation (newest first), then creation (oldest first).
  Result<std::vector<models::ProfileSummary>> list_profiles();
  Result<models::ProfileSummary> current_profile();
  // The installation's device id, made once by the first bootstrap.
  Result<std::string> device_id();

  // Refuses during a pending logout (AUTH_CLEANUP_REQUIRED) and in read-only safe mode.
  Result<models::BootstrapState> switch_profile(std::string_view profile_id);
  // The same switch without the pending-logout check (for sign-in and logout).
  Result<models::BootstrapState> switch_profile_after_logout(std::string_view profile_id);
  // Creates the profile of an account (id trimmed, 1..256 bytes; display name at most 256 bytes)
  // or returns the existing one unchanged. Does not switch to it.
  Result<models::ProfileSummary> create_account_profile(std::string_view account_id,
                                                        std::optional<std::string_view> display_name);

  // nullopt for a key never written; a stored null comes back as a JSON null.
  Result<std::optional<nlohmann::json>> load_app_setting(std::string_view key);
  // Writes the value (JSON null clears a key). READ_ONLY_SAFE_MODE in safe mode.
  VoidResult save_app_setting(std::string_view key, const nlohmann::json &value);

  // READ_ONLY_SAFE_MODE in safe mode, else the state.
  Result<models::BootstrapState> require_storage_writable();
  // AUTH_CLEANUP_REQUIRED during a pending logout (checked first), then as above.
  Result<models::BootstrapState> require_writable();

  // Checkpoints catalog and current library (nothing in safe mode).
  VoidResult checkpoint_for_restart();
  // Checkpoints, then sets the session marker to false (nothing in safe mode).
  VoidResult mark_clean_shutdown();
  // Sets the session marker to true again (nothing in safe mode).
  VoidResult mark_session_active();

  // Wipes the listed profiles' directories to a fresh empty library and deletes their account
  // sessions and the guest expiry settings. Ids must parse as UUIDs.
  VoidResult clear_logout_profiles(const std::vector<std::string> &profile_ids);

  // Tests: called each time the bootstrap really runs (under the state mutex).
  void set_bootstrap_observer_for_tests(std::function<void()> observer);

 private:
  Result<models::BootstrapState> bootstrap_locked();
  Result<models::BootstrapState> switch_to(std::string_view profile_id);
  Result<bool> logout_pending();
  // Locks the state mutex; fails when an earlier holder ended abnormally while holding it.
  Result<std::unique_lock<std::mutex>> lock_state();

  std::filesystem::path root_;
  std::mutex state_mutex_;
  std::optional<models::BootstrapState> state_;
  bool state_poisoned_ = false;  // guarded by state_mutex_
  std::function<void()> bootstrap_observer_;
};

}  // namespace storage
