// The only file of this module that sees GLib: libsecret's API is built on it.
#include <libsecret/secret.h>

#include <string>

#include "credentials/secret_store.h"
#include "support/build_identity.h"

namespace credentials {
namespace {

// The schema holds a pointer into this string's buffer, so the string must outlive the schema and
// stay unchanged.
const std::string kSchemaName = std::string(build_identity::kAppIdentifier) + ".CredentialVault";

SecretSchema make_schema() {
  // Value initialisation zeroes the unused attribute slots, and the first one without a name ends
  // the list for libsecret.
  SecretSchema value{};
  value.name = kSchemaName.c_str();
  value.flags = SECRET_SCHEMA_NONE;
  value.attributes[0].name = "name";
  value.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
  return value;
}

const SecretSchema *schema() {
  // Built on the first call; the language guards this initialisation against concurrent callers.
  static const SecretSchema value = make_schema();
  return &value;
}

// Takes over `error` and frees it once its text is copied, so callers must not touch it
// afterwards. A null error gives the bare message.
std::unexpected<NativeError> failure(GError *error) {
  std::string message = "The secret store is not available";
  if (error != nullptr) {
    message += ": ";
    message += error->message;
    g_error_free(error);
  }
  message += ".";
  return fail(error_codes::kSecretStoreUnavailable, std::move(message));
}

class SecretServiceStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> lookup(std::string_view name) override {
    // A view need not end in NUL, which the C interface requires, hence the copy.
    std::string key(name);
    GError *error = nullptr;
    gchar *secret = secret_password_lookup_sync(schema(), nullptr, &error, "name", key.c_str(), nullptr);
    if (error != nullptr) {
      if (secret != nullptr) secret_password_free(secret);
      return failure(error);
    }
    // Null without an error means that no item matches, which is an answer and not a failure.
    if (secret == nullptr) return std::optional<std::string>{};
    std::optional<std::string> result{std::string(secret)};
    secret_password_free(secret);
    return result;
  }

  VoidResult store(std::string_view name, std::string_view secret) override {
    std::string key(name);
    std::string value(secret);
    std::string label = std::string(build_identity::kProductName) + " " + key;
    GError *error = nullptr;
    gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, &error, "name", key.c_str(), nullptr);
    // Either sign of failure counts; `error` may be null here, which `failure` accepts.
    if (!stored || error != nullptr) return failure(error);
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace credentials
