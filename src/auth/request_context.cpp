// The request context the page uses to call the account service itself: base URL, headers with
// a valid token of the current profile, when to ask again and the token's fingerprint. The API
// session is checked before, during an invalidation and after the token is obtained, so a
// switch, sign-in or logout in between never hands out headers of another session.
#include <limits>
#include <string>

#include "auth/crypto.h"
#include "auth/errors.h"
#include "auth/session_manager.h"
#include "auth/session_manager_internal.h"

namespace auth {

using models::CredentialKind;
using models::ProfileKind;

// The digest is 32 bytes, so the result is 43 characters. The same token gives the same text,
// which lets the page name the token it saw rejected without sending the token back;
// webview_request_context compares that text with the fingerprint of the stored token.
std::string credential_version(std::string_view token) {
  const Sha256Digest digest = sha256(token);
  return base64url_unpadded(std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()));
}

nlohmann::ordered_json WebviewRequestContext::to_json() const {
  nlohmann::ordered_json out;
  out["refreshAfter"] = refresh_after;
  out["baseUrl"] = base_url;
  // Created as an object up front, because an untouched json value is null and an empty header map
  // would otherwise be written as null instead of {}.
  nlohmann::ordered_json header_object = nlohmann::ordered_json::object();
  for (const auto &[name, value] : headers) header_object[name] = value;  // std::map: byte order
  out["headers"] = std::move(header_object);
  out["credentialVersion"] = credential_version;
  out["account"] = account;
  return out;
}

Result<WebviewRequestContext> AuthSessionManager::webview_request_context(
    std::string_view profile_id, std::uint64_t generation, const std::optional<std::string> &rejected_version,
    bool invalidate) {
  // Profile and generation are put in the form of request headers so that check_api_session can
  // judge them by the same rules as a key sent with a request.
  const ApiSessionKey key{{std::string(kProfileKeyHeader), std::string(profile_id)},
                          {std::string(kGenerationKeyHeader), std::to_string(generation)}};
  auto profile = storage_->current_profile();
  if (!profile) return std::unexpected(profile.error());
  if (auto checked = check_api_session(key, profile->id); !checked) return std::unexpected(checked.error());
  const bool account = profile->kind == ProfileKind::Account;
  const CredentialKind kind = account ? CredentialKind::AccessToken : CredentialKind::GuestAccessToken;

  auto stored = read_token(profile->id, kind);
  if (!stored) return std::unexpected(stored.error());
  std::optional<std::string> rejected;
  // A fingerprint that no longer matches the stored token belongs to one already replaced. It is
  // ignored here, so the newer token is not treated as rejected.
  if (rejected_version && *stored && credential_version(**stored) == *rejected_version) rejected = **stored;

  if (invalidate) {
    // The reads above ran without token_lock_, so profile, session and token are read again under
    // it. A token renewed or a profile switched in the meantime must not be dropped on the
    // strength of the old reading.
    auto given_up = locked(token_lock_, &errors::auth_unavailable, [&]() -> Result<bool> {
      auto current = storage_->current_profile();
      if (!current) return std::unexpected(current.error());
      if (auto checked = check_api_session(key, current->id); !checked) return std::unexpected(checked.error());
      auto again = read_token(current->id, kind);
      if (!again) return std::unexpected(again.error());
      // False means that nothing was dropped and the call goes on to obtain a token. It also
      // covers a call that asks for invalidation without naming a version.
      if (!*again || !rejected_version || credential_version(**again) != *rejected_version) return false;
      // An account goes through the logout mark, its session row and the published summary; a
      // guest loses just its vault entries.
      VoidResult dropped = account ? invalidate_account_session(*current) : vault_->delete_profile(current->id);
      if (!dropped) return std::unexpected(dropped.error());
      return true;
    });
    if (!given_up) return std::unexpected(given_up.error());
    if (*given_up) return std::unexpected(auth_required());
  }

  auto token = account ? account_access_token(*profile, rejected) : guest_access_token(*profile, rejected);
  if (!token) return std::unexpected(token.error());

  auto after = storage_->current_profile();
  if (!after) return std::unexpected(after.error());
  if (auto checked = check_api_session(key, after->id); !checked) return std::unexpected(checked.error());

  auto device = metadata();
  if (!device) return std::unexpected(device.error());
  WebviewRequestContext context;
  context.headers = device->webview_headers();
  context.headers[account ? "x-token" : "x-g-token"] = *token;
  context.headers["x-app-name"] = "quorvelai";

  auto expiry = account ? load_access_expiry(storage_->root(), profile->id) : load_guest_expiry();
  if (!expiry) return std::unexpected(expiry.error());
  auto url = config_.validate();
  if (!url) return std::unexpected(url.error());

  context.base_url = url->to_string();
  context.credential_version = credential_version(*token);
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Without a known expiry the result equals that of an expiry of 0, a time long past. The middle
  // case prevents signed overflow: an expiry of kMin + kRenewalMarginMs - 1 would fall one below
  // the smallest value and is held at kMin.
  context.refresh_after = !*expiry                             ? -kRenewalMarginMs
                          : **expiry < kMin + kRenewalMarginMs ? kMin
                                                               : **expiry - kRenewalMarginMs;
  context.account = account;
  return context;
}

}  // namespace auth
