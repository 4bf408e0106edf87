// The platform's secret store, reduced to what the credential vault needs: one named secret
// text per installation, looked up and stored. Implementations must be safe to call from
// several threads; the vault calls them only while it holds its file lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error/native_error.h"

namespace credentials {

namespace error_codes {
inline constexpr const char *kSecretStoreUnavailable = "SECRET_STORE_UNAVAILABLE";
}

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret stored under `name`; nullopt when there is none. Fails with
  // SECRET_STORE_UNAVAILABLE when the store cannot be reached or refuses.
  virtual Result<std::optional<std::string>> lookup(std::string_view name) = 0;
  // Stores `secret` under `name`, replacing an earlier one. Same error as `lookup`.
  virtual VoidResult store(std::string_view name, std::string_view secret) = 0;
};

// The Secret Service of the user's session (GNOME Keyring, KWallet, …) through libsecret,
// items kept under the application identifier's schema in the default collection. Building it
// contacts nothing; every call is one blocking round trip on the session bus.
std::shared_ptr<SecretStore> make_secret_service_store();

// An in-process store for tests and for runs without a session. `set_available(false)` makes
// every call fail as an unreachable store would.
class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> lookup(std::string_view name) override;
  VoidResult store(std::string_view name, std::string_view secret) override;
  void set_available(bool available);

 private:
  std::mutex mutex_;
  bool available_ = true;
  std::map<std::string, std::string, std::less<>> secrets_;
};

}  // namespace credentials
