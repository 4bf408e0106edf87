/*
 * Carries a release from manifest to installed package in separate steps. `check` turns the
 * manifest into a `Release`, `download` takes that release and returns the package bytes once
 * their signature has passed, and `install` hands such bytes to the package installer. An
 * `Updater` keeps nothing between calls except its settings, so whatever a later step needs
 * travels in the `Release`. Failures of the HTTP client, the signature check and the installer are
 * rewrapped here as retryable update errors.
 */
#include "updates/updater.h"

#include <limits>

#include "support/build_identity.h"
#include "support/http_client.h"
#include "updates/minisign.h"
#include "updates/update_types.h"

namespace updates {
namespace {

namespace http = support::http;

// Returns the bare `std::unexpected`, which converts to a `Result` of whatever success type the
// calling function has.
std::unexpected<NativeError> check_failure(std::string text) {
  return fail_retryable(codes::kCheckFailed, std::move(text));
}
std::unexpected<NativeError> download_failure(std::string text) {
  return fail_retryable(codes::kDownloadFailed, std::move(text));
}

// Some responses have no reason phrase, as in HTTP/2. A 404 then reads "404" instead of "404 Not
// Found", without a trailing space.
std::string status_text(const http::ResponseHead &head) {
  std::string text = std::to_string(head.status);
  if (!head.reason.empty()) text += " " + head.reason;
  return text;
}

// The pointer refers into `object` and lasts only as long as that value stays in place. A missing
// member and one of another type both give null, so callers need a single test.
const nlohmann::json *string_member(const nlohmann::json &object, const char *name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? &*found : nullptr;
}

// Checks from the outside in and names the first thing that is wrong. Only the entry for
// `platform` is examined, so a malformed entry for another platform does not spoil the check.
Result<Release> parse_manifest(const std::string &body, const std::string &platform) {
  // The `false` turns parse exceptions off. Bad JSON then comes back as a discarded value, which
  // the next line tests.
  nlohmann::json manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object())
    return check_failure("The update manifest is not a JSON object.");
  const auto *version = string_member(manifest, "version");
  if (!version) return check_failure("The update manifest has no version.");
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object())
    return check_failure("The update manifest has no platforms.");
  const auto entry = platforms->find(platform);
  if (entry == platforms->end() || !entry->is_object())
    return check_failure("The update manifest has no entry for the platform " + platform + ".");
  const auto *url = string_member(*entry, "url");
  const auto *signature = string_member(*entry, "signature");
  if (!url || !signature) return check_failure("The update manifest entry for " + platform + " is incomplete.");
  Release release;
  release.version = version->get<std::string>();
  release.package_url = url->get<std::string>();
  release.signature = signature->get<std::string>();
  // The move comes last: `version`, `url` and `signature` point into `manifest`, so their strings
  // are copied out before it is given away.
  release.manifest = std::move(manifest);
  return release;
}

http::ClientOptions base_options(const UpdaterSettings &settings, bool no_proxy) {
  http::ClientOptions options;
  options.ca_file = settings.ca_file;
  options.proxy = no_proxy ? http::ProxyPolicy::none : http::ProxyPolicy::follow_bypass;
  options.user_agent = "Quorvel/" + settings.current_version;
  options.max_redirects = 10;
  return options;
}

}  // namespace

// A 204 is a success holding an empty optional, while an error means that the answer could not be
// obtained or used. Callers have to tell the two apart.
Result<std::optional<Release>> Updater::check(const std::string &manifest_url, std::chrono::milliseconds request_limit,
                                              bool no_proxy) const {
  http::ClientOptions options = base_options(settings_, no_proxy);
  options.connect_timeout = request_limit;
  options.total_timeout = request_limit;
  options.max_body_bytes = settings_.max_manifest_bytes;
  http::Request request = http::Request::get(manifest_url);
  request.headers.push_back({"Accept", "application/json"});
  const auto response = http::Client(options).send(request);
  if (!response) return check_failure(response.error().message);
  // Must come before the range test. 204 lies within 200 to 299, so its empty body would otherwise
  // reach the parser and be reported as a broken manifest.
  if (response->status == 204) return std::optional<Release>{};
  if (response->status < 200 || response->status > 299)
    return check_failure("Update manifest request failed with status: " + status_text(*response));
  // Target "linux" and architecture "x86_64" select the manifest entry "linux-x86_64".
  auto release = parse_manifest(response->body, settings_.target + "-" + settings_.arch);
  if (!release) return fail(release.error());
  // The limit and the proxy choice are kept with the release, so that `download` connects under
  // the same conditions as this check.
  release->current_version = settings_.current_version;
  release->request_limit = request_limit;
  release->no_proxy = no_proxy;
  return std::optional<Release>(std::move(*release));
}

Result<std::string> Updater::download(const Release &release, const ChunkFunction &on_chunk) const {
  http::ClientOptions options = base_options(settings_, release.no_proxy);
  options.connect_timeout = release.request_limit;
  options.total_timeout = std::chrono::milliseconds(0);
  options.stall_time = settings_.download_stall_limit;
  options.max_body_bytes = settings_.max_package_bytes;

  std::optional<http::ResponseHead> head;
  // Set by the sink's callbacks and read after `send` returns. It keeps the precise reason for
  // stopping, which the transport's own error would not tell.
  std::optional<std::string> refusal;
  std::string package;
  http::BodySink sink;
  // The announced length is compared with the limit before memory is reserved, so an oversized
  // announcement allocates nothing. Without a length the buffer grows chunk by chunk.
  sink.on_head = [&](const http::ResponseHead &received) {
    head = received;
    const auto length = received.content_length();
    if (received.status < 200 || received.status > 299) {
      refusal = "Download request failed with status: " + status_text(received);
    } else if (length && *length > settings_.max_package_bytes) {
      refusal = "The update package is larger than " + std::to_string(settings_.max_package_bytes) + " bytes.";
    } else if (length) {
      package.reserve(static_cast<std::size_t>(*length));
    }
  };
  // Returning false stops the transfer. The head callback returns nothing, so a refusal made there
  // takes effect here, on the first chunk.
  sink.on_chunk = [&](std::string_view chunk) {
    if (refusal) return false;
    // The size is counted again because the length may not have been announced. With the default
    // limit of 1073741824 bytes a package of exactly that size passes, and one byte more is
    // refused.
    if (package.size() + chunk.size() > settings_.max_package_bytes) {
      refusal = "The update package is larger than " + std::to_string(settings_.max_package_bytes) + " bytes.";
      return false;
    }
    package.append(chunk);
    // Reports only chunks that were kept. This happens before the signature check, so full
    // progress does not yet mean a usable package.
    if (on_chunk) on_chunk(chunk.size(), head ? head->content_length() : std::nullopt);
    return true;
  };
  const auto response = http::Client(options).send(http::Request::get(release.package_url), &sink);
  // A refusal decided on the head wins over the transport's view of the abort it caused.
  if (refusal) return download_failure(*refusal);
  if (!response) return download_failure(response.error().message);
  if (response->status < 200 || response->status > 299)
    return download_failure("Download request failed with status: " + status_text(*response));
  // A view of the string's bytes, not a copy, so `package` must stay unchanged until the check is
  // done.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(package.data()), package.size());
  if (auto verified = verify(release.signature, bytes); !verified) return fail(verified.error());
  return package;
}

// Each verification error becomes a download failure here, which lets `download` pass it on
// unchanged.
VoidResult Updater::verify(std::string_view signature, std::span<const std::uint8_t> package) const {
  if (auto verified = verify_package(settings_.public_key, signature, package); !verified)
    return download_failure("The update package signature could not be verified: " + verified.error().message);
  return {};
}

// The signature is not checked again, so `package` must already have passed `download` or
// `verify`. An empty root is refused before the installer is called.
VoidResult Updater::install(const Release &release, std::span<const std::uint8_t> package) const {
  if (settings_.install.root.empty())
    return fail_retryable(codes::kInstallFailed, "This copy of Quorvel is not installed in an updatable location.");
  if (auto installed = install_package(settings_.install, release.version, package); !installed)
    return fail_retryable(codes::kInstallFailed, installed.error().message);
  return {};
}

// The trust store, the stall limit and both size limits keep the defaults of `UpdaterSettings`. An
// empty `install_root` still allows checks and downloads, and only `install` refuses it.
UpdaterSettings default_updater_settings(const std::filesystem::path &install_root) {
  UpdaterSettings settings;
  settings.public_key = std::string(build_identity::kUpdaterPubkey);
  settings.current_version = std::string(build_identity::kVersion);
  settings.target = std::string(build_identity::kUpdateTarget);
  settings.arch = std::string(build_identity::kArch);
  settings.install.root = install_root;
  return settings;
}

}  // namespace updates
