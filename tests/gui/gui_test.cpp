// The real window shell under Xvfb: the probe program is started as a user would start the
// application, its window is watched from outside and its page reports through the bridge.
#include <gtest/gtest.h>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "gui/probe_process.h"

namespace gui_test {
namespace {

using namespace std::chrono_literals;

// A file that doesn't exist yet reads as an empty string, which lets the polling loops below start
// before it has been written.
std::string read_file(const std::filesystem::path &file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test a home of its own and an environment made from it. The member order matters, as
// env is initialised from home. Changes to env reach only probes launched after them.
struct GuiTest : ::testing::Test {
  TempHome home;
  std::map<std::string, std::string> env = home.environment();

  // The probe's path goes first, as argv[0], and the extra arguments follow. The second-launch
  // test expects exactly this list to be handed over.
  std::unique_ptr<Process> launch(std::vector<std::string> extra_args = {}, std::filesystem::path cwd = {}) {
    std::vector<std::string> argv{probe_path().string()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    return std::make_unique<Process>(argv, env, cwd);
  }

  // Samples the window's geometry until `done` holds.
  struct Sample {
    std::chrono::steady_clock::time_point at;
    Geometry geometry;
  };
  // Checks `done` before each sample and stops at the limit even if it never held. Rounds in which
  // the window or its geometry can't be found add nothing, so the result may be empty.
  std::vector<Sample> watch(Process &probe, std::chrono::milliseconds limit, const std::function<bool()> &done) {
    std::vector<Sample> samples;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !done()) {
      if (auto id = window_of(probe.pid())) {
        // Taken before the geometry is asked for, so a sample may show a state slightly newer than
        // its time. The margin in the check of early samples absorbs this.
        const auto at = std::chrono::steady_clock::now();
        if (auto g = geometry_of(*id)) samples.push_back({at, *g});
      }
      std::this_thread::sleep_for(20ms);
    }
    return samples;
  }

  // When the first way to reveal the window was reported: every one is reported before the
  // window is asked to show.
  std::chrono::steady_clock::time_point reveal_reported(Process &probe) {
    // Stays at the maximum when no trigger was reported. Every sample then counts as early, so a
    // window that appears without any report fails the check.
    auto first = std::chrono::steady_clock::time_point::max();
    for (const auto &line : probe.lines()) {
      const bool trigger =
          (line.what == "command" && (line.detail == "desktop_startup_ready" || line.detail == "desktop_ui_ready")) ||
          (line.what == "record" && line.detail.find("app.startup.reveal_timeout") != std::string::npos);
      if (trigger) first = std::min(first, line.arrived);
    }
    return first;
  }

  // Checks three things: no sample well before the reveal is on screen, no sample after the first
  // visible one is off it, and the window was seen both hidden and shown.
  void expect_hidden_until_revealed_then_steady(Process &probe, const std::vector<Sample> &samples) {
    ASSERT_FALSE(samples.empty()) << "the window was never created";
    // Reports travel through a pipe: a sample counts as early only when it was taken well
    // before the report arrived.
    const auto revealed = reveal_reported(probe);
    bool appeared = false;
    for (const auto &s : samples) {
      // If the report arrived at 3000 ms, a sample from 2400 ms must be hidden, since 2900 is
      // below 3000. One from 2600 ms is not judged, as it could belong to a reveal whose report
      // was still on its way.
      if (s.at + 500ms < revealed) {
        EXPECT_FALSE(s.geometry.on_screen())
            << "seen at " << s.geometry.x << "," << s.geometry.y << " "
            << std::chrono::duration_cast<std::chrono::milliseconds>(revealed - s.at).count()
            << " ms before the reveal was reported";
      }
      if (appeared) {
        EXPECT_TRUE(s.geometry.on_screen()) << "the window left the screen after it appeared";
      }
      // Updated after the check above, so the first visible sample only sets the flag and the
      // steadiness rule starts with the next one.
      appeared = appeared || s.geometry.on_screen();
    }
    EXPECT_TRUE(appeared);
    // Without a hidden sample from before the reveal, the loop could pass having checked nothing
    // about the hidden phase.
    EXPECT_TRUE(std::any_of(samples.begin(), samples.end(), [&](const Sample &s) {
      return s.at < revealed && !s.geometry.on_screen();
    })) << "the window was never seen hidden";
  }
};

TEST_F(GuiTest, WindowAppearsOnceOnlyAfterTheOverlayHasPaintedInTheHiddenWindow) {
  env["QV_PROBE_PAGE"] = "silent";         // only the start-up script can reveal the window
  env["QV_PROBE_FALLBACK_MS"] = "120000";  // and the fallback does not come first
  auto probe = launch();
  std::optional<std::chrono::steady_clock::time_point> shown_at;
  // Goes on sampling for a second after the window was reported as shown, so that a window that
  // disappears again is noticed. The time of the first sighting is kept; otherwise the second
  // would start anew each round.
  auto samples = watch(*probe, 60s, [&] {
    if (!probe->saw("record", "app.window.shown")) return false;
    if (!shown_at) shown_at = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - *shown_at > 1s;
  });
  expect_hidden_until_revealed_then_steady(*probe, samples);
  EXPECT_TRUE(probe->saw("page-record", "app.startup.document_started"));
  EXPECT_TRUE(probe->saw("command", "desktop_startup_ready")) << "the start-up script did not report its overlay";
  std::size_t shown = 0;
  // Each comparison adds 0 or 1. The whole detail must match, so the sum is the number of times
  // the window was reported as shown.
  for (const auto &line : probe->lines()) shown += line.what == "record" && line.detail == "info app.window.shown";
  EXPECT_EQ(shown, 1u);
}

TEST_F(GuiTest, HiddenWindowsPageIsVisibleToItselfAndRunsAnimationFrames) {
  env["QV_PROBE_PAGE"] = "frames";
  // With no start-up script, a fallback two minutes away and a page that never says it is ready,
  // nothing reveals the window while the test looks at it.
  env["QV_PROBE_NO_STARTUP"] = "1";
  env["QV_PROBE_FALLBACK_MS"] = "120000";
  auto probe = launch();
  auto report = probe->wait_for("page", "frames", 60s);
  ASSERT_TRUE(report) << "no animation frame ran in the hidden window";
  // The page's own JSON text is passed on unchanged, so the keys stand in the order the script
  // wrote them.
  EXPECT_EQ(report->detail, R"({"frames":3,"visibility":"visible"})");
  EXPECT_FALSE(probe->saw("record", "app.window.shown"));
  auto id = window_of(probe->pid());
  ASSERT_TRUE(id);
  auto g = geometry_of(*id);
  ASSERT_TRUE(g);
  // The two checks differ on purpose: the window is mapped, which lets the page paint, but its
  // position is off the screen.
  EXPECT_TRUE(g->viewable) << "mapped, so that it paints";
  EXPECT_FALSE(g->on_screen()) << "but where nobody sees it";
}

TEST_F(GuiTest, TestPageRevealsThroughTheBridgeAndRemovesTheOverlay) {
  auto probe = launch();
  ASSERT_TRUE(probe->wait_for("record", "app.ui.ready"));
  ASSERT_TRUE(probe->wait_for("page-record", "app.startup.overlay_removed", 5s));
  EXPECT_TRUE(probe->saw("command", "desktop_window_state"));
}

TEST_F(GuiTest, SilentPageIsRevealedByTheFallbackFiveSecondsAfterSetUp) {
  env["QV_PROBE_PAGE"] = "silent";
  // Together with the silent page this leaves the fallback as the only way to reveal the window,
  // and its delay is not overridden here.
  env["QV_PROBE_NO_STARTUP"] = "1";
  auto probe = launch();
  auto samples = watch(*probe, 25s, [&] { return probe->saw("record", "app.window.shown"); });
  // Half a second more of samples after the reveal, with a condition that never holds, gives the
  // steadiness rule something to check.
  for (auto &later : watch(*probe, 500ms, [] { return false; })) samples.push_back(later);
  expect_hidden_until_revealed_then_steady(*probe, samples);
  auto setup = probe->wait_for("setup-done");
  auto timeout = probe->wait_for("record", "warn app.startup.reveal_timeout");
  auto shown = probe->wait_for("record", "info app.window.shown");
  ASSERT_TRUE(setup && timeout && shown);
  // The fallback is scheduled just before "setup-done" is reported, so the measured gap can be a
  // little under 5000 ms; 100 ms are allowed for that.
  EXPECT_GE(shown->ms - setup->ms, 4900);
  EXPECT_LE(timeout->ms, shown->ms);
}

TEST_F(GuiTest, ResizeIsSavedAndRestoredOnTheNextStart) {
  // The folder is named after the application id, so the path must use the same id as the probe's
  // environment.
  const auto size_file = home.data() / env["QV_PROBE_APP_ID"] / "window-size.json";
  {
    // This probe lives in a scope of its own and is gone before the next launch. While it ran, a
    // launch with the same id would be handed to it and would not start an application that
    // restores the size.
    auto probe = launch();
    ASSERT_TRUE(probe->wait_for("record", "app.window.shown"));
    auto id = window_of(probe->pid());
    ASSERT_TRUE(id);
    run_command("xdotool windowsize " + *id + " 1000 700");
    // Polls for up to 200 x 25 ms, about five seconds, because the size is saved some time after
    // the resize. The check below compares once more and shows the contents if they never matched.
    for (int i = 0; i < 200 && read_file(size_file) != R"({"width":1000.0,"height":700.0})"; ++i)
      std::this_thread::sleep_for(25ms);
    EXPECT_EQ(read_file(size_file), R"({"width":1000.0,"height":700.0})");
  }
  auto probe = launch();
  ASSERT_TRUE(probe->wait_for("record", "app.window.shown"));
  auto id = window_of(probe->pid());
  ASSERT_TRUE(id);
  std::optional<Geometry> g;
  // The window exists before it is on screen, and until then its position means nothing for the
  // checks below, so up to 100 tries wait for it to arrive.
  for (int i = 0; i < 100; ++i) {
    g = geometry_of(*id);
    if (g && g->on_screen()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 1000);
  EXPECT_EQ(g->height, 700);
  // Centred in the 1600 x 1000 screen.
  EXPECT_EQ(g->x, 300);
  // The position follows from the sizes: (1600 - 1000) / 2 = 300 across and (1000 - 700) / 2 = 150
  // down.
  EXPECT_EQ(g->y, 150);
}

// A loopback site that counts its visitors, and a stand-in system browser that notes the links
// it is given.
struct OutsideWorld {
  httplib::Server server;
  std::thread thread;
  // Atomic because the server's thread counts while the test's thread reads.
  std::atomic<int> visits{0};
  int port = 0;
  std::filesystem::path opened;

  explicit OutsideWorld(const TempHome &home, std::map<std::string, std::string> &env) {
    server.Get(".*", [this](const httplib::Request &, httplib::Response &response) {
      ++visits;
      response.set_content("<html><body>outside</body></html>", "text/html");
    });
    // Binding comes before the thread starts, so the port is known when url() is used below, and
    // it is one the system found free.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    opened = home.path() / "opened.txt";
    const auto script = home.path() / "browser.sh";
    // Appends each link on a line of its own, so the file shows how many links were opened as well
    // as which.
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home.data() / "applications");
    std::ofstream(home.data() / "applications" / "qv-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
    std::ofstream(home.path() / "config" / "mimeapps.list")
        << "[Default "
           "Applications]\nx-scheme-handler/http=qv-test-browser.desktop\nx-scheme-handler/"
           "https=qv-test-browser.desktop\nx-scheme-handler/mailto=qv-test-browser.desktop\n";
    env["QV_PROBE_PAGE"] = "events";
    env["QV_PROBE_OUTSIDE_URL"] = url();
  }
  // Stopping makes the listening call return, so that the join can finish. Destroying a thread
  // that is still joinable would end the test program.
  ~OutsideWorld() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/outside"; }
};

// The keys are sent without naming a window and so go to the one with the focus. That is why the
// focus is moved first and --sync waits until it has.
void focus_and_press(const std::string &window, const std::string &keys) {
  run_command("xdotool windowfocus --sync " + window + " 2>/dev/null; xdotool key --clearmodifiers " + keys);
}

TEST_F(GuiTest, MenuAcceleratorReachesAPageListener) {
  OutsideWorld world(home, env);
  auto probe = launch();
  // The page registers its listeners before it reports "loaded", so a key pressed after this line
  // can't come too early for them.
  ASSERT_TRUE(probe->wait_for("page", "loaded"));
  ASSERT_TRUE(probe->wait_for("record", "app.window.shown"));
  auto id = window_of(probe->pid());
  ASSERT_TRUE(id);
  // The payload is JSON text carried as a string inside the report's JSON, hence the escaped
  // quotes around zoomIn and the quoted "null".
  const std::pair<const char *, const char *> cases[] = {
      {"ctrl+equal", R"({"event":"quorvel://menu-command","payload":"\"zoomIn\""})"},
      {"ctrl+minus", R"({"event":"quorvel://menu-command","payload":"\"zoomOut\""})"},
      {"ctrl+o", R"({"event":"quorvel://import-requested","payload":"null"})"},
  };
  for (const auto &[keys, report] : cases) {
    focus_and_press(*id, keys);
    EXPECT_TRUE(probe->wait_for("page", report, 5s)) << keys;
  }
}

TEST_F(GuiTest, OutsideLinkOpensInTheBrowserAndTheMainViewStaysOnTheApplication) {
  OutsideWorld world(home, env);
  auto probe = launch();
  ASSERT_TRUE(probe->wait_for("page", "loaded"));
  ASSERT_TRUE(probe->wait_for("record", "app.window.shown"));
  auto id = window_of(probe->pid());
  ASSERT_TRUE(id);
  // The link's style makes it fill the whole page, so a click at any point inside the page, such
  // as 200, 200, hits it.
  run_command("xdotool mousemove --window " + *id + " 200 200 click 1");
  for (int i = 0; i < 200 && read_file(world.opened).empty(); ++i) std::this_thread::sleep_for(25ms);
  // Comparing the whole file, line end included, also shows that the link was opened exactly once.
  EXPECT_EQ(read_file(world.opened), world.url() + "\n");

  // The page is still ours and still talks to the shell.
  focus_and_press(*id, "ctrl+equal");
  EXPECT_TRUE(probe->wait_for("page", "zoomIn", 5s));
  // The link went to the opener after the shell refused it in the view, so nothing can still come.
  EXPECT_EQ(world.visits.load(), 0) << "the main view loaded the outside page";
  // The page reports "loaded" each time its script runs, so a second one would mean that the view
  // had left and come back or had been reloaded.
  std::size_t loads = 0;
  for (const auto &line : probe->lines())
    loads += line.what == "page" && line.detail.find("loaded") != std::string::npos;
  EXPECT_EQ(loads, 1u);
}

TEST_F(GuiTest, MailLinkGoesToTheMailHandlerAndTheMainViewStays) {
  OutsideWorld world(home, env);
  const std::string mail = "mailto:support@localhost?subject=Quorvel";
  // Has to follow the construction of OutsideWorld, which sets this variable to its own web
  // address.
  env["QV_PROBE_OUTSIDE_URL"] = mail;
  auto probe = launch();
  ASSERT_TRUE(probe->wait_for("page", "loaded"));
  ASSERT_TRUE(probe->wait_for("record", "app.window.shown"));
  auto id = window_of(probe->pid());
  ASSERT_TRUE(id);
  run_command("xdotool mousemove --window " + *id + " 200 200 click 1");
  for (int i = 0; i < 200 && read_file(world.opened).empty(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(read_file(world.opened), mail + "\n");
  focus_and_press(*id, "ctrl+equal");
  EXPECT_TRUE(probe->wait_for("page", "zoomIn", 5s));
}

TEST_F(GuiTest, SecondLaunchHandsItsArgumentsAndWorkingDirectoryToTheFirst) {
  auto first = launch();
  ASSERT_TRUE(first->wait_for("record", "app.window.shown"));
  const auto cwd = home.path() / "elsewhere";
  std::filesystem::create_directories(cwd);
  auto second = launch({"books/novel.epub", "quorvel://auth/callback?code=abc&state=xyz"}, cwd);
  // The second process must end by itself with code 0 once it has handed over its arguments; the
  // missing "setup-done" shows that it got no further.
  EXPECT_EQ(second->wait_exit(20s), 0);
  EXPECT_FALSE(second->saw("setup-done")) << "the second launch started an application of its own";

  auto handed = first->wait_for("second-launch", "", 10s);
  ASSERT_TRUE(handed);
  const std::vector<std::string> args{probe_path().string(), "books/novel.epub",
                                      "quorvel://auth/callback?code=abc&state=xyz"};
  // The probe prints the same kind of JSON object, whose keys are sorted, so the two texts can be
  // compared directly. The book path stays relative, and the working directory sent along is what
  // gives it a meaning.
  EXPECT_EQ(handed->detail, nlohmann::json({{"args", args}, {"cwd", cwd.string()}}).dump());
  auto link = first->wait_for("deep-link", "", 5s);
  ASSERT_TRUE(link);
  // Only the address with the application's scheme arrives as a deep link, although the hand-over
  // above carries both arguments.
  EXPECT_EQ(link->detail, R"(["quorvel://auth/callback?code=abc&state=xyz"])");
}

}  // namespace
}  // namespace gui_test
