// AuthTransport: the six requests of the account service's sign-in interface. Every operation
// blocks the calling thread (run it on the blocking pool) and returns its record or a
// NativeError whose `retryable` tells the caller whether stored credentials may stay.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_config.h"
#include "auth/device_metadata.h"
#include "auth/wire.h"
#include "error/native_error.h"

namespace auth {

class AuthTransport {
 public:
  virtual ~AuthTransport() = default;

  virtual Result<GuestTokenData> login_guest(const AuthConfig &config, const DeviceMetadata &metadata) const = 0;
  virtual Result<CreateAuthorizationResponse> create_authorization(
      const AuthConfig &config, std::string_view state, std::string_view code_challenge, const DeviceMetadata &metadata,
      const std::optional<std::string> &guest_access_token) const = 0;
  virtual Result<TokenResponse> exchange(const AuthConfig &config, std::string_view authorization_code,
                                         std::string_view code_verifier, const DeviceMetadata &metadata,
                                         const std::optional<std::string> &guest_access_token) const = 0;
  virtual Result<RefreshTokenData> refresh_user(const AuthConfig &config, const DeviceMetadata &metadata,
                                                std::string_view refresh_token) const = 0;
  virtual Result<GuestTokenData> refresh_guest(const AuthConfig &config, const DeviceMetadata &metadata,
                                               std::string_view guest_refresh_token) const = 0;
  virtual VoidResult logout(const AuthConfig &config, const DeviceMetadata &metadata,
                            std::string_view access_token) const = 0;
};

}  // namespace auth
