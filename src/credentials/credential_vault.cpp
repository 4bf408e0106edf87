/*
 * Keeps each profile's credentials in a JSON file of its own, with the values sealed under one key
 * held in the secret store. Saving loads the whole file, changes one kind and writes a complete
 * replacement; reading loads the same way and picks one kind; deleting just unlinks. The public
 * operations work out the path first and then run under the shared lock, which covers both the
 * load-and-write sequence and the cached key. load, write and vault_key take no lock themselves
 * and must be called with it held.
 */
#include "credentials/credential_vault.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "credentials/unicode_space.h"
#include "support/atomic_file.h"
#include "support/uuid.h"

namespace credentials {
namespace {

constexpr std::string_view kDirectoryName = "credentials";
constexpr const char *kUnavailableMessage = "The local credential store is unavailable.";

// Storage, parsing and key failures all end in this one retryable error; a bad profile id and a
// blank value have errors of their own.
std::unexpected<NativeError> unavailable() {
  return fail_retryable(error_codes::kCredentialUnavailable, kUnavailableMessage);
}

// The profile of a credential file is its name's canonical id.
std::string seal_context_of(const std::filesystem::path &file, models::CredentialKind kind) {
  // path() names the file after the canonical id, so the stem is that id. A file moved to another
  // profile's name is thus read with a different context from the one it was sealed with.
  return seal_context(file.stem().string(), kind);
}

// nullopt: the file does not exist.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path &file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as empty. If a permission or I/O error did too, the next save
    // would replace the stored credentials with a single new one.
    if (errno == ENOENT) return std::optional<std::string>{};
    return unavailable();
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return unavailable();
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(text)};
}

// The file's members with the structural rules applied: a JSON object holding "version" (an
// unsigned 32-bit integer) and "credentials" (an object of the four kinds to strings), each
// exactly once; unknown members ignored; a kind given twice keeps the later value.
Result<CredentialFile> parse_file(const std::string &text) {
  using Json = nlohmann::json;
  std::set<std::string> top_level_keys;
  bool duplicate = false;
  // The parsed object keeps one value per name, so repeats can be seen only while parsing.
  // Top-level keys arrive at depth 1 and the kinds inside "credentials" at depth 2, which is why a
  // repeated kind is not counted.
  auto watch_duplicates = [&](int depth, Json::parse_event_t event, Json &parsed) {
    if (depth == 1 && event == Json::parse_event_t::key && parsed.is_string()) {
      const auto &key = parsed.get_ref<const std::string &>();
      if ((key == "version" || key == "credentials") && !top_level_keys.insert(key).second) duplicate = true;
    }
    return true;
  };
  Json document = Json::parse(text, watch_duplicates, /*allow_exceptions=*/false);
  if (document.is_discarded() || duplicate || !document.is_object()) return unavailable();
  auto version = document.find("version");
  auto stored = document.find("credentials");
  if (version == document.end() || stored == document.end()) return unavailable();
  // The range is checked before the narrowing cast below: 4294967297 would otherwise become 1 and
  // pass as the supported version.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return unavailable();
  if (!stored->is_object()) return unavailable();
  CredentialFile content;
  content.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  for (const auto &[key, value] : stored->items()) {
    auto kind = models::credential_kind_from_key(key);
    // An unknown kind refuses the file instead of being skipped, because the next save writes back
    // only what CredentialFile holds and would drop it.
    if (!kind || !value.is_string()) return unavailable();
    content.credentials[*kind] = value.get<std::string>();
  }
  return content;
}

// ".tmp" and six random letters or digits.
std::string temporary_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".tmp";
  while (name.size() < 10) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) std::abort();
    // Byte 247 gives index 61, the last character; 248 to 255 are drawn again, as they would
    // favour the first eight.
    if (byte < 248) name += kAlphabet[byte % kAlphabet.size()];  // 248 = 4 * 62: no bias
  }
  return name;
}

bool write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0 && errno == EINTR) continue;
    // write may take only part of the data, so the loop goes on with the rest; a zero result
    // counts as failure so that it cannot spin.
    if (written <= 0) return false;
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The directory and every missing ancestor are made open to their owner only.
VoidResult make_private_directory(const std::filesystem::path &directory) {
  std::vector<std::filesystem::path> missing;
  std::error_code error;
  // Collects missing directories from the deepest up, and the loop below creates them in reverse
  // so that each parent exists first. The root is its own parent, hence the break.
  for (auto at = directory; !at.empty() && !std::filesystem::exists(at, error); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    // EEXIST is accepted because another process may have made the directory since the check.
    if (::mkdir(at->c_str(), 0700) != 0 && errno != EEXIST) return unavailable();
  }
  // An existing directory may have been made with a wider mode.
  if (::chmod(directory.c_str(), 0700) != 0) return unavailable();
  return {};
}

}  // namespace

// Sealing and unsealing both use this text, so changing it changes the context under which files
// already on disk are read.
std::string seal_context(std::string_view canonical_profile_id, models::CredentialKind kind) {
  return "quorvel-credential\n" + std::string(canonical_profile_id) + "\n" + std::string(models::to_text(kind));
}

// Vaults over the same directory must share a lock, or two saves could load the same content and
// the later write would undo the earlier one.
VaultLock &process_file_lock() {
  static VaultLock lock;
  return lock;
}

FileCredentialVault::FileCredentialVault(const std::filesystem::path &data_directory,
                                         std::shared_ptr<SecretStore> secrets, VaultLock &lock)
    : directory_(data_directory / kDirectoryName), secrets_(std::move(secrets)), lock_(lock) {}

// An exception leaves the lock marked broken, and later calls by any vault sharing it then fail at
// once. Ordinary error results do not mark it.
template <class Body>
auto FileCredentialVault::locked(Body &&body) -> decltype(body()) {
  std::lock_guard guard(lock_.mutex);
  if (lock_.broken) return unavailable();
  try {
    return body();
  } catch (...) {
    lock_.broken = true;
    return unavailable();
  }
}

// The file name is built from the parsed id, never from the caller's text, so no path separator in
// the input can reach it.
Result<std::filesystem::path> FileCredentialVault::path(std::string_view profile_id) const {
  auto uuid = support::Uuid::parse(profile_id);
  if (!uuid) return fail(error_codes::kProfileIsolationViolation, "The credential profile identifier is invalid.");
  return directory_ / (uuid->to_string() + ".json");
}

Result<sealing::VaultKey> FileCredentialVault::vault_key(bool create) {
  if (key_) return *key_;
  if (!secrets_) return unavailable();
  auto stored = secrets_->lookup(kVaultKeyName);
  if (!stored) return unavailable();
  // A failed lookup has already returned; an empty result means there is no key yet. Confusing the
  // two would replace a key that existing files still depend on.
  if (!*stored) {
    // Without `create` the caller already holds a sealed value, which a new key could not open.
    if (!create) return unavailable();
    // Read back what the store holds, so a key stored meanwhile by another process wins.
    if (!secrets_->store(kVaultKeyName, sealing::encode_key(sealing::random_key()))) return unavailable();
    stored = secrets_->lookup(kVaultKeyName);
    if (!stored || !*stored) return unavailable();
  }
  auto key = sealing::decode_key(**stored);
  if (!key) return unavailable();
  key_ = *key;
  return *key;
}

Result<CredentialFile> FileCredentialVault::load(const std::filesystem::path &file) {
  auto text = read_whole_file(file);
  if (!text) return std::unexpected(text.error());
  if (!*text) return CredentialFile{};
  auto content = parse_file(**text);
  if (!content) return content;
  if (content->version != 1) return unavailable();
  for (auto &[kind, value] : content->credentials) {
    // The key is fetched only when a sealed value turns up. Other values are taken as they stand
    // and get sealed at the next save, since write seals each entry.
    if (sealing::is_sealed(value)) {
      auto key = vault_key(/*create=*/false);
      if (!key) return std::unexpected(key.error());
      auto plain = sealing::unseal(*key, value, seal_context_of(file, kind));
      if (!plain) return unavailable();
      value = std::move(*plain);
    }
    // One damaged value makes the whole file untrustworthy, not only that kind.
    if (is_blank(value)) return unavailable();
  }
  return content;
}

// Everything goes into a new file in the same directory, which is then renamed over the old one,
// so a reader finds either the old content or the new, never a part.
VoidResult FileCredentialVault::write(const std::filesystem::path &file, const CredentialFile &content) {
  if (!make_private_directory(directory_)) return unavailable();
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = directory_ / temporary_name();
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_EXCL refuses a name already in use; only that case is worth another random name.
    if (fd < 0 && errno != EEXIST) return unavailable();
  }
  if (fd < 0) return unavailable();
  auto discard = [&] {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return unavailable();
  };
  // The umask may have cleared bits of the mode given to open; this sets it exactly.
  if (::fchmod(fd, 0600) != 0) return discard();

  nlohmann::ordered_json document;
  document["version"] = content.version;
  document["credentials"] = nlohmann::ordered_json::object();
  for (const auto &[kind, value] : content.credentials) {
    auto key = vault_key(/*create=*/true);
    if (!key) return discard();
    auto sealed = sealing::seal(*key, value, seal_context_of(file, kind));
    if (!sealed) return discard();
    document["credentials"][std::string(models::to_text(kind))] = std::move(*sealed);
  }
  // The data is synced before the rename, or a power cut could leave the final name on incomplete
  // content.
  if (!write_all(fd, document.dump()) || ::fsync(fd) != 0) return discard();
  int closed = ::close(fd);
  // The descriptor is spent even if close reported an error, so discard must not close it again.
  fd = -1;
  if (closed != 0 || ::rename(temporary.c_str(), file.c_str()) != 0) return discard();
  // The new file is in place; a failed directory sync only weakens durability after a power
  // cut and must not report the save as failed.
  (void)support::sync_directory(directory_);
  return {};
}

VoidResult FileCredentialVault::save(std::string_view profile_id, models::CredentialKind kind, std::string_view value) {
  auto file = path(profile_id);
  if (!file) return std::unexpected(file.error());
  // load refuses a file holding a blank value, so storing one would make the profile's other
  // credentials unreadable too.
  if (is_blank(value)) return fail(error_codes::kCredentialInvalid, "An empty credential cannot be stored.");
  return locked([&]() -> VoidResult {
    auto content = load(*file);
    // A file that cannot be loaded stops the save, so it is not overwritten.
    if (!content) return std::unexpected(content.error());
    content->credentials[kind] = std::string(value);
    return write(*file, *content);
  });
}

// An empty optional means that the file or the kind is absent. Damage to another kind in the file
// is still an error, because load checks all of them.
Result<std::optional<std::string>> FileCredentialVault::read(std::string_view profile_id, models::CredentialKind kind) {
  auto file = path(profile_id);
  if (!file) return std::unexpected(file.error());
  return locked([&]() -> Result<std::optional<std::string>> {
    auto content = load(*file);
    if (!content) return std::unexpected(content.error());
    auto found = content->credentials.find(kind);
    if (found == content->credentials.end()) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(found->second)};
  });
}

// Nothing is loaded, so a profile can be deleted even when its file is damaged or the key is
// unavailable. A missing file counts as success, which makes repeated deletion harmless.
VoidResult FileCredentialVault::delete_profile(std::string_view profile_id) {
  auto file = path(profile_id);
  if (!file) return std::unexpected(file.error());
  return locked([&]() -> VoidResult {
    if (::unlink(file->c_str()) != 0 && errno != ENOENT) return unavailable();
    return {};
  });
}

}  // namespace credentials
