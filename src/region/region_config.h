// The service region: which deployment of the account service this run talks to. The values,
// the presets of each environment and market, and the pure parts of the resolution (origin
// canonicalisation, probe-answer parsing). Nothing here does I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace region {

enum class ServiceEnvironment { production, pre_release, test };

// "production", "preRelease", "test".
std::string_view environment_name(ServiceEnvironment environment);

inline constexpr std::string_view kRegionGlobal = "GLOBAL";
inline constexpr std::string_view kRegionCn = "CN";
inline constexpr std::string_view kSourcePreset = "preset";
inline constexpr std::string_view kSourceProbe = "probe";
inline constexpr std::string_view kSourceCacheProbe = "cacheProbe";
inline constexpr std::size_t kMaxTtsEndpoints = 3;

struct Preset {
  std::string region_code;  // "GLOBAL" or "CN"
  std::string base;         // https origin without trailing slash
  bool operator==(const Preset &) const = default;
};

// Exactly one preset for each environment and market; origins from the build identity.
std::vector<Preset> presets_for(ServiceEnvironment environment, bool cn_market);

struct RegionConfig {
  std::string environment;
  std::string region;
  std::string base;
  std::string source;
  std::vector<std::string> tts_endpoints;

  // {"environment", "region", "base", "source", "ttsEndpoints"} in that order.
  nlohmann::ordered_json to_json() const;

  // The origins from which the browser authorization page is accepted: `base`, and in
  // production also `production_web_origins` (none by default: the build setting
  // QV_PRODUCTION_AUTH_ORIGINS) and `cn_production_origin`, never twice.
  std::vector<std::string> authorization_origins() const;
  std::vector<std::string> authorization_origins(const std::vector<std::string> &production_web_origins,
                                                 std::string_view cn_production_origin) const;

  bool operator==(const RegionConfig &) const = default;
};

// The preset configuration: the first preset, source "preset", no speech endpoints.
RegionConfig fallback_for(ServiceEnvironment environment, bool cn_market);

// The canonical https origin ("https://host" or "https://host:port", lower-case, default port
// dropped) of a text that is an absolute https URL with a host, no user information, the path
// "/" or none, and no query or fragment (not even empty ones); none otherwise.
std::optional<std::string> https_origin(std::string_view text);

// True for a URL text with the scheme ws or wss and a host.
bool is_websocket_url(std::string_view text);

// A probe answer: {"code": 0 or "0", "data": {"region": {"base", "name", "tts": {"endpoints":
// [{"ws": …}]}}}}. None unless the code is a success and the base an acceptable origin.
// `environment` and `source` are left empty for the caller.
std::optional<RegionConfig> parse_response(const nlohmann::json &document, std::string_view fallback_region);

}  // namespace region
