// Records and error codes of the update manager that cross the command bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error/native_error.h"

namespace updates {

namespace codes {
inline constexpr const char *kBusy = "UPDATE_BUSY";
inline constexpr const char *kStateUnavailable = "UPDATE_STATE_UNAVAILABLE";
inline constexpr const char *kNotAvailable = "UPDATE_NOT_AVAILABLE";
inline constexpr const char *kNotReady = "UPDATE_NOT_READY";
inline constexpr const char *kCheckFailed = "UPDATE_CHECK_FAILED";
inline constexpr const char *kManifestInvalid = "UPDATE_MANIFEST_INVALID";
inline constexpr const char *kDownloadFailed = "UPDATE_DOWNLOAD_FAILED";
inline constexpr const char *kInstallFailed = "UPDATE_INSTALL_FAILED";
inline constexpr const char *kUpdateRequired = "UPDATE_REQUIRED";
}  // namespace codes

namespace messages {
inline constexpr const char *kBusy = "Another update operation is running.";
inline constexpr const char *kStateUnavailable = "Update state is unavailable.";
inline constexpr const char *kNotAvailable = "No update is available.";
inline constexpr const char *kNotReady = "Download and confirm the update before installing it.";
inline constexpr const char *kUpdateRequired = "Update Quorvel to continue using online features.";
}  // namespace messages

// The event that carries a `DownloadProgress`.
inline constexpr const char *kDownloadProgressEvent = "quorvel://update-download-progress";

// The error the sign-in commands answer while the mandatory-update flag is set.
NativeError update_required();

struct UpdateInfo {
  std::string current_version;
  std::string version;
  std::string published_at;
  std::string notes;
  bool mandatory = false;
  bool mandatory_blocked = false;
  std::string target;
  std::string arch;
  std::string channel;

  // {currentVersion, version, publishedAt, notes, mandatory, mandatoryBlocked, target, arch, channel}
  nlohmann::ordered_json to_json() const;
  bool operator==(const UpdateInfo &) const = default;
};

enum class PackageState { missing, ready };

struct UpdateCheckResult {
  std::optional<UpdateInfo> update;
  PackageState package_state = PackageState::missing;
  std::optional<NativeError> warning;

  // {update, packageState ("missing"/"ready"), warning}
  nlohmann::ordered_json to_json() const;
};

struct DownloadProgress {
  std::string version;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;

  // {version, downloadedBytes, totalBytes (or null)}
  nlohmann::ordered_json to_json() const;
  bool operator==(const DownloadProgress &) const = default;
};

}  // namespace updates
