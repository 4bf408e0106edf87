/*
 * Tests how the hidden main window gets shown at startup, and the script that draws the startup
 * screen. The direct tests drive a Startup with a FakeWindow and compare window calls and log
 * records. The fixture tests need a running headless application, because the fallback timer and
 * activation reach the window through it. The last test takes the generated script apart to check
 * the embedded style sheet and logo.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "desktop_window/fake_window.h"
#include "desktop_window/reveal.h"
#include "desktop_window/startup_script.h"
#include "platform/headless/headless.h"

namespace desktop_window {
namespace {

using desktop_window_test::FakeWindow;

// Collects log events as "level event". The recorder points back at this object, so it must stay
// in place for as long as a Startup may log.
struct Recorded {
  std::vector<std::string> records;
  Recorder recorder() {
    return [this](std::string_view level, std::string_view event) {
      records.push_back(std::string(level) + " " + std::string(event));
    };
  }
};

TEST(Reveal, StartupReadyShowsOnceAndRecordsOnce) {
  Recorded log;
  Startup startup(log.recorder());
  FakeWindow window;
  EXPECT_TRUE(desktop_startup_ready(startup, window));
  // The second call succeeds without showing or logging again.
  EXPECT_TRUE(desktop_startup_ready(startup, window));
  EXPECT_EQ(window.calls, std::vector<std::string>{"show"});
  EXPECT_EQ(log.records, std::vector<std::string>{"info app.window.shown"});
  EXPECT_TRUE(startup.shown());
}

// Neither FakeWindow nor Recorded locks anything, so the test counts on Startup letting a single
// caller through to them.
TEST(Reveal, ConcurrentCallersShowOnce) {
  Recorded log;
  Startup startup(log.recorder());
  FakeWindow window;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { (void)desktop_startup_ready(startup, window); });
  // The vectors may be read only once every caller has finished.
  for (auto &caller : callers) caller.join();
  EXPECT_EQ(window.calls.size(), 1u);
  EXPECT_EQ(log.records.size(), 1u);
}

TEST(Reveal, FailedShowIsReportedAndTriedAgainLater) {
  Recorded log;
  Startup startup(log.recorder());
  FakeWindow window;
  // A failed show must not count as shown, or the later attempt would be skipped and the window
  // would stay hidden.
  window.failing["show"] = true;
  EXPECT_EQ(desktop_startup_ready(startup, window).error(), "show failed");
  EXPECT_FALSE(startup.shown());
  EXPECT_TRUE(log.records.empty());
  window.failing.clear();
  EXPECT_TRUE(desktop_startup_ready(startup, window));
  EXPECT_TRUE(startup.shown());
}

TEST(Reveal, UiReadyActsOnlyForGenerationZero) {
  Recorded log;
  Startup startup(log.recorder());
  FakeWindow window;
  // Another generation is answered with success but touches neither the window nor the log.
  EXPECT_TRUE(desktop_ui_ready(startup, window, 1));
  EXPECT_TRUE(window.calls.empty());
  EXPECT_TRUE(window.scripts.empty());

  EXPECT_TRUE(desktop_ui_ready(startup, window, 0));
  EXPECT_TRUE(desktop_ui_ready(startup, window, 0));  // a reload's overlay is removed again
  // Two calls give one show but two evaluations: revealing happens once, while removing the
  // overlay and logging app.ui.ready repeat with each call.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"show", "eval", "eval"}));
  EXPECT_EQ(window.scripts,
            (std::vector<std::string>{"window.__quorvelStartupDone?.()", "window.__quorvelStartupDone?.()"}));
  EXPECT_EQ(log.records, (std::vector<std::string>{"info app.window.shown", "info app.ui.ready", "info app.ui.ready"}));
}

TEST(Reveal, UiReadyPassesOnTheShowAndEvaluationFailures) {
  // A Startup works without a recorder.
  Startup startup(nullptr);
  FakeWindow window;
  window.failing["show"] = true;
  EXPECT_EQ(desktop_ui_ready(startup, window, 0).error(), "show failed");
  EXPECT_TRUE(window.scripts.empty());
  // Replaces the whole map, so show succeeds this time and the error can come only from the
  // evaluation.
  window.failing = {{"eval", true}};
  EXPECT_EQ(desktop_ui_ready(startup, window, 0).error(), "eval failed");
}

TEST(Reveal, WindowStateReportsNoEffectOnThisPlatform) {
  Startup startup(nullptr);
  FakeWindow window;
  apply_effects(startup, window);
  // The generation is still 0 after apply_effects, the one value for which desktop_ui_ready acts
  // in the tests above.
  EXPECT_EQ(desktop_window_state(startup).to_json().dump(), R"({"platform":"linux","effects":false,"generation":0})");
}

struct HeadlessFixture : ::testing::Test {
  std::shared_ptr<platform::headless::HeadlessApp> app;
  std::shared_ptr<platform::Window> window;
  Recorded log;
  // Must stay below `log`: members are initialised in order of declaration, and the recorder
  // refers to it.
  std::shared_ptr<Startup> startup = std::make_shared<Startup>(log.recorder());

  void SetUp() override {
    platform::Builder builder;
    builder.on_setup([this](platform::App &a) -> platform::Status {
      // activate() is given nothing but the application, so the Startup has to be registered in
      // its state.
      a.state().manage(startup);
      platform::WindowSpec spec;
      spec.window.label = "main";
      // Created hidden, so that a "main show" in the recording comes from the code under test.
      spec.window.visible = false;
      auto created = a.create_window(spec);
      if (!created) return platform::failure(created.error());
      window = *created;
      return {};
    });
    app = platform::headless::HeadlessApp::create(std::move(builder), {}, {});
    ASSERT_TRUE(app->start([](platform::App &, platform::RunEvent &) {}));
  }
  void TearDown() override {
    app->request_exit(0);
    app->wait_for_exit();
  }
  std::vector<std::string> calls() {
    // Work queued for the main thread has to finish first, or the recording could miss its calls.
    app->settle();
    return app->recording().window_calls;
  }
};

TEST_F(HeadlessFixture, FallbackShowsASilentWindowAndRecordsTheTimeout) {
  schedule_reveal_fallback(*app, startup, window, std::chrono::milliseconds(20));
  // Waits at most 500 times 5 ms, about 2.5 seconds, and stops as soon as the window is shown.
  for (int i = 0; i < 500 && !startup->shown(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(calls(), std::vector<std::string>{"main show"});
  // The warning precedes the shown event, so the log tells why the window appeared.
  EXPECT_EQ(log.records, (std::vector<std::string>{"warn app.startup.reveal_timeout", "info app.window.shown"}));
}

TEST_F(HeadlessFixture, FallbackAfterAnEarlierRevealDoesNothing) {
  ASSERT_TRUE(desktop_startup_ready(*startup, *window));
  std::atomic<bool> fired{false};
  schedule_reveal_fallback(*app, startup, window, std::chrono::milliseconds(1));
  // A later marker sent through the same timer and main thread: once it has fired, the 1 ms
  // fallback has had its chance to act. It is atomic because this thread polls it.
  app->runtime().after(std::chrono::milliseconds(30), [&] { (void)app->run_on_main_thread([&] { fired = true; }); });
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(calls(), std::vector<std::string>{"main show"});
  EXPECT_EQ(log.records, std::vector<std::string>{"info app.window.shown"});
}

TEST_F(HeadlessFixture, ActivationRevealsThenBringsTheWindowForward) {
  (void)app->run_on_main_thread([this] { activate(*app); });
  // The first show is the reveal; the second belongs to bringing the window forward, between
  // unminimize and set_focus.
  EXPECT_EQ(calls(), (std::vector<std::string>{"main show", "main unminimize", "main show", "main set_focus"}));
  EXPECT_TRUE(startup->shown());
}

// Decoding turns 4 characters into 3 bytes, so a buffer as long as the text is large enough.
// Malformed input makes the decoder return a negative count, which becomes an empty string.
std::string decode_base64(const std::string &text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

TEST(StartupScript, CarriesTheStyleSheetAsAJsonLiteralAndTheLogoAsBase64) {
  const std::string script = initialization_script();
  EXPECT_EQ(script.find("__STARTUP_CSS__"), std::string::npos);
  EXPECT_EQ(script.find("__STARTUP_LOGO__"), std::string::npos);
  // The style sheet is embedded as a JSON string, so its line break must appear as a backslash and
  // an "n"; a raw one would break the script's string literal.
  EXPECT_NE(script.find("style.textContent = \":host{color-scheme:light dark}\\nmain{"), std::string::npos);

  const std::string marker = "data:image/png;base64,";
  const auto start = script.find(marker) + marker.size();
  // Base64 never contains a quote, so the next one closes the image's data.
  const auto end = script.find('"', start);
  const std::string png = decode_base64(script.substr(start, end - start));
  // EVP_DecodeBlock keeps the padding's zero bytes; the image itself must match.
  EXPECT_EQ(png.substr(0, startup_logo_png().size()), startup_logo_png());
  // The comparison above would also hold for an empty logo. Bytes 1 to 3 of a PNG file spell its
  // name, so this shows a real image was embedded.
  EXPECT_EQ(startup_logo_png().substr(1, 3), "PNG");
}

}  // namespace
}  // namespace desktop_window
