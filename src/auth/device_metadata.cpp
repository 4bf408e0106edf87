/*
 * Gathers the facts about the machine that go out as device headers. collect asks the given
 * DeviceSources for time zone, language and system version, puts a default in place of what is
 * missing, and fills a plain value object. That object can then be rendered as an ordered list,
 * appended to a request or turned into a map. Nothing is cached, so a changed setting shows up at
 * the next collect.
 */
#include "auth/device_metadata.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "support/build_identity.h"
#include "support/utf8.h"

namespace auth {
namespace {

bool is_blank(std::string_view text) { return support::trim_ascii(text).empty(); }

// The system's own zone wins over TZ, and "UTC" is the last resort. The system_time_zone source
// may be empty, but environment is called unchecked and must be set.
std::string time_zone_of(const DeviceSources &sources) {
  if (auto name = sources.system_time_zone ? sources.system_time_zone() : std::nullopt; name && !is_blank(*name)) {
    return *name;
  }
  if (auto tz = sources.environment("TZ"); tz && support::is_valid_utf8(*tz) && !is_blank(*tz)) return *tz;
  return "UTC";
}

std::string lang_of(const DeviceSources &sources) {
  auto lang = sources.environment("LANG");
  if (!lang || !support::is_valid_utf8(*lang)) return "en-US";
  // Cuts the encoding suffix: "de_DE.UTF-8" becomes "de_DE" here and "de-DE" after the loop.
  // Without a dot, find returns npos and the whole text stays.
  std::string tag = lang->substr(0, lang->find('.'));
  if (is_blank(tag)) return "en-US";
  for (char &c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

// Works on the tag after underscores have become dashes: "de-DE" gives "DE", while a tag with no
// dash, such as "C", gives "US".
std::string sys_region_of(std::string_view lang) {
  auto dash = lang.find('-');
  if (dash == std::string_view::npos) return "US";
  std::string_view piece = lang.substr(dash + 1);
  piece = piece.substr(0, piece.find('-'));
  std::string region(piece);
  for (char &c : region) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return region;
}

std::optional<std::string> read_first_line(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

}  // namespace

DeviceSources DeviceSources::system() {
  return DeviceSources{
      .environment = [](const char *name) -> std::optional<std::string> {
        const char *value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
      },
      .system_time_zone = []() -> std::optional<std::string> {
        // The symlink is tried first; the text file serves systems where /etc/localtime is a plain
        // copy and so names no zone.
        if (auto name = system_time_zone_name()) return name;
        auto line = read_first_line("/etc/timezone");
        if (!line) return std::nullopt;
        return std::string(support::trim_ascii(*line));
      },
      .os_version = [] { return auth::os_version(); },
  };
}

DeviceMetadata DeviceMetadata::collect(std::string device_id, std::string region_code, const DeviceSources &sources) {
  DeviceMetadata metadata;
  metadata.device_id = std::move(device_id);
  metadata.version = std::string(build_identity::kVersion);
  metadata.user_agent = "PC/" + metadata.version;
  metadata.os =
      std::string(build_identity::kOs) + "/" + sources.os_version() + "/" + std::string(build_identity::kArch);
  // The language must be set before the region below, which is derived from it.
  metadata.time_zone = time_zone_of(sources);
  metadata.lang = lang_of(sources);
  metadata.client_region = std::move(region_code);
  metadata.client_sys_region = sys_region_of(metadata.lang);
  return metadata;
}

HeaderList DeviceMetadata::headers() const {
  return {
      {"x-device-id", device_id},
      {"x-user-agent", user_agent},
      {"x-os", os},
      {"x-v", version},
      {"x-time-zone", time_zone},
      {"x-lang", lang},
      {"x-client-region", client_region},
      {"x-client-sys-region", client_sys_region},
  };
}

void DeviceMetadata::apply(HeaderList &request_headers) const {
  // headers() builds a fresh list, so moving out of it leaves this object intact. Entries are
  // appended; a header already present under the same name is not replaced.
  for (auto &header : headers()) request_headers.push_back(std::move(header));
}

std::map<std::string, std::string> DeviceMetadata::webview_headers() const {
  auto list = headers();
  return {list.begin(), list.end()};
}

std::string os_version_from(const std::vector<std::filesystem::path> &os_release_files) {
  for (const auto &path : os_release_files) {
    std::ifstream in(path);
    // Only a file that cannot be opened leads on to the next. The first one that opens decides the
    // answer, even if it has no version line.
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("VERSION_ID=")) continue;
      std::string_view value = support::trim_ascii(std::string_view(line).substr(11));
      // Strips one matching pair of quotes, so "12" in quotes yields 12. The length check keeps a
      // lone quote character, which is both front and back, from making size minus 2 wrap around.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = support::trim_ascii(value.substr(1, value.size() - 2));
      }
      if (value.empty() || !support::is_valid_utf8(value)) return "unknown";
      return std::string(value);
    }
    return "unknown";
  }
  return "unknown";
}

std::string os_version() { return os_version_from({"/etc/os-release", "/usr/lib/os-release"}); }

std::optional<std::string> system_time_zone_name(const std::filesystem::path &localtime) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(localtime, error);
  // Also taken when the path exists but is not a symlink.
  if (error) return std::nullopt;
  std::string text = target.string();
  constexpr std::string_view kMarker = "zoneinfo/";
  // What follows the marker is the name: "/usr/share/zoneinfo/Europe/Berlin" gives
  // "Europe/Berlin".
  auto at = text.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  std::string name = text.substr(at + kMarker.size());
  if (name.empty() || !support::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace auth
