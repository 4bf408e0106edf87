// The store's two setting operations over a map, with failures on demand and call counts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "network/settings_store.h"

namespace test_support {

// Tests set up and inspect this fake directly through its public members, which start empty, zero
// and false.
class FakeSettings final : public network::SettingsStore {
 public:
  Result<std::optional<nlohmann::json>> load_app_setting(std::string_view key) override {
    // Counted before the failure check, so a load that fails still shows in the total.
    ++loads;
    if (fail_loads) return fail("STORAGE_INIT_FAILED", "disk gone");
    auto found = values.find(std::string(key));
    // A missing key is a success holding an empty optional, which callers can tell apart from the
    // failure above.
    if (found == values.end()) return std::optional<nlohmann::json>();
    return std::optional<nlohmann::json>(found->second);
  }
  VoidResult save_app_setting(std::string_view key, const nlohmann::json &value) override {
    ++saves;
    // Returns before the map is touched, so a failed save keeps the old value.
    if (fail_saves) return fail("READ_ONLY_SAFE_MODE", "Local storage is in read-only safe mode.");
    values[std::string(key)] = value;
    return {};
  }

  std::map<std::string, nlohmann::json> values;
  bool fail_loads = false;
  bool fail_saves = false;
  int loads = 0;
  int saves = 0;
};

}  // namespace test_support
