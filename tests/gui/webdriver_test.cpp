// The page side of the shell, scripted through WebKitWebDriver driving the probe: the bridge's
// answers, its refusal of forged messages, and a main view that stays on the application.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <nlohmann/json.hpp>

#include "gui/probe_process.h"

namespace gui_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A free loopback port for the driver, which cannot be told to pick one itself.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

struct WebDriverTest : ::testing::Test {
  TempHome home;
  int port = free_port();
  std::unique_ptr<Process> driver;
  std::unique_ptr<httplib::Client> client;
  std::string session;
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
    driver = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)}, env);
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_read_timeout(30, 0);
    json capabilities{{"capabilities",
                       {{"alwaysMatch",
                         {{"webkitgtk:browserOptions",
                           {{"binary", probe_path().string()}, {"args", json::array({"--automation"})}}}}}}}};
    // The driver needs a moment before it listens; a session that fails to start is not retried.
    for (int attempt = 0; attempt < 100 && session.empty(); ++attempt) {
      auto created = client->Post("/session", capabilities.dump(), "application/json");
      if (created) {
        ASSERT_EQ(created->status, 200) << created->body;
        session = json::parse(created->body)["value"]["sessionId"];
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
    ASSERT_FALSE(session.empty()) << "no WebDriver session";
    client->Post("/session/" + session + "/timeouts", R"({"script":10000})", "application/json");
  }

  void TearDown() override {
    if (!session.empty()) client->Delete("/session/" + session);
    driver.reset();
    outside.stop();
    outside_thread.join();
  }

  // Runs `script` with a `done` callback as its last argument; the value it passes to done.
  json run_async(const std::string &script) {
    json body{{"script", "const done = arguments[arguments.length - 1];" + script}, {"args", json::array()}};
    auto answer = client->Post("/session/" + session + "/execute/async", body.dump(), "application/json");
    if (!answer) return "no answer";
    return json::parse(answer->body)["value"];
  }
  std::string url() {
    auto answer = client->Get("/session/" + session + "/url");
    return answer ? json::parse(answer->body)["value"].get<std::string>() : "";
  }
  std::string outside_url() const { return "http://127.0.0.1:" + std::to_string(outside_port) + "/page"; }
};

TEST_F(WebDriverTest, BridgeAnswersTheApplicationsPageAndRefusesForgedMessages) {
  EXPECT_EQ(url(), "quorvel-app://localhost/index.html");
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
  run_async("location.href = " + json(target).dump() + "; setTimeout(() => done(null), 50);");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(url(), "quorvel-app://localhost/index.html");
  auto opened = run_async("done(window.open(" + json(target).dump() + ") === null)");
  EXPECT_EQ(opened, true);
  auto other_scheme = run_async("location.href = 'file:///etc/passwd'; setTimeout(() => done(location.href), 300);");
  EXPECT_EQ(other_scheme, "quorvel-app://localhost/index.html");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(visits.load(), 0) << "the outside page was loaded";
  EXPECT_EQ(run_async(R"(window.__QUORVEL_NATIVE__.call("echo", "{}").then(done))"), "{}")
      << "the page still reaches the shell";
}

}  // namespace
}  // namespace gui_test
