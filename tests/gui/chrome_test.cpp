// The window chrome the page draws, under a window manager (Openbox): the main window has no
// system title bar or frame but resizes at its edges, the page's drag region moves it through
// start_dragging, and the shell commands of the page's controls minimise, maximise and fill the
// screen. The probe runs under WebDriver, so that a test can call the commands as the page does.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "gui/webdriver_session.h"

namespace gui_test {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds; whether it did.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return done();
}

std::string xdotool(const std::string &arguments) { return run_command("xdotool " + arguments + " 2>&1"); }

struct ChromeTest : ::testing::Test {
  TempHome home;
  std::unique_ptr<Process> manager;
  std::unique_ptr<WebDriverSession> page;
  std::string window;

  void SetUp() override {
    auto env = home.environment();
    manager = start_window_manager(env);
    ASSERT_TRUE(manager) << "Openbox did not start";
    page = std::make_unique<WebDriverSession>(env);
    ASSERT_EQ(page->failure(), "");
    ASSERT_TRUE(page->driver().wait_for("record", "app.ui.ready", 30s)) << "the page did not reveal the window";
    ASSERT_TRUE(eventually([&] {
      auto id = window_of(0);
      if (id) window = *id;
      auto g = id ? geometry_of(*id) : std::nullopt;
      return g && g->on_screen();
    })) << "the window did not appear";
    // Openbox has taken the window in once it has told the window its frame.
    ASSERT_TRUE(eventually([&] { return !frame_extents().empty(); })) << "Openbox does not manage the window";
  }

  void TearDown() override {
    page.reset();
    manager.reset();
  }

  Geometry geometry() { return geometry_of(window).value_or(Geometry{}); }
  std::string frame_extents() {
    const std::string text = run_command("xprop -id " + window + " _NET_FRAME_EXTENTS 2>/dev/null");
    const auto equals = text.find(" = ");
    return equals == std::string::npos ? "" : text.substr(equals + 3, text.find('\n') - equals - 3);
  }
  // Presses the first button at (x, y) of the screen, moves the pointer by (dx, dy) while it is
  // held, and releases it; `held` runs while the button is down, before the move.
  void drag(
      int x, int y, int dx, int dy, const std::function<void()> &held = [] {}) {
    xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y));
    xdotool("mousedown 1");
    held();
    std::this_thread::sleep_for(200ms);
    for (int step = 1; step <= 4; ++step) {
      xdotool("mousemove --sync " + std::to_string(x + dx * step / 4) + " " + std::to_string(y + dy * step / 4));
      std::this_thread::sleep_for(50ms);
    }
    xdotool("mouseup 1");
  }
};

TEST_F(ChromeTest, NoSystemTitleBarButTheWindowResizesAtItsEdges) {
  EXPECT_EQ(frame_extents(), "0, 0, 0, 0") << "the window manager drew a frame";

  const Geometry before = geometry();
  drag(before.x + before.width - 2, before.y + before.height - 2, 120, 90);
  EXPECT_TRUE(eventually([&] { return geometry().width >= before.width + 100; }))
      << "the bottom-right corner did not resize: " << geometry().width << "x" << geometry().height;
  const Geometry corner = geometry();
  EXPECT_NEAR(corner.width, before.width + 120, 12);
  EXPECT_NEAR(corner.height, before.height + 90, 12);
  EXPECT_EQ(corner.x, before.x);
  EXPECT_EQ(corner.y, before.y);

  drag(corner.x + 2, corner.y + corner.height / 2, -100, 0);
  EXPECT_TRUE(eventually([&] { return geometry().width >= corner.width + 80; })) << "the left edge did not resize";
  const Geometry left = geometry();
  EXPECT_NEAR(left.x, corner.x - 100, 12);
  EXPECT_EQ(left.height, corner.height);
}

TEST_F(ChromeTest, PagesDragRegionMovesTheWindow) {
  const Geometry before = geometry();
  // The test page's drag region fills the lower part of the page.
  drag(before.x + before.width / 2, before.y + before.height - 80, 150, 100,
       [&] { EXPECT_TRUE(page->driver().wait_for("command", "plugin:window|start_dragging", 5s)); });
  EXPECT_TRUE(eventually([&] { return geometry().x >= before.x + 120; }))
      << "the window did not follow the pointer: " << geometry().x << "," << geometry().y;
  const Geometry after = geometry();
  EXPECT_NEAR(after.x, before.x + 150, 12);
  EXPECT_NEAR(after.y, before.y + 100, 12);
  EXPECT_EQ(after.width, before.width);
  EXPECT_EQ(after.height, before.height);
}

TEST_F(ChromeTest, ControlsMinimiseMaximiseAndFillTheScreenThroughTheShellCommands) {
  const Geometry before = geometry();
  auto answer = [&](const char *command, const char *args = "{}") { return page->call(command, args); };

  EXPECT_EQ(answer("plugin:window|is_maximized"), false);
  EXPECT_EQ(answer("plugin:window|toggle_maximize"), nullptr);
  EXPECT_TRUE(eventually([&] { return answer("plugin:window|is_maximized") == true; }));
  EXPECT_TRUE(eventually([&] { return geometry().width == 1600 && geometry().height == 1000; }))
      << geometry().width << "x" << geometry().height;
  EXPECT_EQ(answer("plugin:window|toggle_maximize"), nullptr);
  EXPECT_TRUE(eventually([&] { return answer("plugin:window|is_maximized") == false; }));
  EXPECT_TRUE(eventually([&] { return geometry().width == before.width && geometry().height == before.height; }));

  EXPECT_EQ(answer("plugin:window|set_fullscreen", R"({"value":true})"), nullptr);
  EXPECT_TRUE(eventually([&] { return answer("plugin:window|is_fullscreen") == true; }));
  EXPECT_TRUE(eventually([&] {
    const auto g = geometry();
    return g.x == 0 && g.y == 0 && g.width == 1600 && g.height == 1000;
  }));
  EXPECT_EQ(answer("plugin:window|set_fullscreen", R"({"value":false})"), nullptr);
  EXPECT_TRUE(eventually([&] { return answer("plugin:window|is_fullscreen") == false; }));
  EXPECT_TRUE(eventually([&] { return geometry().width == before.width; }));

  EXPECT_EQ(answer("plugin:window|minimize"), nullptr);
  EXPECT_TRUE(eventually([&] {
    return run_command("xprop -id " + window + " WM_STATE 2>/dev/null").find("Iconic") != std::string::npos;
  })) << "the window was not minimised";
  EXPECT_FALSE(geometry().viewable);
}

}  // namespace
}  // namespace gui_test
