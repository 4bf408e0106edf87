// The shell commands the configuration grants the main window: exactly the
// granted list, the opener's http and https rule, the window calls they make, and the refusal
// of every other shell command.
#include <gtest/gtest.h>

#include "lib/command_groups.h"
#include "shell_harness.h"

namespace {

using platform::Response;
using shell_test::Shell;

// Googletest builds a new fixture for each test, so each starts its own application with its own
// recording. The exact comparisons of window calls below depend on that, and on start-up leaving
// no window call in the recording.
class PluginCommands : public ::testing::Test {
 protected:
  // The Shell's constructor stores a failure in `started` instead of reporting it. A fatal failure
  // in SetUp keeps the test body from running on an application that did not start.
  void SetUp() override { ASSERT_TRUE(shell.started) << shell.started.error(); }
  std::vector<std::string> window_calls() {
    // Settles first, so that window calls still under way are in the recording when it is copied.
    shell.app->settle();
    return shell.app->recording().window_calls;
  }
  Shell shell;
};

// The comparison is exact and ordered: granting or removing a shell command means editing this
// list, and names() must yield the names in this order. The prefix filter leaves the application's
// own commands out.
TEST_F(PluginCommands, TheTableHoldsExactlyTheGrantedShellCommands) {
  std::vector<std::string> granted;
  for (const auto &name : lib::build_command_table().names())
    if (name.starts_with("plugin:")) granted.push_back(name);
  EXPECT_EQ(granted, (std::vector<std::string>{
                         "plugin:app|version",
                         "plugin:opener|open_url",
                         "plugin:webview|set_webview_zoom",
                         "plugin:window|close",
                         "plugin:window|is_focused",
                         "plugin:window|is_fullscreen",
                         "plugin:window|is_maximized",
                         "plugin:window|minimize",
                         "plugin:window|set_fullscreen",
                         "plugin:window|set_theme",
                         "plugin:window|start_dragging",
                         "plugin:window|toggle_maximize",
                     }));
}

// Grants are per command, not per plugin: "plugin:window|hide" is refused although
// "plugin:window|minimize" is granted. The bare prefix "plugin:" is refused in the same way. The
// text is the name followed by "not allowed", unlike the "not found" answer for an unknown name
// without the prefix.
TEST_F(PluginCommands, OtherShellCommandsAreRefused) {
  for (const char *name : {"plugin:window|maximize", "plugin:window|hide", "plugin:window|unmaximize",
                           "plugin:window|set_size", "plugin:event|listen", "plugin:event|unlisten",
                           "plugin:opener|open_path", "plugin:shell|execute", "plugin:app|name", "plugin:"}) {
    auto answer = shell.call(name);
    EXPECT_EQ(answer.kind, Response::Kind::Error) << name;
    EXPECT_EQ(answer.json, nlohmann::json(std::string(name) + " not allowed").dump());
  }
  EXPECT_TRUE(window_calls().empty());
}

TEST_F(PluginCommands, VersionIsTheApplicationsVersionText) {
  auto answer = shell.call("plugin:app|version");
  EXPECT_EQ(answer.kind, Response::Kind::Json);
  // The answer is a JSON string, so the quotes belong to it. The number is written out here and
  // has to change along with the application's version.
  EXPECT_EQ(answer.json, "\"1.1.0\"");
}

TEST_F(PluginCommands, OpenerOpensHttpAndHttpsOnly) {
  struct Case {
    const char *url;
    bool opened;
  };
  const Case cases[] = {
      {"https://localhost/help", true},
      {"http://127.0.0.1:8080/a?b=c#d", true},
      {"HTTPS://Example.test/", true},
      {"https://example.test", true},
      {"mailto:reader@example.test", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.test/", false},
      {"quorvel://auth/callback", false},
      {"https:example.test", false},
      {"https://", false},
      {"https:///path", false},
      {"https://exa mple.test/", false},
      {"https://example.test/\n", false},
      {"", false},
  };
  std::vector<std::string> expected;
  for (const auto &c : cases) {
    // Building the payload with the JSON library escapes the newline in one of the links, so it
    // arrives as part of the url and not as malformed JSON.
    auto answer = shell.call("plugin:opener|open_url", nlohmann::json{{"url", c.url}}.dump());
    if (c.opened) {
      expected.push_back(c.url);
      EXPECT_EQ(answer.json, "null") << c.url;
    } else {
      EXPECT_EQ(answer.kind, Response::Kind::Error) << c.url;
      EXPECT_EQ(answer.json, "\"Not allowed to open this URL: only http and https links are opened\"") << c.url;
    }
  }
  EXPECT_EQ(shell.app->recording().opened, expected);

  // A missing key is an argument error with its own text, unlike the empty url above, which breaks
  // the link rule.
  EXPECT_EQ(shell.call("plugin:opener|open_url").json, "\"command plugin:opener|open_url missing required key url\"");
  // Comes after the recording was compared, so whatever the failed attempt leaves there does not
  // matter. The system's own error text is passed on as a plain string.
  shell.app->set_open_failure("no browser");
  EXPECT_EQ(shell.call("plugin:opener|open_url", R"({"url":"https://localhost/"})").json, "\"no browser\"");
}

TEST_F(PluginCommands, WindowCommandsActOnTheMainWindow) {
  struct Step {
    const char *command;
    const char *payload;
    const char *answer;
  };
  // The order matters, because state carries over from step to step: is_maximized reads false,
  // then true after one toggle, then false after the second. The fullscreen steps work the same
  // way.
  const Step steps[] = {
      {"plugin:window|is_maximized", "{}", "false"},
      {"plugin:window|toggle_maximize", "{}", "null"},
      {"plugin:window|is_maximized", "{}", "true"},
      {"plugin:window|toggle_maximize", "{}", "null"},
      {"plugin:window|is_maximized", "{}", "false"},
      {"plugin:window|is_fullscreen", "{}", "false"},
      {"plugin:window|set_fullscreen", R"({"value":true})", "null"},
      {"plugin:window|is_fullscreen", "{}", "true"},
      {"plugin:window|set_fullscreen", R"({"value":false})", "null"},
      {"plugin:window|is_fullscreen", "{}", "false"},
      {"plugin:window|is_focused", "{}", "false"},
      {"plugin:window|minimize", "{}", "null"},
      {"plugin:window|start_dragging", "{}", "null"},
      {"plugin:window|set_theme", R"({"value":"dark"})", "null"},
      {"plugin:window|set_theme", R"({"value":"light"})", "null"},
      {"plugin:window|set_theme", R"({"value":null})", "null"},
      {"plugin:window|set_theme", "{}", "null"},
      {"plugin:webview|set_webview_zoom", R"({"value":1.2})", "null"},
      {"plugin:webview|set_webview_zoom", R"({"value":1})", "null"},
  };
  for (const auto &step : steps) EXPECT_EQ(shell.call(step.command, step.payload).json, step.answer) << step.command;
  // Read from the window itself, as no is_minimized command is granted to the page.
  EXPECT_TRUE(*shell.app->window("main")->is_minimized());
  // The queries leave no entry: of the 19 steps, 7 are is_* reads and the other 12 appear here in
  // order. A null theme and a missing one both arrive as "none", and a zoom of 1 is written
  // without decimals.
  EXPECT_EQ(window_calls(),
            (std::vector<std::string>{"main toggle_maximize", "main toggle_maximize", "main set_fullscreen true",
                                      "main set_fullscreen false", "main minimize", "main start_dragging",
                                      "main set_theme dark", "main set_theme light", "main set_theme none",
                                      "main set_theme none", "main set_zoom 1.2", "main set_zoom 1"}));
}

// set_fullscreen and set_webview_zoom require their value, whereas set_theme accepts its absence,
// as the steps above show. Zoom must be greater than zero, and the string "2" is not converted to
// a number.
TEST_F(PluginCommands, BadArgumentsAreRefusedBeforeTheWindowIsTouched) {
  const std::pair<const char *, const char *> cases[] = {
      {"plugin:window|set_fullscreen", "{}"},
      {"plugin:window|set_fullscreen", R"({"value":"yes"})"},
      {"plugin:window|set_theme", R"({"value":"blue"})"},
      {"plugin:window|set_theme", R"({"value":1})"},
      {"plugin:webview|set_webview_zoom", "{}"},
      {"plugin:webview|set_webview_zoom", R"({"value":0})"},
      {"plugin:webview|set_webview_zoom", R"({"value":-1.5})"},
      {"plugin:webview|set_webview_zoom", R"({"value":"2"})"},
  };
  for (const auto &[command, payload] : cases) {
    auto answer = shell.call(command, payload);
    EXPECT_EQ(answer.kind, Response::Kind::Error) << command << " " << payload;
    // The answer is parsed first because it is a JSON string; the search then requires that its
    // text names the command, whatever the rest of the wording.
    EXPECT_TRUE(nlohmann::json::parse(answer.json).get<std::string>().find(command) != std::string::npos)
        << answer.json;
  }
  EXPECT_TRUE(window_calls().empty());
}

// The window check precedes the grant check: "plugin:window|hide", which the main window is told
// is "not allowed", gets the window refusal here.
TEST_F(PluginCommands, OnlyTheMainWindowMayCallThem) {
  for (const char *name : {"plugin:window|minimize", "plugin:window|close", "plugin:app|version",
                           "plugin:opener|open_url", "plugin:window|hide"}) {
    // The payload holds a valid url, so the opener's refusal cannot come from its arguments.
    auto answer = shell.call(name, R"({"url":"https://localhost/"})", "settings");
    EXPECT_EQ(answer.json, "\"App commands are only available to the main window\"") << name;
  }
  EXPECT_TRUE(window_calls().empty());
  EXPECT_TRUE(shell.app->recording().opened.empty());
}

// The window's own exit road: the same exit request as the close button's, which the exit
// hand-shake with the page (answered by the harness) then lets end the run.
TEST_F(PluginCommands, CloseTakesTheCloseButtonsRoad) {
  EXPECT_EQ(shell.call("plugin:window|close").json, "null");
  EXPECT_EQ(shell.app->wait_for_exit(), 0);
  // Reads the recording directly instead of through window_calls(), which would settle an
  // application that has already ended.
  auto calls = shell.app->recording().window_calls;
  // Searches for the call instead of comparing the list, so other calls made on the way out do not
  // matter.
  EXPECT_NE(std::ranges::find(calls, "main close"), calls.end());
}

}  // namespace
