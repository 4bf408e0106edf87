// The pieces of an update check that need no network: the upgrade API's address and answer,
// the manifest's address, semantic versions and the validation of a found release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/native_error.h"
#include "updates/update_types.h"
#include "updates/updater.h"

namespace updates {

// The upgrade API's answer when an update is offered.
struct PcUpgrade {
  std::string url;
  std::uint8_t force_update = 0;
  std::uint32_t inner_version = 0;
  std::string content;
};

struct NoUpdate {};
using UpgradeFinding = std::variant<NoUpdate, PcUpgrade>;

// True for the supported (target, arch) combinations.
bool supported_platform(std::string_view target, std::string_view arch);

// `base` with the path "/api/configs/pc-upgrades" and the query
// "target=…&arch=…&innerVersion=…" (path, query and fragment of the base replaced).
Result<std::string> upgrade_endpoint(std::string_view base, std::string_view target, std::string_view arch,
                                     std::uint32_t inner_version);

// Interprets the upgrade API's body (already parsed as JSON).
Result<UpgradeFinding> parse_upgrade(const nlohmann::json &response);

// The directory URL with "update-<target>-<arch>.json" appended to its path.
Result<std::string> updater_manifest_endpoint(std::string_view directory, std::string_view target,
                                              std::string_view arch);

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::string build;             // build metadata, without "+"
  static std::optional<SemVer> parse(std::string_view text);
  // Precedence: negative, zero or positive; build metadata is ignored.
  friend int compare(const SemVer &a, const SemVer &b);
};

// Checks a found release against the upgrade API's answer and describes it for the page.
Result<UpdateInfo> validate_update(const Release &release, const PcUpgrade &upgrade, std::string_view target,
                                   std::string_view arch, std::string_view channel);

}  // namespace updates
