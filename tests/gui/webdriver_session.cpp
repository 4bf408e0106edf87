/*
 * Starts a WebKitWebDriver process on a free loopback port and talks to it over HTTP to run
 * scripts in the probe's page. The constructor retries until the driver answers, then keeps the
 * session id that every later request path contains; if it fails, failure_ holds the reason and
 * callers should check it first. call builds a script for the page's bridge and hands it to
 * run_async.
 */
#include "gui/webdriver_session.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace gui_test {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A free loopback port for the driver, which cannot be told to pick one itself.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back, and closing the socket
  // leaves the port for the driver to bind.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

WebDriverSession::WebDriverSession(std::map<std::string, std::string> env) {
  const int port = free_port();
  driver_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)}, std::move(env));
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
  // Longer than the 10000 ms script limit set below, so the driver can report a script's timeout
  // before the client gives up.
  client_->set_read_timeout(30, 0);
  json capabilities{{"capabilities",
                     {{"alwaysMatch",
                       {{"webkitgtk:browserOptions",
                         {{"binary", probe_path().string()}, {"args", json::array({"--automation"})}}}}}}}};
  // The driver needs a moment before it listens; a session that fails to start is not retried.
  for (int attempt = 0; attempt < 100 && session_.empty(); ++attempt) {
    auto created = client_->Post("/session", capabilities.dump(), "application/json");
    if (!created) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    // The driver is up but refused the session, so its answer is kept as the reason.
    if (created->status != 200) {
      failure_ = created->body;
      return;
    }
    session_ = json::parse(created->body)["value"]["sessionId"];
  }
  if (session_.empty()) {
    failure_ = "no WebDriver session";
    return;
  }
  client_->Post("/session/" + session_ + "/timeouts", R"({"script":10000})", "application/json");
}

WebDriverSession::~WebDriverSession() {
  // The session is deleted while the driver still runs to handle it; only then is the driver
  // ended.
  if (!session_.empty()) client_->Delete("/session/" + session_);
  driver_.reset();
}

// The driver appends its callback as the last script argument, which the prefix names done. A
// driver error also comes back under "value", as an object describing it.
json WebDriverSession::run_async(const std::string &script) {
  json body{{"script", "const done = arguments[arguments.length - 1];" + script}, {"args", json::array()}};
  auto answer = client_->Post("/session/" + session_ + "/execute/async", body.dump(), "application/json");
  if (!answer) return "no answer";
  return json::parse(answer->body)["value"];
}

json WebDriverSession::call(const std::string &name, const std::string &args_json) {
  // Dumping a string as JSON yields a quoted, escaped script literal, so args_json reaches the
  // page as text, not as an object.
  return run_async("window.__QUORVEL_NATIVE__.call(" + json(name).dump() + ", " + json(args_json).dump() +
                   ").then(r => done(JSON.parse(r)), e => done('error ' + JSON.stringify(e)));");
}

std::string WebDriverSession::url() {
  auto answer = client_->Get("/session/" + session_ + "/url");
  return answer ? json::parse(answer->body)["value"].get<std::string>() : "";
}

}  // namespace gui_test
