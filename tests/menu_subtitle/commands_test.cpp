/*
 * Drives the menu subtitle commands against a headless app and checks what they leave in its
 * recording: status texts, evaluated scripts and window calls. The fixture starts the app with one
 * window labelled main and shuts it down afterwards. The test follows one subtitle as it is shown,
 * paused, resumed, clicked and removed. The clock runs in real time, so the app is settled before
 * the recording is read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "menu_subtitle/commands.h"
#include "menu_subtitle/menu_subtitle.h"
#include "platform/headless/headless.h"
#include "support/uuid.h"

namespace {

using namespace std::chrono_literals;

struct ShellFixture : ::testing::Test {
  std::shared_ptr<platform::headless::HeadlessApp> app;

  void SetUp() override {
    platform::Builder builder;
    builder.on_setup([](platform::App &) -> platform::Status { return {}; });
    platform::headless::Options options;
    // A fresh name for each run keeps runs from sharing a directory.
    options.data_dir = std::filesystem::temp_directory_path() / ("qv-subtitle-" + support::new_uuid_text());
    app = platform::headless::HeadlessApp::create(std::move(builder), {}, options);
    ASSERT_TRUE(app->start([](platform::App &, platform::RunEvent &) {}));
    platform::WindowSpec spec;
    spec.window.label = "main";
    ASSERT_TRUE(app->create_window(spec));
  }
  void TearDown() override {
    app->request_exit(0);
    app->wait_for_exit();
  }

  std::size_t ticks() const {
    std::size_t count = 0;
    for (const auto &evaluation : app->recording().evaluations)
      if (evaluation.script == menu_subtitle::kAudioClockScript) ++count;
    return count;
  }
  // Waits (boundedly) until the clock has ticked more than `count` times.
  bool ticks_beyond(std::size_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      app->settle();
      // Returns at the first tick above count; a stopped clock gives false after five seconds, not
      // a hang.
      if (ticks() > count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(ShellFixture, SubtitleShowsItsLabelAndDrivesTheAudioClockUntilPaused) {
  ASSERT_TRUE(menu_subtitle::update_menu_subtitle(*app, true, false, "Hello\tworld", 1.0));
  app->settle();
  auto texts = app->recording().status_texts;
  ASSERT_FALSE(texts.empty());
  ASSERT_TRUE(texts.back());
  // The tab in the input has to come out as a space.
  EXPECT_EQ(texts.back()->text, "Hello world");
  EXPECT_EQ(texts.back()->tooltip, "Hello world");
  EXPECT_EQ(texts.back()->guide, menu_subtitle::kGuideText);
  // More than two ticks show that the clock repeats.
  EXPECT_TRUE(ticks_beyond(2));

  ASSERT_TRUE(menu_subtitle::update_menu_subtitle(*app, true, true, "Hello\tworld", 1.0));
  app->settle();
  std::this_thread::sleep_for(50ms);  // a tick already on its way may still land
  app->settle();
  auto paused_at = ticks();
  std::this_thread::sleep_for(200ms);
  app->settle();
  EXPECT_EQ(ticks(), paused_at);

  ASSERT_TRUE(menu_subtitle::highlight_menu_subtitle(*app, "Hello world", 6, 5));  // ignored while paused
  ASSERT_TRUE(menu_subtitle::update_menu_subtitle(*app, true, false, "Hello\tworld", 1.0));
  ASSERT_TRUE(menu_subtitle::highlight_menu_subtitle(*app, "Hello world", 6, 5));
  app->settle();
  // Counted from the paused total, so only ticks after resuming can satisfy it.
  EXPECT_TRUE(ticks_beyond(paused_at));

  app->click_status();
  app->settle();
  auto calls = app->recording().window_calls;
  // Earlier window calls may precede these, so only the last three are compared, in order.
  std::vector<std::string> last_three(calls.end() - 3, calls.end());
  EXPECT_EQ(last_three, (std::vector<std::string>{"main unminimize", "main show", "main set_focus"}));

  ASSERT_TRUE(menu_subtitle::update_menu_subtitle(*app, false, false, "", 1.0));
  app->settle();
  // Removal is recorded as an empty entry at the end.
  EXPECT_FALSE(app->recording().status_texts.back());
}

}  // namespace
