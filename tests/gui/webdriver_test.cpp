// The page side of the shell, scripted through WebKitWebDriver driving the probe with the
// application's content security policy: the bridge's answers, its refusal of forged messages,
// a main frame that stays on the application's own documents, the policy at work, and the one
// permission the page holds.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "gui/webdriver_session.h"
#include "lib/content_policy.h"

namespace gui_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct WebDriverTest : ::testing::Test {
  TempHome home;
  std::unique_ptr<WebDriverSession> page;
  httplib::Server outside;
  std::thread outside_thread;
  std::atomic<int> visits{0};
  int outside_port = 0;

  void SetUp() override {
    outside.Get(".*", [this](const httplib::Request &, httplib::Response &response) {
      ++visits;
      response.set_content("outside", "text/plain");
    });
    outside_port = outside.bind_to_any_port("127.0.0.1");
    outside_thread = std::thread([this] { outside.listen_after_bind(); });
    auto env = home.environment();
    env["QV_PROBE_CSP"] = "production";
    page = std::make_unique<WebDriverSession>(env);
    ASSERT_EQ(page->failure(), "");
  }

  void TearDown() override {
    page.reset();
    outside.stop();
    outside_thread.join();
  }

  json run_async(const std::string &script) { return page->run_async(script); }
  std::string outside_url() const { return "http://127.0.0.1:" + std::to_string(outside_port) + "/page"; }

  // The page cannot see a refused navigation, so the probe lists what the shell refused; waits
  // until `url` is among them.
  bool refused(const std::string &url) {
    for (int attempt = 0; attempt < 400; ++attempt) {
      const json list = page->call("dropped_navigations", "{}");
      if (list.is_array() && std::ranges::find(list, json(url)) != list.end()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
};

TEST_F(WebDriverTest, BridgeAnswersTheApplicationsPageAndRefusesForgedMessages) {
  EXPECT_EQ(page->url(), "quorvel-app://localhost/index.html");
  const char *call = "window.__QUORVEL_NATIVE__.call";
  struct Case {
    const char *name;
    std::string script;
    json expected;
  };
  const Case cases[] = {
      {"result text keeps its member order",
       std::string(call) + R"(("echo", '{"z":1,"a":[2,3],"10":true}').then(done))", R"({"z":1,"a":[2,3],"10":true})"},
      {"bytes arrive as an array buffer",
       std::string(call) +
           R"(("echo_bytes", "abc").then(b => done(b instanceof ArrayBuffer ? new TextDecoder().decode(b) : "not bytes")))",
       "abc"},
      {"unknown command is the shell's own error",
       std::string(call) + R"(("no_such_command", "{}").then(() => done("resolved"), done))",
       "Command no_such_command not found"},
      {"a shell command the configuration does not grant is refused",
       std::string(call) + R"(("plugin:window|hide", "{}").then(() => done("resolved"), done))",
       "plugin:window|hide not allowed"},
      {"a message without the page's token is refused",
       R"(window.webkit.messageHandlers.quorvel.postMessage(JSON.stringify({token: "guess", command: "echo", payload: "{}"})).then(done))",
       "E\"The command bridge is only available to the application's own pages\""},
      {"the bridge cannot be replaced",
       R"(try { window.__QUORVEL_NATIVE__ = {}; } catch (e) {} done(typeof window.__QUORVEL_NATIVE__.call))",
       "function"},
  };
  for (const auto &c : cases) EXPECT_EQ(run_async(c.script), c.expected) << c.name;
}

TEST_F(WebDriverTest, ScriptedNavigationAndNewWindowsNeverLeaveTheApplication) {
  const std::string target = outside_url();
  run_async("location.href = " + json(target).dump() + "; done(null);");
  ASSERT_TRUE(refused(target));
  EXPECT_EQ(page->url(), "quorvel-app://localhost/index.html");
  auto opened = run_async("done(window.open(" + json(target).dump() + ") === null)");
  EXPECT_EQ(opened, true);
  // WebKit itself refuses file: from our scheme before asking the shell; the scripted navigation
  // after it takes its place if it is still pending, so once that one is refused nothing is left.
  const std::string after = target + "?after-file";
  run_async("location.href = 'file:///etc/passwd'; location.href = " + json(after).dump() + "; done(null);");
  ASSERT_TRUE(refused(after));
  EXPECT_EQ(run_async("done(location.href)"), "quorvel-app://localhost/index.html");
  EXPECT_EQ(visits.load(), 0) << "the outside page was loaded";
  EXPECT_EQ(run_async(R"(window.__QUORVEL_NATIVE__.call("echo", "{}").then(done))"), "{}")
      << "the page still reaches the shell";
}

// Section documents of books are blob: URLs in frames; the main frame, which holds the bridge,
// never shows a blob: or data: document.
TEST_F(WebDriverTest, MainFrameRefusesBlobAndDataDocumentsThatFramesMayShow) {
  run_async("window.__marker = 'still here'; done(null)");
  const std::pair<const char *, std::string> navigations[] = {
      {"blob", "URL.createObjectURL(new Blob(['<p>blob page</p>'], {type: 'text/html'}))"},
      {"data", "'data:text/html,<p>data page</p>'"},
  };
  for (const auto &[name, target] : navigations) {
    const json url = run_async("const url = " + target + "; location.href = url; done(url);");
    ASSERT_TRUE(url.is_string()) << name;
    ASSERT_TRUE(refused(url.get<std::string>())) << name;
    EXPECT_EQ(page->url(), "quorvel-app://localhost/index.html") << name;
    EXPECT_EQ(run_async("done(window.__marker || 'reloaded')"), "still here") << name;
  }
  auto framed = run_async(R"(
    const frame = document.createElement("iframe");
    frame.onload = () => done(frame.contentDocument ? frame.contentDocument.body.textContent : "no document");
    frame.src = URL.createObjectURL(new Blob(["<p>section</p>"], {type: "text/html"}));
    document.body.append(frame);)");
  EXPECT_EQ(framed, "section");
  EXPECT_EQ(run_async(R"(window.__QUORVEL_NATIVE__.call("echo", "{}").then(done))"), "{}");
}

// The production policy: the page's own scripts, styles, locale files and byte results load;
// inline scripts and event-handler attributes do not; inline styles do.
TEST_F(WebDriverTest, ProductionPolicyAdmitsTheApplicationsOwnFilesOnly) {
  auto header = run_async(
      R"(fetch("/index.html").then(r => done(r.headers.get("content-security-policy")), e => done(String(e))))");
  EXPECT_EQ(header, lib::production_content_security_policy());
  EXPECT_EQ(run_async(R"(done(document.getElementById("bridge").textContent))"), "connected") << "page.js did not run";
  EXPECT_EQ(run_async("done([typeof window.__inlineScriptRan, typeof window.__onerrorRan])"),
            json::array({"undefined", "undefined"}));
  EXPECT_EQ(run_async(R"(done(getComputedStyle(document.getElementById("styled")).color))"), "rgb(1, 2, 3)");
  EXPECT_EQ(
      run_async(R"(fetch("/locales/en.json").then(r => r.json()).then(t => done(t.app_name), e => done(String(e))))"),
      "Quorvel");
  EXPECT_EQ(
      run_async(
          R"(window.__QUORVEL_NATIVE__.call("echo_bytes", "abc").then(b => done(new TextDecoder().decode(b)), e => done(String(e))))"),
      "abc");
  auto violations = run_async("done(window.__violations)");
  ASSERT_TRUE(violations.is_array());
  for (const auto &directive : violations)
    EXPECT_TRUE(directive == "script-src" || directive == "script-src-elem" || directive == "script-src-attr")
        << directive;
}

// WebKitGTK refuses the screen wake lock until the view answers its permission query: the
// application's own origin holds that permission and no other.
TEST_F(WebDriverTest, ScreenWakeLockIsTheOnePermissionOfTheApplication) {
  EXPECT_EQ(run_async(R"(navigator.wakeLock.request("screen").then(lock => done(lock.type + " " + lock.released),
                                                                   e => done(e.name + ": " + e.message)))"),
            "screen false");
  EXPECT_EQ(
      run_async(
          R"(navigator.permissions.query({name: "screen-wake-lock"}).then(s => done(s.state), e => done(String(e))))"),
      "granted");
  for (const char *other : {"notifications", "geolocation", "camera", "microphone"}) {
    auto state = run_async(std::string("navigator.permissions.query({name: '") + other +
                           "'}).then(s => done(s.state), e => done('unsupported'))");
    EXPECT_NE(state, "granted") << other;
  }
  EXPECT_EQ(run_async("Notification.requestPermission().then(done, e => done(String(e)))"), "denied");
  EXPECT_EQ(run_async("navigator.geolocation.getCurrentPosition(() => done('granted'), e => done(e.code))"), 1)
      << "PERMISSION_DENIED";
}

}  // namespace
}  // namespace gui_test
