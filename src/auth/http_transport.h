// HttpAuthTransport: AuthTransport over HTTPS. Stateless: every call builds its own client
// (certificates and host names verified, no redirects followed, no proxy while the system-proxy
// bypass is in force, otherwise only the proxy environment variables) and sends its request
// once. Safe from any number of threads.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "auth/transport.h"

namespace auth {

// Service paths.
inline constexpr std::string_view kGuestLoginPath = "/api/guests/login";
inline constexpr std::string_view kGuestTokensPath = "/api/guests/tokens";
inline constexpr std::string_view kUserTokensPath = "/api/users/tokens";
inline constexpr std::string_view kLogoutPath = "/api/users/logout";
inline constexpr std::string_view kAuthorizationRequestsPath = "/api/users/pc-auth/requests";
inline constexpr std::string_view kAuthorizationTokensPath = "/api/users/pc-auth/tokens";

// Time limits and trust roots. The defaults are the product's; tests shorten the limits and
// trust their own certificate authority.
struct TransportSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds logout_connect_timeout{std::chrono::seconds(3)};
  std::chrono::milliseconds logout_total_timeout{std::chrono::seconds(5)};
  std::string ca_file;  // empty: the system trust store
};

class HttpAuthTransport final : public AuthTransport {
 public:
  explicit HttpAuthTransport(TransportSettings settings = {}) : settings_(std::move(settings)) {}

  Result<GuestTokenData> login_guest(const AuthConfig &config, const DeviceMetadata &metadata) const override;
  Result<CreateAuthorizationResponse> create_authorization(
      const AuthConfig &config, std::string_view state, std::string_view code_challenge, const DeviceMetadata &metadata,
      const std::optional<std::string> &guest_access_token) const override;
  Result<TokenResponse> exchange(const AuthConfig &config, std::string_view authorization_code,
                                 std::string_view code_verifier, const DeviceMetadata &metadata,
                                 const std::optional<std::string> &guest_access_token) const override;
  Result<RefreshTokenData> refresh_user(const AuthConfig &config, const DeviceMetadata &metadata,
                                        std::string_view refresh_token) const override;
  Result<GuestTokenData> refresh_guest(const AuthConfig &config, const DeviceMetadata &metadata,
                                       std::string_view guest_refresh_token) const override;
  VoidResult logout(const AuthConfig &config, const DeviceMetadata &metadata,
                    std::string_view access_token) const override;

  const TransportSettings &settings() const { return settings_; }

 private:
  TransportSettings settings_;
};

// Server codes that end a session when a renewal's answer names them.
extern const std::vector<std::string_view> kAccountSessionEndingCodes;
extern const std::vector<std::string_view> kGuestSessionEndingCodes;

// The text the guest login signs: user agent, device id, timestamp and nonce, unseparated.
std::string guest_signed_text(const DeviceMetadata &metadata, std::int64_t timestamp_ms, std::string_view nonce);
// HMAC-SHA256 of the signed text keyed with the bytes of `key`, as 64 lower-case hex digits.
std::string guest_signature(std::string_view key, std::string_view signed_text);

// "AUTH_CODE_REJECTED" ("The desktop token response was invalid.") unless both tokens are
// non-empty, 1 <= expires_in <= 366 days, the account id is non-blank and at most 256 bytes and
// the display name at most 256 bytes.
VoidResult validate_token_response(const TokenResponse &response);

}  // namespace auth
