/*
 * Keeps named secrets in a map behind one mutex. While the availability flag is off, lookups and
 * stores fail before they touch the map, so its entries are still there once the flag is on again.
 */
#include "credentials/secret_store.h"

namespace credentials {
namespace {

std::unexpected<NativeError> unreachable() {
  return fail(error_codes::kSecretStoreUnavailable, "The secret store is not available.");
}

}  // namespace

Result<std::optional<std::string>> MemorySecretStore::lookup(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!available_) return unreachable();
  // The map's transparent comparator lets the view be searched without building a string.
  auto found = secrets_.find(name);
  if (found == secrets_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{found->second};
}

VoidResult MemorySecretStore::store(std::string_view name, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (!available_) return unreachable();
  secrets_.insert_or_assign(std::string(name), std::string(secret));
  return {};
}

void MemorySecretStore::set_available(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

}  // namespace credentials
