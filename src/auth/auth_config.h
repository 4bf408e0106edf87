// AuthConfig: what the sign-in code knows of the account service it talks to. Built once from
// the resolved service region, never changed afterwards; safe to read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/url.h"
#include "error/native_error.h"
#include "region/region_config.h"

namespace auth {

inline constexpr std::string_view kClientId = "palvex-pc";
inline constexpr std::string_view kRedirectUri = "quorvel://auth/callback";

struct AuthConfig {
  std::string base_url;                            // https origin of the account service
  std::string region;                              // "global" or "cn"
  std::string client_id;                           // kClientId
  std::string redirect_uri;                        // kRedirectUri
  std::vector<std::string> authorization_origins;  // trusted origins of the authorization page
  std::string guest_signing_key;                   // blank: guest sign-in is off

  // From the resolved region: its `base`, its `region` code lower-cased and its authorization
  // origins. The guest-signing key comes from the build setting. Cannot fail.
  static AuthConfig from_region(const region::RegionConfig &config);
  // The same from the three values.
  static AuthConfig from_region(std::string_view base, std::string_view region,
                                std::vector<std::string> authorization_origins);

  // The parsed base URL, or "AUTH_UNAVAILABLE" when the base is not a plain https origin or the
  // fixed client values were changed.
  Result<Url> validate() const;
  // The request URL of an absolute service path, or "AUTH_UNAVAILABLE".
  Result<std::string> endpoint(std::string_view path) const;
  // True when the URL's origin equals one of `authorization_origins` byte for byte.
  bool is_authorization_origin(const Url &url) const;
  // True when guest sign-in is configured (the key is not blank).
  bool has_guest_signing_key() const;
};

}  // namespace auth
