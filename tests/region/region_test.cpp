/*
 * Checks how the service region is chosen, from the parsing of origins and server answers up to
 * the full selection. Pure functions are tested with tables of cases. The service tests run real
 * HTTPS requests against local servers: two threads drive the io_context while the test thread
 * waits for the result. For the CN market the order under test is a probe of the preset, then a
 * probe of the cached origin, then the preset unprobed; the global market uses its preset at once.
 * Captured stderr and the fake settings store show which route was taken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "region/region_service.h"
#include "support/build_identity.h"
#include "support/fake_settings.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using region::RegionConfig;
using region::ServiceEnvironment;
using test_support::HttpsServer;
using test_support::RecordedRequest;
using test_support::Reply;

TEST(HttpsOrigin, AcceptsOnlyBareHttpsOriginsAndCanonicalisesThem) {
  struct Case {
    const char *text;
    // Empty when the text must be refused.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"https://api.example.com", "https://api.example.com"},
      {"https://API.Example.COM:443/", "https://api.example.com"},
      {"HTTPS://api.example.com:8443", "https://api.example.com:8443"},
      {"https://api.example.com:08443/", "https://api.example.com:8443"},
      {"  https://api.example.com/\n", "https://api.example.com"},
      {"https://api.example.com/./", "https://api.example.com"},
      {"https://127.0.0.1:47802", "https://127.0.0.1:47802"},
      {"https://[0:0::1]:9/", "https://[::1]:9"},
      {"https://@api.example.com", "https://api.example.com"},
      {"http://api.example.com", std::nullopt},
      {"wss://api.example.com", std::nullopt},
      {"https://api.example.com/v1", std::nullopt},
      {"https://api.example.com//", std::nullopt},
      {"https://api.example.com/?", std::nullopt},
      {"https://api.example.com?x=1", std::nullopt},
      {"https://api.example.com#", std::nullopt},
      {"https://user@api.example.com", std::nullopt},
      {"https://:pw@api.example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https://api.example.com:65536", std::nullopt},
      {"https://api.example.com:12a", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://1.2.3.999", std::nullopt},
      {"api.example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &test : cases) EXPECT_EQ(region::https_origin(test.text), test.expected) << test.text;
}

TEST(ParseResponse, NeedsASuccessCodeAndAnAcceptableBase) {
  // Builds an answer that is valid except for the code or base passed in.
  auto answer = [](json code, json base) {
    json document = {{"data", {{"region", {{"base", base}, {"name", "CN"}}}}}};
    // A discarded value means that the key is left out altogether.
    if (!code.is_discarded()) document["code"] = code;
    return document;
  };
  // Null could not mark a missing code, since null is itself a value a server can send.
  const json missing = json(json::value_t::discarded);
  struct Case {
    const char *name;
    json document;
    bool accepted;
  };
  // Success is the integer 0 or exactly the text "0". The floating-point 0.0 is refused, and so
  // are "00" and "-0", which would equal zero if the text were read as a number.
  const Case cases[] = {
      {"integer 0", answer(0, "https://a.example"), true},
      {"string 0", answer("0", "https://a.example"), true},
      {"0.0", answer(0.0, "https://a.example"), false},
      {"\"00\"", answer("00", "https://a.example"), false},
      {"1", answer(1, "https://a.example"), false},
      {"-0 string", answer("-0", "https://a.example"), false},
      {"missing code", answer(missing, "https://a.example"), false},
      {"http base", answer(0, "http://a.example"), false},
      {"base with path", answer(0, "https://a.example/api"), false},
      {"base not text", answer(0, 5), false},
      {"no data", json{{"code", 0}}, false},
      {"not an object", json::array({0}), false},
  };
  for (const auto &test : cases)
    EXPECT_EQ(region::parse_response(test.document, "CN").has_value(), test.accepted) << test.name;

  // The fallback differs from the name in the answer, so the CN below must come from the answer.
  auto config = region::parse_response(answer(0, "https://A.Example:443/"), "GLOBAL");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->base, "https://a.example");
  EXPECT_EQ(config->region, "CN");
  // The parser knows neither environment nor source and leaves both empty; the selection fills
  // them in, as the last test shows.
  EXPECT_EQ(config->environment, "");
  EXPECT_EQ(config->source, "");
}

TEST(ParseResponse, RegionNameAndSpeechEndpoints) {
  // Adds a usable base and a success code, so only the part under test can influence the outcome.
  auto with = [](json region) {
    region["base"] = "https://a.example";
    return json{{"code", 0}, {"data", {{"region", region}}}};
  };
  // Names match exactly and in upper case: "cn" falls back just like an unknown name, a number or
  // null. A bad name does not reject the answer.
  for (const auto &[name, expected] : std::vector<std::pair<json, std::string>>{{"GLOBAL", "GLOBAL"},
                                                                                {"CN", "CN"},
                                                                                {"cn", "FALLBACK"},
                                                                                {"EU", "FALLBACK"},
                                                                                {7, "FALLBACK"},
                                                                                {nullptr, "FALLBACK"}}) {
    auto config = region::parse_response(with({{"name", name}}), "FALLBACK");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->region, expected) << name.dump();
  }
  // Of the nine entries three are kept. The https URL, the plain string, the object without "ws",
  // the unparsable text and the number are skipped without using up a place. The last entry is
  // valid but missing from the result, because three were already accepted.
  const json endpoints = json::array({
      {{"ws", "https://not-ws.example"}},
      {{"ws", "wss://one.example/stream"}},
      "not an object",
      {{"other", 1}},
      {{"ws", "::::"}},
      {{"ws", "WS://Two.example:81/x?y"}},
      {{"ws", 12}},
      {{"ws", "wss://three.example"}},
      {{"ws", "wss://four.example"}},
  });
  auto config = region::parse_response(with({{"tts", {{"endpoints", endpoints}}}}), "CN");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->tts_endpoints,
            (std::vector<std::string>{"wss://one.example/stream", "WS://Two.example:81/x?y", "wss://three.example"}));
  // A string where the list belongs gives no endpoints, yet the answer is still accepted.
  auto none = region::parse_response(with({{"tts", {{"endpoints", "wss://x.example"}}}}), "CN");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->tts_endpoints.empty());
}

TEST(RegionConfig, PresetsJsonAndAuthorizationOrigins) {
  for (auto environment : {ServiceEnvironment::production, ServiceEnvironment::pre_release, ServiceEnvironment::test}) {
    for (bool cn : {false, true}) {
      const auto presets = region::presets_for(environment, cn);
      ASSERT_EQ(presets.size(), 1u);
      EXPECT_EQ(presets[0].region_code, cn ? "CN" : "GLOBAL");
      EXPECT_TRUE(region::https_origin(presets[0].base)) << presets[0].base;
      const auto fallback = region::fallback_for(environment, cn);
      // The fallback is the preset itself, marked as such and without speech endpoints.
      EXPECT_EQ(fallback.base, presets[0].base);
      EXPECT_EQ(fallback.source, "preset");
      EXPECT_TRUE(fallback.tts_endpoints.empty());
    }
  }
  EXPECT_EQ(region::presets_for(ServiceEnvironment::production, false)[0].base,
            build_identity::kOriginProductionGlobal);
  // The test environment uses one base for both markets.
  EXPECT_EQ(region::presets_for(ServiceEnvironment::test, true)[0].base,
            region::presets_for(ServiceEnvironment::test, false)[0].base);
  EXPECT_EQ(region::fallback_for(ServiceEnvironment::pre_release, false).environment, "preRelease");

  const RegionConfig global{"production", "GLOBAL", "https://g.example", "preset", {"wss://t.example"}};
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(
      global.to_json().dump(),
      R"({"environment":"production","region":"GLOBAL","base":"https://g.example","source":"preset","ttsEndpoints":["wss://t.example"]})");
  const std::vector<std::string> web = {"https://web.example"};
  // The region's own base comes first, then the web origins, then the CN origin.
  EXPECT_EQ(global.authorization_origins(web, "https://cn.example"),
            (std::vector<std::string>{"https://g.example", "https://web.example", "https://cn.example"}));
  const RegionConfig cn{"production", "CN", "https://cn.example", "probe", {}};
  // The CN origin equals the base here and is not listed twice.
  EXPECT_EQ(cn.authorization_origins(web, "https://cn.example"),
            (std::vector<std::string>{"https://cn.example", "https://web.example"}));
  const RegionConfig test{"test", "GLOBAL", "https://t.example", "preset", {}};
  // In the test environment the web and CN origins are left out, so only its own base remains.
  EXPECT_EQ(test.authorization_origins(web, "https://cn.example"), (std::vector<std::string>{"https://t.example"}));
}

using test_support::FakeSettings;

// Supplies the running io_context and the certificate authority shared by the service tests. Work
// runs on the two io threads, which leaves the test thread free to block until the selection is
// finished.
class RegionServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = &test_support::process_ca(); }
  // Without the work guard run() would return as soon as there was nothing to do, and later probes
  // would never progress. The guard is made from io_, so io_ must be declared before it.
  RegionServiceTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~RegionServiceTest() override {
    // Releasing the guard alone would let run() finish pending operations first; stop() makes it
    // return even if some are outstanding. The threads must be joined before the members they use
    // are destroyed.
    work_.reset();
    io_.stop();
    for (auto &thread : threads_) thread.join();
  }

  // Presets that point the CN market at `origin`.
  static region::SelectOptions presets_at(std::string origin, std::chrono::milliseconds limit = region::kProbeLimit) {
    region::SelectOptions options;
    // The origin is captured by value because the table is called after this function has
    // returned. Both markets get the same origin and differ only in their code.
    options.presets = [origin](ServiceEnvironment, bool cn) {
      return std::vector<region::Preset>{{cn ? "CN" : "GLOBAL", origin}};
    };
    options.probe_limit = limit;
    return options;
  }

  // Names GLOBAL on purpose: the CN tests expect region CN, which shows that the chosen market
  // overrides the name in the answer.
  static Reply region_answer(const std::string &base) {
    return Reply::json(json{
        {"code", 0},
        {"data",
         {{"region", {{"base", base}, {"name", "GLOBAL"}, {"tts", {{"endpoints", {{{"ws", "wss://tts.example"}}}}}}}}}}}
                           .dump());
  }

  // Runs a fresh service for the CN market in production, so nothing carries over between calls
  // except what is in the store. The result is returned as a copy, because the service that holds
  // it ends with this function.
  RegionConfig resolve(FakeSettings &store, region::SelectOptions options, std::string &stderr_text) {
    region::RegionService service(store, ServiceEnvironment::production, true, std::move(options));
    testing::internal::CaptureStderr();
    // The CA file is what lets the probe accept the certificates of the local servers.
    RegionConfig config = service.initialize(io_.get_executor(), ca_->ca_file().string());
    stderr_text = testing::internal::GetCapturedStderr();
    return config;
  }

  static const test_support::TestCa *ca_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};
const test_support::TestCa *RegionServiceTest::ca_ = nullptr;

TEST_F(RegionServiceTest, GlobalMarketTakesThePresetWithoutAnyRequest) {
  FakeSettings store;
  std::atomic<int> probes{0};
  // Would count any probe that is started; the count must still be zero at the end.
  region::ProbeOperation counting = [&](region::ProbeClient, std::string,
                                        std::string) -> asio::awaitable<std::optional<RegionConfig>> {
    ++probes;
    co_return std::nullopt;
  };
  region::RegionService service(store, ServiceEnvironment::production, false);
  testing::internal::CaptureStderr();
  const RegionConfig &config =
      service.initialize_with(io_.get_executor(), region::probe_client(io_.get_executor()), counting);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(config, region::fallback_for(ServiceEnvironment::production, false));
  EXPECT_EQ(config.source, "preset");
  EXPECT_EQ(printed, "[service-region] market=global environment=production region=GLOBAL source=preset\n");
  EXPECT_EQ(probes.load(), 0);
  // The store is not touched either: the global market neither reads nor writes a cached origin.
  EXPECT_EQ(store.loads, 0);
  EXPECT_EQ(store.saves, 0);
  // Filled once: a second call returns the same value and prints nothing.
  testing::internal::CaptureStderr();
  // Compares addresses, so the second call must return the stored object and not merely an equal
  // one.
  EXPECT_EQ(&service.initialize(io_.get_executor()), &config);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(RegionServiceTest, CnProbeWinsAndIsCached) {
  // The base is sent in mixed case with the default port, to show that the normalised form is what
  // gets returned and cached.
  HttpsServer server(ca_->localhost(),
                     [](const RecordedRequest &) { return region_answer("https://Answered.Example:443/"); });
  FakeSettings store;
  std::string printed;
  const RegionConfig config = resolve(store, presets_at(server.origin()), printed);
  EXPECT_EQ(config, (RegionConfig{"production", "CN", "https://answered.example", "probe", {"wss://tts.example"}}));
  // The key contains the market and the environment, so origins cached for different environments
  // stay apart.
  EXPECT_EQ(store.values.at("serviceRegion.cn.production.base"), json("https://answered.example"));
  EXPECT_EQ(printed, "[service-region] market=cn environment=production region=CN source=probe\n");
  // One request is enough: the winning origin is not contacted again to confirm the choice.
  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/server/config/region");
}

TEST_F(RegionServiceTest, CnFallsBackToTheCachedOriginThenToThePreset) {
  // Answers with status 200 but no JSON, so the preset is reachable and still fails as a probe.
  HttpsServer broken(ca_->localhost(),
                     [](const RecordedRequest &) { return Reply::text(200, "<html>not json</html>"); });
  HttpsServer cached(ca_->localhost(), [](const RecordedRequest &) { return region_answer("https://fresh.example"); });
  struct Case {
    const char *name;
    // Empty means that the key is absent from the store; stored_after uses the same convention.
    std::optional<json> stored;
    bool fail_saves;
    RegionConfig expected;
    std::optional<json> stored_after;
    std::string printed;
  };
  const std::string preset = broken.origin();
  const std::string line_cache = "[service-region] market=cn environment=production region=CN source=cacheProbe\n";
  const std::string line_preset = "[service-region] market=cn environment=production region=CN source=preset\n";
  // In the first case the stored origin ends in "/", is normalised and probed, and the base it
  // answers with replaces it in the store. When saving fails the same region is chosen, with one
  // more line printed and the old value kept. In the other cases there is no usable origin, so the
  // unprobed preset is taken and the store stays as it was. The text with "/path" is refused
  // before any probe, even though its server would answer.
  const std::vector<Case> cases = {
      {"cached origin answers",
       json(cached.origin() + "/"),
       false,
       {"production", "CN", "https://fresh.example", "cacheProbe", {"wss://tts.example"}},
       json("https://fresh.example"),
       line_cache},
      {"read-only store",
       json(cached.origin()),
       true,
       {"production", "CN", "https://fresh.example", "cacheProbe", {"wss://tts.example"}},
       json(cached.origin()),
       "[service-region] cache write failed\n" + line_cache},
      {"no cache", std::nullopt, false, {"production", "CN", preset, "preset", {}}, std::nullopt, line_preset},
      {"cached number", json(42), false, {"production", "CN", preset, "preset", {}}, json(42), line_preset},
      {"cached text not an origin",
       json(cached.origin() + "/path"),
       false,
       {"production", "CN", preset, "preset", {}},
       json(cached.origin() + "/path"),
       line_preset},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    // A new store for each case keeps an origin cached by one from reaching the next.
    FakeSettings store;
    store.fail_saves = test.fail_saves;
    if (test.stored) store.values["serviceRegion.cn.production.base"] = *test.stored;
    std::string printed;
    EXPECT_EQ(resolve(store, presets_at(preset), printed), test.expected);
    EXPECT_EQ(printed, test.printed);
    if (test.stored_after) {
      EXPECT_EQ(store.values.at("serviceRegion.cn.production.base"), *test.stored_after);
    } else {
      EXPECT_FALSE(store.values.count("serviceRegion.cn.production.base"));
    }
  }
  // A store that cannot be read counts as having no cached origin; the error does not reach the
  // caller.
  FakeSettings unreadable;
  unreadable.fail_loads = true;
  std::string printed;
  EXPECT_EQ(resolve(unreadable, presets_at(preset), printed).source, "preset");
}

TEST_F(RegionServiceTest, SilentProbeIsAbandonedAtTheLimit) {
  HttpsServer silent(ca_->localhost(), [](const RecordedRequest &) {
    Reply reply;
    // The connection is made but no answer follows, so only the time limit can end this probe.
    reply.mode = Reply::Mode::silent;
    return reply;
  });
  HttpsServer cached(ca_->localhost(), [](const RecordedRequest &) { return region_answer("https://fresh.example"); });
  FakeSettings store;
  store.values["serviceRegion.cn.production.base"] = cached.origin();
  std::string printed;
  // The limit is cut to 200 ms to keep the test short. Running out of time counts as a failed
  // probe, and the cached origin still gets its turn.
  const RegionConfig config = resolve(store, presets_at(silent.origin(), 200ms), printed);
  EXPECT_EQ(config.source, "cacheProbe");
  EXPECT_EQ(config.base, "https://fresh.example");
}

TEST_F(RegionServiceTest, FirstGoodAnswerWinsAndAThrowingProbeIsPassedOver) {
  // One preset for each outcome: an exception, an empty result and a usable answer. The good one
  // is last, so neither failure may end the selection early.
  const region::PresetTable three = [](ServiceEnvironment, bool) {
    return std::vector<region::Preset>{
        {"CN", "https://throws.example"}, {"CN", "https://none.example"}, {"CN", "https://good.example"}};
  };
  region::ProbeOperation operation = [](region::ProbeClient, std::string base,
                                        std::string) -> asio::awaitable<std::optional<RegionConfig>> {
    if (base == "https://throws.example") throw std::runtime_error("probe task failed");
    if (base == "https://none.example") co_return std::nullopt;
    // Environment and source are empty and the region is GLOBAL, so the "test", "CN" and "probe"
    // expected below must be filled in by select_for_market.
    co_return RegionConfig{"", "GLOBAL", "https://answer.example", "", {}};
  };
  // The coroutine runs on the io threads while get() waits here. An exception escaping from the
  // selection would be rethrown by get(), so the error of the throwing probe has to be contained
  // inside it.
  auto future = asio::co_spawn(io_,
                               region::select_for_market(ServiceEnvironment::test, true, std::nullopt, std::nullopt,
                                                         operation, {three, region::kProbeLimit}),
                               asio::use_future);
  EXPECT_EQ(future.get(), (RegionConfig{"test", "CN", "https://answer.example", "probe", {}}));
}

}  // namespace
