// The update manager: the one object through which the application looks for, downloads and
// installs its updates, and the keeper of the mandatory-update policy.
//
// It holds the update session (the release found by the last check and, once downloaded, its
// verified package), the mandatory-update flag (persisted in
// "<data>/updates/stable/mandatory.json") and a busy flag that admits one check, download or
// install at a time (others fail at once with UPDATE_BUSY).
//
// Thread safety: every member may be called from any thread. The operations block (network,
// disk); run them on a blocking pool. The session mutex is held only for short copies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error/native_error.h"
#include "storage/storage_manager.h"
#include "updates/update_check.h"
#include "updates/update_types.h"
#include "updates/updater.h"

namespace updates {

// What the manager needs of the application while it works.
struct UpdateHost {
  // Sends "quorvel://update-download-progress"; failures are the host's to ignore.
  std::function<void(const DownloadProgress &)> emit_progress;
  // Asks the window shell to restart into the installed version.
  std::function<void()> request_restart;
};

// The trace of one update operation: "update.internal" records and "[pc-update]" lines.
class UpdateOperationLog {
 public:
  static UpdateOperationLog start(std::string_view operation);
  void finish(const NativeError *error) const;
  template <class T>
  void finish(const Result<T> &result) const {
    finish(result ? nullptr : &result.error());
  }
  const std::string &trace_id() const { return trace_id_; }

 private:
  UpdateOperationLog(std::string operation, std::string trace_id);
  std::string operation_;
  std::string trace_id_;
  std::chrono::steady_clock::time_point started_;
};

struct UpdateSession {
  Release update;
  UpdateInfo info;
  std::shared_ptr<const std::string> package;  // verified bytes, or null before a download
};

NativeError no_update_session();

class UpdateManager {
 public:
  // Reads the mandatory flag from "<data_dir>/updates/stable/mandatory.json": set when the file
  // names the channel "stable" and an inner version above `build_number`. A missing or
  // invalid file means no block and is left in place.
  UpdateManager(std::filesystem::path data_dir, UpdaterSettings settings,
                std::uint32_t build_number = kRunningBuildNumber, std::string channel = "stable");
  // The application's manager: the store's root as data directory, this build's settings, and
  // the installation root of the running executable (none for a development build, whose
  // installs then fail with UPDATE_INSTALL_FAILED). Given `settings` take the place of this
  // build's (tests give their own key, trust store and installation root).
  static UpdateManager from_storage(const storage::StorageManager &storage,
                                    std::optional<UpdaterSettings> settings = std::nullopt);
  UpdateManager(const UpdateManager &) = delete;
  UpdateManager &operator=(const UpdateManager &) = delete;

  static constexpr std::uint32_t kRunningBuildNumber = 17;

  bool mandatory_blocked() const { return mandatory_blocked_.load(std::memory_order_relaxed); }

  // Records the policy of a valid upgrade answer: a forced update sets the flag at once and
  // writes the file (synced, atomically replaced); anything else deletes the file and then
  // clears the flag. Errors: FILE_OPERATION_FAILED, SERIALIZATION_FAILED.
  VoidResult confirm_policy(const std::optional<UpdateInfo> &update, std::uint32_t inner_version);

  // The locked session. UPDATE_STATE_UNAVAILABLE once a holder failed while holding it.
  class SessionLock {
   public:
    std::optional<UpdateSession> &get() { return *session_; }
    SessionLock(SessionLock &&) = default;
    ~SessionLock();

   private:
    friend class UpdateManager;
    SessionLock(std::unique_lock<std::mutex> lock, std::optional<UpdateSession> *session, std::atomic<bool> *poisoned);
    std::unique_lock<std::mutex> lock_;
    std::optional<UpdateSession> *session_;
    std::atomic<bool> *poisoned_;
    int uncaught_ = 0;
  };
  Result<SessionLock> lock_session();
  VoidResult close_session();
  // True when a session holds a verified package; false also when the lock is unusable.
  bool is_ready();

  // Asks the upgrade API at `base_url` and the manifest it names; keeps the release found.
  Result<UpdateCheckResult> check(std::string_view base_url, std::string_view language);
  // Downloads and verifies the session's package, emitting progress through `host`.
  VoidResult download(const UpdateHost &host);
  // Installs the session's package; with `restart` asks `host` to restart afterwards.
  VoidResult install(const UpdateHost &host, bool restart);

  // The request limit of the check (and the download's connect limit); tests shorten it.
  void set_request_limit(std::chrono::milliseconds limit) { request_limit_ = limit; }
  const Updater &updater() const { return updater_; }
  std::filesystem::path mandatory_path() const;

 private:
  class BusyGuard;
  Result<UpdateCheckResult> check_inner(std::string_view base_url, std::string_view language);
  VoidResult download_inner(const UpdateHost &host);
  VoidResult install_inner(const UpdateHost &host, bool restart);

  std::filesystem::path data_dir_;
  Updater updater_;
  std::uint32_t build_number_;
  std::string channel_;
  std::chrono::milliseconds request_limit_{15000};

  std::mutex session_mutex_;
  std::optional<UpdateSession> session_;
  std::atomic<bool> session_poisoned_{false};
  std::atomic<bool> mandatory_blocked_{false};
  std::atomic<bool> busy_{false};
};

}  // namespace updates
