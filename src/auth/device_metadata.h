// DeviceMetadata: the eight device headers every account-service request carries and that the
// page's request context hands on. Collected afresh before each transport call.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace auth {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Where `collect` reads the machine's state; tests hold each source still.
struct DeviceSources {
  std::function<std::optional<std::string>(const char *name)> environment;  // getenv
  std::function<std::optional<std::string>()> system_time_zone;             // IANA name
  std::function<std::string()> os_version;

  // The real process environment, /etc/localtime and `os_version()`.
  static DeviceSources system();
};

struct DeviceMetadata {
  std::string device_id;          // x-device-id
  std::string user_agent;         // x-user-agent: "PC/<version>"
  std::string os;                 // x-os: "linux/<os version>/x86_64"
  std::string version;            // x-v
  std::string time_zone;          // x-time-zone
  std::string lang;               // x-lang
  std::string client_region;      // x-client-region
  std::string client_sys_region;  // x-client-sys-region

  // Cannot fail: every unreadable source falls back to its default ("UTC", "en-US", "US",
  // "unknown"). Values are taken unchanged; whether they can be sent is checked when a request
  // is built. Safe from several threads.
  static DeviceMetadata collect(std::string device_id, std::string region_code,
                                const DeviceSources &sources = DeviceSources::system());

  // The eight headers in declaration order.
  HeaderList headers() const;
  // Appends the eight headers to `request_headers` in declaration order.
  void apply(HeaderList &request_headers) const;
  // The same eight entries ordered by header name.
  std::map<std::string, std::string> webview_headers() const;
};

// The system's version: VERSION_ID of os-release (e.g. "12"), trimmed; "unknown" when it cannot
// be read or is blank. Read anew at every call.
std::string os_version();
// The same from given os-release files, tried in order (tests).
std::string os_version_from(const std::vector<std::filesystem::path> &os_release_files);

// The IANA time-zone name that /etc/localtime points at, when it can be read.
std::optional<std::string> system_time_zone_name(const std::filesystem::path &localtime = "/etc/localtime");

}  // namespace auth
