// The credential vault: sign-in tokens per local profile, one small JSON file per profile in
// "<data directory>/credentials", every token sealed under a key kept in the secret store.
// The vault knows nothing of token contents: it maps (profile id, kind) to a text.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/sealing.h"
#include "credentials/secret_store.h"
#include "error/native_error.h"
#include "models/records.h"

namespace credentials {

namespace error_codes {
inline constexpr const char *kProfileIsolationViolation = "PROFILE_ISOLATION_VIOLATION";
inline constexpr const char *kCredentialInvalid = "CREDENTIAL_INVALID";
inline constexpr const char *kCredentialUnavailable = "CREDENTIAL_UNAVAILABLE";
}  // namespace error_codes

// Safe to call from several threads at once.
class CredentialVault {
 public:
  virtual ~CredentialVault() = default;
  // Stores `value` exactly as given under `kind`, keeping the profile's other kinds.
  // PROFILE_ISOLATION_VIOLATION, CREDENTIAL_INVALID (blank value), CREDENTIAL_UNAVAILABLE.
  virtual VoidResult save(std::string_view profile_id, models::CredentialKind kind, std::string_view value) = 0;
  // The stored value, or nullopt when the profile has none of that kind.
  virtual Result<std::optional<std::string>> read(std::string_view profile_id, models::CredentialKind kind) = 0;
  // Removes every token of the profile; a profile without tokens is no error. Never reads the
  // file, so a damaged one can always be removed.
  virtual VoidResult delete_profile(std::string_view profile_id) = 0;
};

// The lock that serialises every read-modify-write of credential files. One per process
// (`process_file_lock`); always the innermost lock. An operation that ends by an exception
// while holding it marks it broken, and every later operation then fails with
// CREDENTIAL_UNAVAILABLE instead of working on a state it cannot trust.
struct VaultLock {
  std::mutex mutex;
  bool broken = false;
};
VaultLock &process_file_lock();

// Name of the vault key's entry in the secret store.
inline constexpr std::string_view kVaultKeyName = "credential-vault-key";
// Associated data that binds a sealed value to its profile (canonical id) and kind.
std::string seal_context(std::string_view canonical_profile_id, models::CredentialKind kind);

// The content of one credential file, tokens unsealed.
struct CredentialFile {
  std::uint32_t version = 1;
  std::map<models::CredentialKind, std::string> credentials;
};

class FileCredentialVault final : public CredentialVault {
 public:
  // Touches neither the disk nor the secret store; the directory is made by the first save
  // and the vault key is fetched (and on the first save created) when a value needs it.
  FileCredentialVault(const std::filesystem::path &data_directory, std::shared_ptr<SecretStore> secrets,
                      VaultLock &lock = process_file_lock());

  VoidResult save(std::string_view profile_id, models::CredentialKind kind, std::string_view value) override;
  Result<std::optional<std::string>> read(std::string_view profile_id, models::CredentialKind kind) override;
  VoidResult delete_profile(std::string_view profile_id) override;

  const std::filesystem::path &directory() const { return directory_; }
  // The profile's file, named by the canonical form of the id, so every textual form of one
  // id names the same file and no other text reaches the file system.
  Result<std::filesystem::path> path(std::string_view profile_id) const;
  // Reads and validates one credential file; a missing file is an empty one. Requires the lock.
  Result<CredentialFile> load(const std::filesystem::path &file);

 private:
  // The vault key; `create` makes and stores one when the secret store has none.
  Result<sealing::VaultKey> vault_key(bool create);
  VoidResult write(const std::filesystem::path &file, const CredentialFile &content);
  template <class Body>
  auto locked(Body &&body) -> decltype(body());

  std::filesystem::path directory_;
  std::shared_ptr<SecretStore> secrets_;
  VaultLock &lock_;
  std::optional<sealing::VaultKey> key_;  // guarded by lock_
};

}  // namespace credentials
