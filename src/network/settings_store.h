// The two application-setting operations of the store that this module and the region use, as
// a small interface so that they can be tested with a store that fails on purpose.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/native_error.h"

namespace network {

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // nullopt for a key never written.
  virtual Result<std::optional<nlohmann::json>> load_app_setting(std::string_view key) = 0;
  virtual VoidResult save_app_setting(std::string_view key, const nlohmann::json &value) = 0;
};

// Adapts any store with the same two members (storage::StorageManager) to the interface.
template <class Store>
class SettingsOf final : public SettingsStore {
 public:
  explicit SettingsOf(Store &store) : store_(store) {}
  Result<std::optional<nlohmann::json>> load_app_setting(std::string_view key) override {
    return store_.load_app_setting(key);
  }
  VoidResult save_app_setting(std::string_view key, const nlohmann::json &value) override {
    return store_.save_app_setting(key, value);
  }

 private:
  Store &store_;
};

}  // namespace network
