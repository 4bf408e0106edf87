#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "network/network_settings.h"
#include "support/fake_settings.h"

namespace {

using network::NetworkSettings;
using nlohmann::json;

// The store's two setting operations over a map, with failures on demand.
using test_support::FakeSettings;

const network::SupportCheck kSupported = [] { return true; };
const network::SupportCheck kUnsupported = [] { return false; };

// The one reader of the preference for every caller: only a JSON boolean means what it says;
// anything else written there reads as false (a value that stops the start or the menu could
// never be repaired from inside the application).
TEST(NetworkSettings, SavedPreferenceReadsOnlyBooleansAndEverythingElseAsFalse) {
  struct Case {
    std::optional<json> saved;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, false},  {json(true), true}, {json(false), false},   {json("true"), false},   {json("yes"), false},
      {json(nullptr), false}, {json(1), false},   {json::array(), false}, {json::object(), false},
  };
  for (const auto &test : cases) {
    FakeSettings store;
    if (test.saved) store.values[std::string(network::kIgnoreSystemProxyKey)] = *test.saved;
    auto preference = network::saved_preference(store);
    const std::string label = test.saved ? test.saved->dump() : "absent";
    ASSERT_TRUE(preference) << label;
    EXPECT_EQ(*preference, test.expected) << label;
    // get_settings, which the menu and the commands use, reads it the same way.
    auto settings = network::get_settings(store, network::ProxyBypass{}, kSupported);
    ASSERT_TRUE(settings) << label;
    EXPECT_EQ(settings->ignore_system_proxy, test.expected) << label;
  }
  FakeSettings broken;
  broken.fail_loads = true;
  auto failed = network::saved_preference(broken);
  ASSERT_FALSE(failed);
  EXPECT_STREQ(failed.error().code, "STORAGE_INIT_FAILED");
}

TEST(NetworkSettings, InitializeFixesTheFlagOnceFromPreferenceAndSupport) {
  struct Case {
    const char *name;
    std::optional<json> saved;
    bool supported;
    bool expected;
    int support_asks;
  };
  const Case cases[] = {
      {"absent", std::nullopt, true, false, 0},
      {"saved false", json(false), true, false, 0},
      {"saved true, supported", json(true), true, true, 1},
      {"saved true, unsupported", json(true), false, false, 1},
      {"saved text counts as false", json("yes"), true, false, 0},
  };
  for (const auto &test : cases) {
    FakeSettings store;
    if (test.saved) store.values[std::string(network::kIgnoreSystemProxyKey)] = *test.saved;
    network::ProxyBypass cell;
    int asks = 0;
    network::SupportCheck check = [&] {
      ++asks;
      return test.supported;
    };
    ASSERT_TRUE(network::initialize(store, cell, check)) << test.name;
    EXPECT_EQ(cell.get(), test.expected) << test.name;
    EXPECT_EQ(asks, test.support_asks) << test.name;

    auto again = network::initialize(store, cell, check);
    ASSERT_FALSE(again) << test.name;
    EXPECT_STREQ(again.error().code, network::codes::kAlreadyInitialized);
    EXPECT_EQ(again.error().message, "Network policy is already initialized.");
    EXPECT_EQ(cell.get(), test.expected) << "the first value stays";
  }

  FakeSettings broken;
  broken.fail_loads = true;
  network::ProxyBypass untouched;
  auto failed = network::initialize(broken, untouched, kSupported);
  ASSERT_FALSE(failed);
  EXPECT_STREQ(failed.error().code, "STORAGE_INIT_FAILED");
  EXPECT_FALSE(untouched.get());
}

TEST(NetworkSettings, GetAndSaveReportTheSavedAndTheEffectiveValue) {
  FakeSettings store;
  network::ProxyBypass cell;
  store.values[std::string(network::kIgnoreSystemProxyKey)] = true;
  auto before = network::get_settings(store, cell, kSupported);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, (NetworkSettings{true, false, true, std::nullopt})) << "not in force before initialize";
  EXPECT_EQ(
      before->to_json().dump(),
      R"({"ignoreSystemProxy":true,"effectiveIgnoreSystemProxy":false,"supported":true,"unsupportedReason":null})");

  ASSERT_TRUE(network::initialize(store, cell, kSupported));
  auto saved_false = network::save_settings(store, false, cell, kSupported);
  ASSERT_TRUE(saved_false);
  EXPECT_EQ(*saved_false, (NetworkSettings{false, true, true, std::nullopt})) << "takes effect at the next start";
  EXPECT_EQ(store.values.at(std::string(network::kIgnoreSystemProxyKey)), json(false));

  auto unsupported = network::get_settings(store, cell, kUnsupported);
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(
      unsupported->to_json().dump(),
      R"({"ignoreSystemProxy":false,"effectiveIgnoreSystemProxy":true,"supported":false,"unsupportedReason":"platformUnsupported"})");
}

TEST(NetworkSettings, SaveRefusesWhatCannotTakeEffectAndRepairsBadValues) {
  FakeSettings store;
  network::ProxyBypass cell;
  store.values[std::string(network::kIgnoreSystemProxyKey)] = true;
  auto refused = network::save_settings(store, true, cell, kUnsupported);
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().code, network::codes::kProxyUnsupported);
  EXPECT_EQ(refused.error().message, "Full application proxy bypass is not supported on this platform.");
  EXPECT_EQ(store.values.at(std::string(network::kIgnoreSystemProxyKey)), json(true));
  EXPECT_TRUE(network::save_settings(store, false, cell, kUnsupported));

  store.values[std::string(network::kIgnoreSystemProxyKey)] = "true";
  auto invalid = network::get_settings(store, cell, kSupported);
  ASSERT_TRUE(invalid);
  EXPECT_FALSE(invalid->ignore_system_proxy);
  auto repaired = network::save_settings(store, true, cell, kSupported);
  ASSERT_TRUE(repaired);
  EXPECT_TRUE(repaired->ignore_system_proxy);

  store.fail_saves = true;
  auto read_only = network::save_settings(store, false, cell, kSupported);
  ASSERT_FALSE(read_only);
  EXPECT_STREQ(read_only.error().code, "READ_ONLY_SAFE_MODE");
  EXPECT_EQ(store.values.at(std::string(network::kIgnoreSystemProxyKey)), json(true));
}

class WebviewConfigurationTest : public ::testing::Test {
 protected:
  WebviewConfigurationTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~WebviewConfigurationTest() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST_F(WebviewConfigurationTest, AlwaysOpensCrossOriginAndStartsTheRelayOnlyForTheBypass) {
  const std::vector<std::string> patterns = {"http://*/*", "https://*/*"};
  auto direct = network::webview_configuration(false, true, io_.get_executor(), kSupported);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->config.cors_allowlist, patterns);
  EXPECT_FALSE(direct->config.socks5_proxy_url);
  EXPECT_FALSE(direct->relay);

  auto bypass = network::webview_configuration(true, true, io_.get_executor(), kSupported);
  ASSERT_TRUE(bypass);
  EXPECT_EQ(bypass->config.cors_allowlist, patterns);
  ASSERT_TRUE(bypass->relay);
  ASSERT_TRUE(bypass->relay->options().credentials);
  const auto &credentials = *bypass->relay->options().credentials;
  EXPECT_EQ(bypass->config.socks5_proxy_url, "socks5://" + credentials.username + ":" + credentials.password +
                                                 "@127.0.0.1:" + std::to_string(bypass->relay->port()));
  EXPECT_TRUE(bypass->config.proxy_ignore_hosts.empty());
  bypass->relay->stop();

  struct Failure {
    const char *name;
    bool on_main_thread;
    bool supported;
  };
  for (const auto &test : {Failure{"off the main thread", false, true}, Failure{"unsupported", true, false}}) {
    auto failed = network::webview_configuration(true, test.on_main_thread, io_.get_executor(),
                                                 test.supported ? kSupported : kUnsupported);
    ASSERT_FALSE(failed) << test.name;
    EXPECT_STREQ(failed.error().code, network::codes::kProxySetupFailed);
    EXPECT_EQ(failed.error().message, "Unable to configure direct WebView networking.");
  }
  auto worker = network::webview_configuration(false, false, io_.get_executor(), kSupported);
  EXPECT_FALSE(worker) << "the thread is checked before anything else";
}

}  // namespace
