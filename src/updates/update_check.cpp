/*
 * Forms the two URLs of an update check, reads the upgrade API's answer and decides whether an
 * offered release may be shown as an update. curl serves only to parse and build URLs here; no
 * request is sent. parse_upgrade turns the API's JSON into either NoUpdate or a PcUpgrade, and
 * validate_update combines that PcUpgrade with the release's own data into an UpdateInfo. Errors
 * come in two kinds: retryable check failures, and invalid-manifest errors for unacceptable
 * platforms, URLs, versions or settings. The functions keep no state between calls.
 */
#include "updates/update_check.h"

#include <charconv>
#include <limits>
#include <memory>

#include <curl/curl.h>

namespace updates {
namespace {

struct UrlDeleter {
  void operator()(CURLU *url) const { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct Platform {
  std::string_view target;
  std::string_view arch;
};
// The accepted pairs; target and arch are matched together and exactly, so {"windows", "aarch64"}
// is refused although both words occur in the table.
constexpr Platform kPlatforms[] = {
    {"linux", "x86_64"}, {"darwin", "x86_64"}, {"darwin", "aarch64"}, {"windows", "x86_64"}};

std::unexpected<NativeError> manifest_invalid(std::string message) {
  return fail(codes::kManifestInvalid, std::move(message));
}
std::unexpected<NativeError> check_failed(std::string message) {
  return fail_retryable(codes::kCheckFailed, std::move(message));
}

// curl allocates the text, so it is copied and then released with curl_free. A part the URL does
// not have gives nullopt, as does any other failure.
std::optional<std::string> url_part(CURLU *url, CURLUPart part) {
  char *text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

Result<UrlPtr> parse_url(std::string_view text) {
  UrlPtr url(curl_url());
  if (!url) return check_failed("The URL parser is unavailable.");
  // curl needs a terminated string, which a string_view does not promise. With flags 0 no scheme
  // is guessed, so a bare host name is an error.
  const std::string owned(text);
  if (const auto rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK)
    return check_failed(std::string("Invalid URL: ") + curl_url_strerror(rc));
  return url;
}

// Reads a member of the answer's data as an integer of type T; the JSON reader's rule is that
// a value out of T's range or of another JSON type is an error.
template <class T>
Result<T> integer_member(const nlohmann::json &data, const char *name) {
  const auto found = data.find(name);
  if (found == data.end()) return check_failed(std::string("missing field `") + name + "`");
  // A number written as 1.0 is stored as floating point and is refused here, even though its value
  // is whole.
  if (!found->is_number_integer())
    return check_failed(std::string("invalid type for field `") + name + "`: expected an integer");
  // The JSON parser stores non-negative integers as unsigned and negative ones as signed, hence
  // two range checks. For an 8-bit T, 255 passes and 256 is out of range; -1 takes the signed
  // branch below and falls under the minimum 0.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > std::numeric_limits<T>::max())
      return check_failed(std::string("invalid value for field `") + name + "`: out of range");
    return static_cast<T>(value);
  }
  const auto value = found->get<std::int64_t>();
  // The cast to unsigned happens only for positive values; a negative one would turn into a huge
  // number and fail the upper bound wrongly.
  if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      (value > 0 && static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()))
    return check_failed(std::string("invalid value for field `") + name + "`: out of range");
  return static_cast<T>(value);
}

Result<std::string> string_member(const nlohmann::json &data, const char *name) {
  const auto found = data.find(name);
  if (found == data.end()) return check_failed(std::string("missing field `") + name + "`");
  if (!found->is_string()) return check_failed(std::string("invalid type for field `") + name + "`: expected a string");
  return found->get<std::string>();
}

// Accepts decimal digits without leading zeros: "0" and "10" pass, "01", "" and "-1" do not. A
// value that does not fit 64 bits, such as 18446744073709551616, is refused as well. `value` may
// be null when only the check is wanted, and is written only on success.
bool numeric_identifier(std::string_view text, std::uint64_t *value) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  std::uint64_t parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  if (value) *value = parsed;
  return true;
}

bool identifier_chars(std::string_view text) {
  // Refusing the empty text is what rejects doubled or trailing dots, since split keeps empty
  // parts.
  if (text.empty()) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

// Returns one part more than there are separators: "1..2" gives "1", "" and "2", and an empty text
// gives one empty part. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

bool supported_platform(std::string_view target, std::string_view arch) {
  for (const Platform &p : kPlatforms) {
    if (p.target == target && p.arch == arch) return true;
  }
  return false;
}

Result<std::string> upgrade_endpoint(std::string_view base, std::string_view target, std::string_view arch,
                                     std::uint32_t inner_version) {
  if (!supported_platform(target, arch)) return manifest_invalid("Unsupported update platform combination.");
  auto url = parse_url(base);
  if (!url) return fail(url.error());
  // Nothing needs escaping: target and arch have just been matched against the platform table, and
  // the version is plain digits.
  const std::string query =
      "target=" + std::string(target) + "&arch=" + std::string(arch) + "&innerVersion=" + std::to_string(inner_version);
  // Only the scheme, host and other leading parts of the base survive. Its path and query are
  // replaced, and the null value removes its fragment.
  if (curl_url_set(url->get(), CURLUPART_PATH, "/api/configs/pc-upgrades", 0) != CURLUE_OK ||
      curl_url_set(url->get(), CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url->get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
    return check_failed("The upgrade endpoint cannot be formed from the base URL.");
  auto text = url_part(url->get(), CURLUPART_URL);
  if (!text) return check_failed("The upgrade endpoint cannot be formed from the base URL.");
  return *text;
}

Result<UpgradeFinding> parse_upgrade(const nlohmann::json &response) {
  if (!response.is_object()) return check_failed("invalid type: expected a JSON object");
  // The code is judged before `data`, so an error answer is reported as such whatever its data
  // holds.
  const auto code = integer_member<std::int32_t>(response, "code");
  if (!code) return fail(code.error());
  if (*code != 0) return check_failed("Upgrade API returned code " + std::to_string(*code) + ".");
  const auto data = response.find("data");
  if (data == response.end() || data->is_null()) return NoUpdate{};
  // When data is not an object, end() is a mere placeholder; the test below looks at the type
  // first and refuses before `need` is read.
  const auto need = data->is_object() ? data->find("needUpdate") : data->end();
  if (!data->is_object() || need == data->end() || !need->is_number_integer() ||
      (need->is_number_integer() && !need->is_number_unsigned() && need->get<std::int64_t>() < 0))
    return manifest_invalid("Invalid needUpdate value.");
  // Negative numbers were refused above, so the conversion to unsigned keeps the value.
  const auto need_value = need->get<std::uint64_t>();
  // Returning here means that an answer without an update need not carry the other fields.
  if (need_value == 0) return NoUpdate{};
  if (need_value != 1) return manifest_invalid("Invalid needUpdate value.");

  PcUpgrade upgrade;
  auto url = string_member(*data, "url");
  if (!url) return fail(url.error());
  // Two stages of checking: 300 does not fit 8 bits and fails here as a retryable error, while 2
  // fits and is refused further down as an invalid configuration.
  auto force = integer_member<std::uint8_t>(*data, "forceUpdate");
  if (!force) return fail(force.error());
  auto inner = integer_member<std::uint32_t>(*data, "innerVersion");
  if (!inner) return fail(inner.error());
  auto content = string_member(*data, "content");
  if (!content) return fail(content.error());
  upgrade.url = std::move(*url);
  upgrade.force_update = *force;
  upgrade.inner_version = *inner;
  upgrade.content = std::move(*content);
  if (upgrade.force_update > 1 || upgrade.inner_version == 0)
    return manifest_invalid("Invalid PC upgrade configuration.");
  return upgrade;
}

Result<std::string> updater_manifest_endpoint(std::string_view directory, std::string_view target,
                                              std::string_view arch) {
  if (!supported_platform(target, arch)) return manifest_invalid("Unsupported update platform combination.");
  UrlPtr url(curl_url());
  // Unlike upgrade_endpoint, this keeps the given path and extends it, and leaves a query in the
  // directory URL as it is.
  const std::string owned(directory);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK)
    return manifest_invalid("Invalid update manifest directory URL.");
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  const auto host = url_part(url.get(), CURLUPART_HOST);
  if (!scheme || *scheme != "https" || !host || host->empty())
    return manifest_invalid("The update manifest directory URL must use HTTPS.");
  auto path = url_part(url.get(), CURLUPART_PATH);
  if (!path || !path->starts_with('/')) return manifest_invalid("Invalid update manifest directory URL.");
  // One trailing '/' is dropped so that the appended name does not double it: "/files/" becomes
  // "/files/update-linux-x86_64.json", and "/" becomes "/update-linux-x86_64.json".
  if (path->ends_with('/')) path->pop_back();
  *path += "/update-" + std::string(target) + "-" + std::string(arch) + ".json";
  if (curl_url_set(url.get(), CURLUPART_PATH, path->c_str(), 0) != CURLUE_OK)
    return manifest_invalid("Invalid update manifest directory URL.");
  auto text = url_part(url.get(), CURLUPART_URL);
  if (!text) return manifest_invalid("Invalid update manifest directory URL.");
  return *text;
}

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer out;
  // The build part is cut off first because it may contain '-': in "1.2.3+b-7" a search for the
  // dash first would take "7" for a pre-release. "1.2.3-rc.1+b-7" gives build "b-7", pre-release
  // {"rc", "1"} and the core 1.2.3.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    out.build = std::string(text.substr(plus + 1));
    for (const auto part : split(out.build, '.')) {
      if (!identifier_chars(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (const auto part : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(part)) return std::nullopt;
      // An identifier of digits only must be a proper number, so "rc.01" is refused while "rc.0a"
      // passes. compare relies on this when it orders such identifiers by value.
      const bool numeric = part.find_first_not_of("0123456789") == std::string_view::npos;
      if (numeric && !numeric_identifier(part, nullptr)) return std::nullopt;
      out.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  // Exactly three numbers are required: "1.2" has too few parts, and "v1.2.3" fails on its first
  // one.
  const auto core = split(text, '.');
  if (core.size() != 3 || !numeric_identifier(core[0], &out.major) || !numeric_identifier(core[1], &out.minor) ||
      !numeric_identifier(core[2], &out.patch))
    return std::nullopt;
  return out;
}

// Returns -1, 0 or 1. Build metadata takes no part, so versions that differ only there compare as
// equal.
int compare(const SemVer &a, const SemVer &b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without pre-release identifiers ranks above any with them.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    std::uint64_t x = 0, y = 0;
    // Identifiers that are both numbers compare by value, so rc.2 comes before rc.10, which a text
    // comparison would reverse. A number ranks below a text, and two texts compare character by
    // character.
    const bool xn = numeric_identifier(a.pre[i], &x), yn = numeric_identifier(b.pre[i], &y);
    if (xn && yn && x != y) return x < y ? -1 : 1;
    if (xn != yn) return xn ? -1 : 1;
    if (!xn && a.pre[i] != b.pre[i]) return a.pre[i] < b.pre[i] ? -1 : 1;
  }
  // All shared identifiers were equal, so the shorter list ranks lower: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

Result<UpdateInfo> validate_update(const Release &release, const PcUpgrade &upgrade, std::string_view target,
                                   std::string_view arch, std::string_view channel) {
  {
    UrlPtr url(curl_url());
    // Stays empty when the parser is unavailable or the URL is malformed, so both cases end in the
    // same refusal as a wrong scheme.
    std::optional<std::string> scheme;
    if (url && curl_url_set(url.get(), CURLUPART_URL, release.package_url.c_str(), 0) == CURLUE_OK)
      scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (!scheme || *scheme != "https") return manifest_invalid("The update package URL must use HTTPS.");
  }
  // Tests only that there is some text besides white space; the signature is not verified here.
  if (release.signature.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
    return manifest_invalid("The update signature is missing.");
  const auto current = SemVer::parse(release.current_version);
  if (!current) return manifest_invalid("The current application version is invalid.");
  // The offered version must be a plain X.Y.Z, while the current one may carry a pre-release:
  // 1.5.0 can follow 1.5.0-beta.1, since compare ranks the plain version higher. Offering 1.4.0 to
  // 1.5.0 compares as -1 and is refused.
  const auto offered = SemVer::parse(release.version);
  if (!offered) return manifest_invalid("The update version is invalid.");
  if (!offered->build.empty()) return manifest_invalid("Update versions must not contain build metadata.");
  if (!offered->pre.empty()) return manifest_invalid("Stable versions must use X.Y.Z.");
  if (compare(*offered, *current) < 0) return manifest_invalid("Update versions must increase monotonically.");

  UpdateInfo info;
  info.current_version = release.current_version;
  info.version = release.version;
  const auto pub_date = release.manifest.find("pub_date");
  // The date is optional: if it is missing or not a string, the field is left empty and the update
  // is still accepted.
  info.published_at = pub_date != release.manifest.end() && pub_date->is_string() ? pub_date->get<std::string>() : "";
  // The notes and the mandatory flag come from the API's answer, not from the release manifest.
  info.notes = upgrade.content;
  info.mandatory = upgrade.force_update == 1;
  info.mandatory_blocked = info.mandatory;
  info.target = std::string(target);
  info.arch = std::string(arch);
  info.channel = std::string(channel);
  return info;
}

}  // namespace updates
