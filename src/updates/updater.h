// The updater: fetches a signed update manifest, downloads a release's package and verifies
// its minisign signature before handing any byte back, and installs a verified package.
//
// The manifest is a JSON object:
//   {"version": "1.2.0", "pub_date": "…", "notes": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…/package.zip", "signature": "<Base64 of the
//    minisign signature file>"}}}
// An answer with status 204 means that no release is offered.
//
// Blocking: every call runs its network or file work on the calling thread. Safe from several
// threads (the update manager admits one operation at a time anyway).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/native_error.h"
#include "updates/package_install.h"

namespace updates {

struct UpdaterSettings {
  std::string public_key;       // Base64 of the minisign public key file
  std::string current_version;  // the running version
  std::string target;           // "linux"
  std::string arch;             // "x86_64"
  InstallLayout install;        // where packages are installed
  std::string ca_file;          // trust store override for tests; empty: the system's
  // The download is limited per stage, never as a whole: a large package on a slow line must
  // not fail just because it takes longer than a request.
  std::chrono::seconds download_stall_limit{30};
  std::uint64_t max_package_bytes = 1ull << 30;
  std::uint64_t max_manifest_bytes = 1ull << 20;
};

// A release found in a manifest: what a later download and install need.
struct Release {
  std::string current_version;
  std::string version;
  std::string package_url;
  std::string signature;
  nlohmann::json manifest;
  std::chrono::milliseconds request_limit{15000};  // a check's total limit; a download's connect limit
  bool no_proxy = false;
};

// Called for each received chunk with its length and the announced total length.
using ChunkFunction = std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

  // Fetches the manifest at `manifest_url` within `request_limit`. Returns no release for a 204
  // answer. Errors (code UPDATE_CHECK_FAILED, retryable) carry a readable text.
  Result<std::optional<Release>> check(const std::string &manifest_url, std::chrono::milliseconds request_limit,
                                       bool no_proxy) const;

  // Downloads the package and verifies it. A "Content-Length" over the package limit is
  // refused before the body is read. Errors: UPDATE_DOWNLOAD_FAILED, retryable.
  Result<std::string> download(const Release &release, const ChunkFunction &on_chunk) const;

  // Verifies `package` against `signature` with the configured key (UPDATE_DOWNLOAD_FAILED).
  VoidResult verify(std::string_view signature, std::span<const std::uint8_t> package) const;

  // Installs a verified package as the new current tree (UPDATE_INSTALL_FAILED, retryable).
  VoidResult install(const Release &release, std::span<const std::uint8_t> package) const;

  const UpdaterSettings &settings() const { return settings_; }

 private:
  UpdaterSettings settings_;
};

// The settings of this build (the configured key, version, target and architecture) with
// `install_root` as the installation root; the shell knows where the program is installed.
UpdaterSettings default_updater_settings(const std::filesystem::path &install_root);

}  // namespace updates
