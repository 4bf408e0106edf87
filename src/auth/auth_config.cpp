/*
 * Turns a resolved service region into sign-in settings and answers questions about them. Building
 * never checks anything; validate() does, and endpoint() runs it on each call, so a bad base URL
 * surfaces when the first request URL is asked for.
 */
#include "auth/auth_config.h"

#include "auth/errors.h"
#include "support/build_identity.h"
#include "support/utf8.h"

namespace auth {

AuthConfig AuthConfig::from_region(std::string_view base, std::string_view region,
                                   std::vector<std::string> authorization_origins) {
  return AuthConfig{
      .base_url = std::string(base),
      .region = support::ascii_lower(region),
      .client_id = std::string(kClientId),
      .redirect_uri = std::string(kRedirectUri),
      .authorization_origins = std::move(authorization_origins),
      .guest_signing_key = std::string(build_identity::kGuestSigningKey),
  };
}

AuthConfig AuthConfig::from_region(const region::RegionConfig &config) {
  return from_region(config.base, config.region, config.authorization_origins());
}

Result<Url> AuthConfig::validate() const {
  auto url = Url::parse(base_url);
  // A query or fragment is refused even on an https URL, since service paths are resolved against
  // this base.
  if (!url || url->scheme != "https" || !url->hierarchical || url->query || url->fragment) {
    return fail(errors::auth_unavailable());
  }
  if (client_id != kClientId || redirect_uri != kRedirectUri) return fail(errors::auth_unavailable());
  return *url;
}

Result<std::string> AuthConfig::endpoint(std::string_view path) const {
  auto base = validate();
  if (!base) return fail(base.error());
  auto resolved = base->resolve_path(path);
  if (!resolved) return fail(errors::auth_unavailable());
  return resolved->to_string();
}

bool AuthConfig::is_authorization_origin(const Url &url) const {
  auto origin = url.origin();
  // A URL that has no origin matches nothing, whatever the list holds.
  if (!origin) return false;
  for (const auto &entry : authorization_origins) {
    if (entry == *origin) return true;
  }
  return false;
}

// A key of nothing but whitespace counts as blank, so it leaves guest sign-in off.
bool AuthConfig::has_guest_signing_key() const { return !support::trim_ascii(guest_signing_key).empty(); }

}  // namespace auth
