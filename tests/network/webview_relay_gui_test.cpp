// Under Xvfb: the real webview, given the network configuration of a run with the proxy bypass
// in force, fetches from a local server, and the traffic goes through the loopback relay (which
// admits only the credentials in the webview's proxy URL).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "network/network_settings.h"
#include "platform/gtk/gtk_app.h"
#include "support/https_server.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kPage = "<!doctype html><html><head><title>relay</title></head><body>relay</body></html>";

// Serves kPage under the one name index.html and reports other paths as absent. The returned asset
// points straight into the static page literal, so its bytes stay valid for the life of the
// process.
class PageAssets final : public platform::Assets {
 public:
  std::optional<platform::Asset> get(std::string_view path) const override {
    if (path != "index.html") return std::nullopt;
    const std::string_view page(kPage);
    return platform::Asset{
        "text/html; charset=utf-8",
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(page.data()), page.size())};
  }
};

// Shared by the set-up handler, the polling callbacks and the test body. It is held through a
// shared_ptr because those callbacks run later and keep their own reference to it.
struct Outcome {
  std::string fetched;
  std::shared_ptr<direct_proxy::Relay> relay;
  std::string setup_error;
  int polls = 0;
};

// Asks the page for the fetch's result every 100 ms (at most 30 s), then ends the run.
void poll(platform::App &app, std::shared_ptr<Outcome> outcome) {
  app.runtime().after(100ms, [&app, outcome] {
    app.run_on_main_thread([&app, outcome] {
      auto window = app.window(platform::kMainWindowLabel);
      // The counter goes up before the comparison, so polls 1 to 300 look at the page and the
      // 301st ends the run with status 1. A closed window ends it the same way, as there is
      // nothing left to ask.
      if (!window || ++outcome->polls > 300) {
        app.request_exit(1);
        return;
      }
      window->eval_with_callback("window.__relayResult ?? null",
                                 [&app, outcome](platform::Expected<std::string> result) {
                                   if (result && *result != "null" && !result->empty()) {
                                     // The result may come as JSON text or as plain text. A quoted
                                     // "through-relay" parses as a string and loses its quotes;
                                     // the bare word fails to parse, which yields a non-string
                                     // value instead of an exception, and is kept as it is.
                                     outcome->fetched = nlohmann::json::parse(*result, nullptr, false).is_string()
                                                            ? nlohmann::json::parse(*result).get<std::string>()
                                                            : *result;
                                     app.request_exit(0);
                                     return;
                                   }
                                   // The next look is scheduled only after this answer has come,
                                   // so two evaluations never overlap.
                                   poll(app, outcome);
                                 });
    });
  });
}

TEST(WebviewRelay, PageFetchGoesThroughTheRelayWhileTheBypassIsOn) {
  test_support::HttpsServer destination([](const test_support::RecordedRequest &) {
    test_support::Reply reply = test_support::Reply::text(200, "through-relay");
    // The page comes from another origin than this server, so without this header the browser
    // engine would hide the reply's text from the script.
    reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return reply;
  });
  auto outcome = std::make_shared<Outcome>();

  platform::Context context;
  context.config.identifier = "com.velthane.reader.relaytest";
  context.config.product_name = "Quorvel";
  context.config.version = "1.1.0";
  // The port wildcard lets the page fetch from a loopback server on whatever port it was given;
  // default-src alone would block the request.
  context.config.content_security_policy =
      "default-src 'self'; script-src 'self' 'unsafe-inline'; connect-src http://127.0.0.1:*";
  context.assets = std::make_shared<PageAssets>();

  platform::Builder builder;
  const std::string url = destination.url("/data");
  builder.on_setup([outcome, url](platform::App &app) -> platform::Status {
    auto setup = network::webview_configuration(true, app.is_main_thread(), app.runtime().io().get_executor());
    if (!setup) {
      // Kept in the outcome too, so that the status check at the end can print why the set-up
      // failed.
      outcome->setup_error = setup.error().message;
      return platform::failure(setup.error().message);
    }
    // This reference keeps the relay reachable after the run, when its connection count is read.
    outcome->relay = setup->relay;
    platform::WindowSpec spec;
    spec.window.label = "main";
    spec.window.url = "index.html";
    spec.window.title = "relay";
    spec.window.visible = false;
    spec.network = setup->config;
    // Dumping the URL as JSON gives a quoted and escaped string literal for the script. A failed
    // fetch stores an "error: ..." text, which ends the polling at once and shows up in the
    // comparison with the expected body.
    spec.initialization_scripts.push_back("window.__relayResult = null; fetch(" + nlohmann::json(url).dump() +
                                          ").then(r => r.text()).then(t => { window.__relayResult = t; })"
                                          ".catch(e => { window.__relayResult = 'error: ' + e; });");
    auto window = app.create_window(std::move(spec));
    if (!window) return platform::failure(window.error());
    poll(app, outcome);
    return {};
  });
  auto made =
      platform::gtk::factory({"webview_relay_gui_test", "--automation"})(std::move(builder), std::move(context));
  ASSERT_TRUE(made) << made.error();
  // Blocks until poll asks for the exit: 0 once a result has arrived, 1 when the polls ran out.
  const int status = (*made)->run([](platform::App &, platform::RunEvent &) {});
  EXPECT_EQ(status, 0) << outcome->setup_error;
  EXPECT_EQ(outcome->fetched, "through-relay");
  ASSERT_TRUE(outcome->relay);
  // The fetched text alone would also arrive over a direct connection; the relay's own count shows
  // that a connection went through it.
  EXPECT_GE(outcome->relay->served_connections(), 1u);
  EXPECT_GE(destination.request_count(), 1u);
  // The relay's sockets and timers belong to the app's context: let it go before the app does.
  outcome->relay->stop();
  outcome->relay.reset();
}

}  // namespace
