/*
 * Builds RegionConfig values from the preset origins of the build or from a probe answer, and
 * checks the URL texts that go into them. Both URL checks take the same path: the text is cleaned,
 * split into scheme, authority and path, and its host is then put into canonical form; a step that
 * fails ends the check with none or false. A base from a probe answer goes through the https
 * check, while its speech endpoints go through the websocket check and keep their spelling.
 */
#include "region/region_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <arpa/inet.h>

#include "support/build_identity.h"

namespace region {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What the URL parser does first: drop leading and trailing C0 controls and spaces, and every
// tab and line break inside.
std::string url_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

struct Authority {
  // The flags tell whether a part is non-empty: ":pw@host" sets only has_password, and "@host"
  // sets neither.
  bool has_user = false;
  bool has_password = false;
  std::string host;  // as written
  std::optional<std::uint32_t> port;
};

// Splits "user:pass@host:port". False when the port is not a number in range.
bool split_authority(std::string_view text, Authority &out) {
  // The last '@' ends the user information, so "a@b@host" gives the host "host"; the first ':'
  // before it separates user from password.
  const auto at = text.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = text.substr(0, at);
    const auto colon = info.find(':');
    out.has_user = !info.substr(0, colon).empty();
    out.has_password = colon != std::string_view::npos && colon + 1 < info.size();
    text = text.substr(at + 1);
  }
  std::size_t port_colon = std::string_view::npos;
  // An IPv6 literal has colons of its own, so the port colon is looked for only after the bracket.
  // In "[::1]:8443" the bracket closes at index 4 and the port colon is at 5; other text after the
  // bracket is refused.
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port_colon = close + 1;
    }
  } else {
    port_colon = text.find(':');
  }
  out.host = std::string(text.substr(0, port_colon));
  if (port_colon != std::string_view::npos) {
    std::string_view port = text.substr(port_colon + 1);
    if (!port.empty()) {
      std::uint32_t value = 0;
      if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
      // Leading zeros are allowed; the value must fit in 16 bits.
      while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
      // Five digits, at most 99999, fit the 32-bit value, so from_chars needs no error check.
      // "000443" has become "443" by now; 65536 passes here and fails the range check.
      if (port.size() > 5) return false;
      std::from_chars(port.data(), port.data() + port.size(), value);
      if (value > 65535) return false;
      out.port = value;
    }
  }
  return true;
}

// The host in its serialised form, or none when the URL parser would reject it. Non-ASCII and
// percent-encoded names are refused rather than guessed at (they need IDNA processing).
std::optional<std::string> canonical_host(const std::string &host) {
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    const std::string inner = host.substr(1, host.size() - 2);
    unsigned char bytes[16];
    // The trip through binary checks the address and gives it one spelling: "[0:0:0:0:0:0:0:1]"
    // comes back as "[::1]".
    if (::inet_pton(AF_INET6, inner.c_str(), bytes) != 1) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes, text, sizeof text);
    return "[" + std::string(text) + "]";
  }
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return std::nullopt;
    if (std::string_view(" #%/:<>?@[\\]^|").find(c) != std::string_view::npos) return std::nullopt;
  }
  std::string name = lower(host);
  // A last label that looks numeric makes the whole host an IPv4 address to the URL parser;
  // accept only the plain dotted-decimal form, which it serialises unchanged.
  std::string_view last = name;
  // The final dot is dropped only for this test and stays in the name: "1.2.3.4." has the last
  // label "4", counts as numeric, and is then refused because inet_pton does not take the dot.
  if (last.ends_with('.')) last.remove_suffix(1);
  if (const auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  const bool numeric_last =
      !last.empty() &&
      (std::all_of(last.begin(), last.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
       last.starts_with("0x"));
  if (numeric_last) {
    unsigned char bytes[4];
    if (::inet_pton(AF_INET, name.c_str(), bytes) != 1) return std::nullopt;
  }
  return name;
}

// True for a path that the URL parser reduces to "/" (empty, or only "." and ".." segments).
bool is_root_path(std::string_view path) {
  if (path.empty()) return true;
  std::string normalised;
  // Backslashes separate segments as slashes do. "/./%2E%2e/" is a root path; "//" is not, since
  // its segment is empty, and neither is "/a/..", since "a" is not a dot segment.
  for (char c : path) normalised += c == '\\' ? '/' : c;
  std::string_view rest = normalised;
  if (!rest.starts_with('/')) return false;
  rest.remove_prefix(1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string segment = lower(rest.substr(0, slash));
    const bool dots = segment == "." || segment == ".." || segment == "%2e" || segment == ".%2e" || segment == "%2e." ||
                      segment == "%2e%2e";
    if (!dots) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

// `path` is a view into the text given to parse_special, so the caller must keep that text alive
// while it uses the path.
struct ParsedUrl {
  std::string scheme;
  Authority authority;
  std::string_view path;
  bool has_query = false;
  bool has_fragment = false;
};

// Parses an absolute URL with a special scheme (slashes and backslashes after the colon are
// skipped as the URL parser does for them).
std::optional<ParsedUrl> parse_special(std::string_view text, ParsedUrl &out) {
  // Callers read `out`, which may be partly filled after a failure. No slash is required after the
  // colon, so "https:example.com" has the host "example.com".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  out.scheme = lower(text.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(out.scheme.front()))) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto authority_end = rest.find_first_of("/\\?#");
  if (!split_authority(rest.substr(0, authority_end), out.authority)) return std::nullopt;
  if (authority_end == std::string_view::npos) return out;
  rest = rest.substr(authority_end);
  // The fragment is found first because a '?' after '#' belongs to it: "/#a?b" has a fragment and
  // no query.
  const auto fragment = rest.find('#');
  out.has_fragment = fragment != std::string_view::npos;
  const auto query = rest.substr(0, fragment).find('?');
  out.has_query = query != std::string_view::npos;
  // npos is the largest value, so the minimum picks whichever mark comes first, or the whole rest
  // when there is none. For "/x?y#z" the marks are at 2 and 4 and the path is "/x".
  out.path = rest.substr(0, std::min(query, fragment));
  return out;
}

std::string setting_origin(std::string_view value) { return std::string(value); }

// Empty parts are dropped, so "a;;b;" gives "a" and "b", and an empty text gives an empty list.
std::vector<std::string> split_semicolons(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const auto end = text.find(';');
    std::string_view part = text.substr(0, end);
    if (!part.empty()) parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

}  // namespace

std::string_view environment_name(ServiceEnvironment environment) {
  switch (environment) {
    case ServiceEnvironment::production:
      return "production";
    case ServiceEnvironment::pre_release:
      return "preRelease";
    case ServiceEnvironment::test:
      return "test";
  }
  return "production";
}

// The market picks the origin only in production. The other environments use one origin for both
// markets, which then differ in the region code alone.
std::vector<Preset> presets_for(ServiceEnvironment environment, bool cn_market) {
  const std::string code(cn_market ? kRegionCn : kRegionGlobal);
  switch (environment) {
    case ServiceEnvironment::production:
      return {{code, setting_origin(cn_market ? build_identity::kOriginProductionCn
                                              : build_identity::kOriginProductionGlobal)}};
    case ServiceEnvironment::pre_release:
      return {{code, setting_origin(build_identity::kOriginPreRelease)}};
    case ServiceEnvironment::test:
      return {{code, setting_origin(build_identity::kOriginTest)}};
  }
  return {};
}

nlohmann::ordered_json RegionConfig::to_json() const {
  // The ordered type keeps the order of insertion, so the order of these assignments is the order
  // in the output; plain nlohmann::json would sort the keys.
  nlohmann::ordered_json json;
  json["environment"] = environment;
  json["region"] = region;
  json["base"] = base;
  json["source"] = source;
  json["ttsEndpoints"] = tts_endpoints;
  return json;
}

std::vector<std::string> RegionConfig::authorization_origins() const {
  return authorization_origins(split_semicolons(build_identity::kProductionAuthOrigins),
                               build_identity::kOriginProductionCn);
}

std::vector<std::string> RegionConfig::authorization_origins(const std::vector<std::string> &production_web_origins,
                                                             std::string_view cn_production_origin) const {
  // `base` comes first and is the only entry outside production. Duplicates are found by exact
  // text, so two spellings of one origin would both be listed.
  std::vector<std::string> origins{base};
  if (environment != environment_name(ServiceEnvironment::production)) return origins;
  auto add = [&](std::string_view origin) {
    if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.emplace_back(origin);
  };
  for (const auto &origin : production_web_origins) add(origin);
  add(cn_production_origin);
  return origins;
}

RegionConfig fallback_for(ServiceEnvironment environment, bool cn_market) {
  const auto presets = presets_for(environment, cn_market);
  const Preset &first = presets.front();
  // The initialisers follow the declaration order of the RegionConfig fields, so the two have to
  // change together.
  return RegionConfig{
      std::string(environment_name(environment)), first.region_code, first.base, std::string(kSourcePreset), {}};
}

std::optional<std::string> https_origin(std::string_view text) {
  const std::string input = url_input(text);
  ParsedUrl url;
  if (!parse_special(input, url)) return std::nullopt;
  if (url.scheme != "https") return std::nullopt;
  if (url.authority.has_user || url.authority.has_password) return std::nullopt;
  if (url.has_query || url.has_fragment || !is_root_path(url.path)) return std::nullopt;
  auto host = canonical_host(url.authority.host);
  if (!host) return std::nullopt;
  std::string origin = "https://" + *host;
  if (url.authority.port && *url.authority.port != 443) origin += ":" + std::to_string(*url.authority.port);
  return origin;
}

// Unlike https_origin, this accepts a path and a query; the canonical host serves only as a check
// and is not handed back.
bool is_websocket_url(std::string_view text) {
  const std::string input = url_input(text);
  ParsedUrl url;
  if (!parse_special(input, url)) return false;
  if (url.scheme != "ws" && url.scheme != "wss") return false;
  return canonical_host(url.authority.host).has_value();
}

std::optional<RegionConfig> parse_response(const nlohmann::json &document, std::string_view fallback_region) {
  if (!document.is_object()) return std::nullopt;
  const auto code = document.find("code");
  if (code == document.end()) return std::nullopt;
  // Only an integer zero or the exact string "0" is a success; 0.0, false and "00" are not.
  const bool success = (code->is_number_integer() && code->get<std::int64_t>() == 0) ||
                       (code->is_number_unsigned() && code->get<std::uint64_t>() == 0) ||
                       (code->is_string() && code->get<std::string>() == "0");
  if (!success) return std::nullopt;

  // Static storage lets the captureless lambda below return a reference to it. A missing key or a
  // non-object parent yields this empty object, so nested lookups need no check at each step and
  // fail at the later tests.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  auto member = [](const nlohmann::json &object, const char *key) -> const nlohmann::json & {
    if (!object.is_object()) return kEmpty;
    const auto found = object.find(key);
    return found == object.end() ? kEmpty : *found;
  };
  const nlohmann::json &region = member(member(document, "data"), "region");
  if (!region.is_object()) return std::nullopt;
  const auto base = region.find("base");
  if (base == region.end() || !base->is_string()) return std::nullopt;
  auto origin = https_origin(base->get<std::string>());
  if (!origin) return std::nullopt;

  RegionConfig config;
  config.base = *origin;
  // The caller's region code holds unless the answer names one of the two known codes exactly.
  config.region = std::string(fallback_region);
  if (const auto name = region.find("name"); name != region.end() && name->is_string()) {
    const auto text = name->get<std::string>();
    if (text == kRegionGlobal || text == kRegionCn) config.region = text;
  }
  const nlohmann::json &endpoints = member(member(region, "tts"), "endpoints");
  if (endpoints.is_array()) {
    for (const auto &entry : endpoints) {
      // The limit counts accepted endpoints, so malformed entries do not use it up: one bad entry
      // followed by four good ones gives the first three good ones.
      if (config.tts_endpoints.size() == kMaxTtsEndpoints) break;
      if (!entry.is_object()) continue;
      const auto ws = entry.find("ws");
      if (ws == entry.end() || !ws->is_string()) continue;
      const auto text = ws->get<std::string>();
      if (is_websocket_url(text)) config.tts_endpoints.push_back(text);
    }
  }
  return config;
}

}  // namespace region
