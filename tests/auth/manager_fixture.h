// A store on a temporary directory, an in-memory vault whose operations can be made to fail, a
// scripted transport, and the account-session manager built on them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "auth/session_manager.h"
#include "auth/trace.h"
#include "support/clock.h"
#include "support/temp_dir.h"

namespace auth_test {

// Milliseconds since the epoch. The fixture stops the clock here, so tests can write expiries as
// exact offsets from it.
inline constexpr std::int64_t kNow = 1'700'000'000'000;

using test_support::TempDir;

// Tokens per (profile, kind); `fail_save`, `fail_read`, `fail_delete` make the next matching
// operations fail.
class MemoryVault final : public credentials::CredentialVault {
 public:
  VoidResult save(std::string_view profile_id, models::CredentialKind kind, std::string_view value) override {
    std::lock_guard lock(mutex_);
    // The counter goes down with each refusal, so a value of 1 refuses one call and lets the next
    // succeed. The refusal returns before the map is touched, leaving earlier tokens as they were.
    if (fail_save > 0) {
      --fail_save;
      return fail("CREDENTIAL_UNAVAILABLE", "save refused");
    }
    tokens_[std::string(profile_id)][kind] = std::string(value);
    return {};
  }
  Result<std::optional<std::string>> read(std::string_view profile_id, models::CredentialKind kind) override {
    std::lock_guard lock(mutex_);
    if (fail_read > 0) {
      --fail_read;
      return fail("CREDENTIAL_UNAVAILABLE", "read refused");
    }
    auto profile = tokens_.find(std::string(profile_id));
    // A missing profile or kind is a successful read of an empty optional; only a refused read is
    // an error. The manager's status tests depend on that difference.
    if (profile == tokens_.end()) return std::optional<std::string>();
    auto token = profile->second.find(kind);
    if (token == profile->second.end()) return std::optional<std::string>();
    return std::optional<std::string>(token->second);
  }
  VoidResult delete_profile(std::string_view profile_id) override {
    std::lock_guard lock(mutex_);
    if (fail_delete > 0) {
      --fail_delete;
      return fail("CREDENTIAL_UNAVAILABLE", "delete refused");
    }
    // Erasing an unknown profile still succeeds, so a resumed logout can repeat the deletion.
    tokens_.erase(std::string(profile_id));
    return {};
  }
  // An entry appears only with its first token and is erased as a whole, so its presence means
  // that a token is stored.
  bool has_any(const std::string &profile_id) {
    std::lock_guard lock(mutex_);
    return tokens_.contains(profile_id);
  }

  // Tests write these counters without taking the mutex, so set them while no vault call is
  // running.
  int fail_save = 0;
  int fail_read = 0;
  int fail_delete = 0;

 private:
  std::mutex mutex_;
  std::map<std::string, std::map<models::CredentialKind, std::string>> tokens_;
};

// Every call is counted; a call without a script fails with a network error.
class ScriptedTransport final : public auth::AuthTransport {
 public:
  using Guest = std::function<Result<auth::GuestTokenData>()>;
  using User = std::function<Result<auth::RefreshTokenData>()>;

  Result<auth::GuestTokenData> login_guest(const auth::AuthConfig &, const auth::DeviceMetadata &) const override {
    // Counted before the script runs, so a script that reads the counter sees its own call
    // included.
    ++logins;
    // An empty std::function tests as false, which is how an unscripted call ends up with the
    // network error.
    return on_login ? on_login() : fail_retryable("AUTH_NETWORK_FAILED", "down");
  }
  Result<auth::CreateAuthorizationResponse> create_authorization(const auth::AuthConfig &, std::string_view,
                                                                 std::string_view, const auth::DeviceMetadata &,
                                                                 const std::optional<std::string> &) const override {
    return on_create ? on_create() : fail_retryable("AUTH_NETWORK_FAILED", "down");
  }
  Result<auth::TokenResponse> exchange(const auth::AuthConfig &, std::string_view, std::string_view,
                                       const auth::DeviceMetadata &,
                                       const std::optional<std::string> &) const override {
    // Has neither a script nor a counter, so each exchange fails with the same retryable error.
    return fail_retryable("AUTH_NETWORK_FAILED", "down");
  }
  Result<auth::RefreshTokenData> refresh_user(const auth::AuthConfig &, const auth::DeviceMetadata &,
                                              std::string_view) const override {
    ++user_refreshes;
    return on_refresh_user ? on_refresh_user() : fail_retryable("AUTH_NETWORK_FAILED", "down");
  }
  Result<auth::GuestTokenData> refresh_guest(const auth::AuthConfig &, const auth::DeviceMetadata &,
                                             std::string_view) const override {
    ++guest_refreshes;
    return on_refresh_guest ? on_refresh_guest() : fail_retryable("AUTH_NETWORK_FAILED", "down");
  }
  VoidResult logout(const auth::AuthConfig &, const auth::DeviceMetadata &, std::string_view token) const override {
    // Counts attempts, not successes: a logout that is made to fail is counted and its token
    // recorded as well.
    ++logouts;
    last_logout_token = std::string(token);
    return logout_fails ? fail_retryable("AUTH_NETWORK_FAILED", "down") : VoidResult{};
  }

  Guest on_login, on_refresh_guest;
  std::function<Result<auth::CreateAuthorizationResponse>()> on_create;
  User on_refresh_user;
  bool logout_fails = false;
  // Mutable because the transport interface is const, and atomic so that calls from several
  // threads are counted correctly.
  mutable std::atomic<int> logins{0}, guest_refreshes{0}, user_refreshes{0}, logouts{0};
  // Unlike the counters this is a plain string, so read it only after the logout call has
  // returned.
  mutable std::string last_logout_token;
};

// The refresh token is derived from the access token, so "a" gives "a-refresh". By default
// `expires` lies one hour after kNow (3,600,000 ms); the last value stays one day after it
// (86,400,000 ms) whatever `expires` is.
inline auth::GuestTokenData guest_tokens(const std::string &access, std::int64_t expires = kNow + 3'600'000) {
  return auth::GuestTokenData{access, access + "-refresh", expires, kNow + 86'400'000};
}

struct Recorded {
  std::string event;
  nlohmann::json metadata;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is fixed before the store and the manager exist, so times they take while being
    // set up are already kNow.
    set_now(kNow);
    auth::set_auth_event_observer([this](diagnostics::Level, std::string_view event, const nlohmann::json &metadata) {
      std::lock_guard lock(events_mutex);
      // The event name arrives as a view, so it is copied to outlast the callback.
      events.push_back({std::string(event), metadata});
    });
    store = std::make_shared<storage::StorageManager>(dir.path() / "data");
    // A fatal failure here leaves SetUp early with the manager still null; GoogleTest then skips
    // the test body but still runs TearDown.
    ASSERT_TRUE(store->initialize().has_value());
    vault = std::make_shared<MemoryVault>();
    transport = std::make_shared<ScriptedTransport>();
    manager = make_manager(valid_config());
  }
  void TearDown() override {
    // The observer is global and captures this fixture, so it must be removed before the fixture
    // is destroyed.
    auth::set_auth_event_observer(nullptr);
    support::reset_clock();
  }

  static auth::AuthConfig valid_config() {
    return auth::AuthConfig::from_region("https://accounts.example.test", "GLOBAL", {"https://accounts.example.test"});
  }
  // Each manager shares the store, vault and transport, so a second one sees the same persisted
  // data under another configuration.
  std::unique_ptr<auth::AuthSessionManager> make_manager(auth::AuthConfig config) {
    return std::make_unique<auth::AuthSessionManager>(store, vault, transport, std::move(config));
  }
  static void set_now(std::int64_t ms) {
    // Captures a fixed value: time stands still until the next set_now.
    support::set_clock_for_tests([ms] { return support::SystemTimePoint(std::chrono::milliseconds(ms)); });
  }

  // An account profile made current.
  models::ProfileSummary account_profile(const std::string &account_id = "acct-1") {
    auto profile = store->create_account_profile(account_id, "Reader");
    EXPECT_TRUE(profile.has_value());
    EXPECT_TRUE(store->switch_profile_after_logout(profile->id).has_value());
    // This summary was taken before the switch, so it describes the profile as it was created.
    return *profile;
  }
  models::ProfileSummary current() { return store->current_profile().value(); }

  // Returns copies made under the lock, in recording order, so a test can inspect them while
  // further events arrive.
  std::vector<Recorded> events_named(std::string_view name) {
    std::lock_guard lock(events_mutex);
    std::vector<Recorded> out;
    for (const Recorded &record : events) {
      if (record.event == name) out.push_back(record);
    }
    return out;
  }
  void clear_events() {
    std::lock_guard lock(events_mutex);
    events.clear();
  }

  // Members are destroyed in reverse order, so the fixture lets go of the manager and the store
  // before the directory goes.
  TempDir dir;
  std::shared_ptr<storage::StorageManager> store;
  std::shared_ptr<MemoryVault> vault;
  std::shared_ptr<ScriptedTransport> transport;
  std::unique_ptr<auth::AuthSessionManager> manager;
  std::mutex events_mutex;
  std::vector<Recorded> events;
};

}  // namespace auth_test
