// A WebKitWebDriver session that drives the GUI probe: the driver starts the probe with
// "--automation" and the driver's environment, and scripts run in the probe's main page. The
// probe's report lines arrive on the driver's output.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "gui/probe_process.h"

namespace gui_test {

class WebDriverSession {
 public:
  explicit WebDriverSession(std::map<std::string, std::string> env);
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession &) = delete;
  WebDriverSession &operator=(const WebDriverSession &) = delete;

  // Empty once the session runs; otherwise why it did not start.
  const std::string &failure() const { return failure_; }
  // Runs `script` with a `done` callback as its last argument; the value it passes to done.
  nlohmann::json run_async(const std::string &script);
  // The page's call of the command `name` with `args_json`: its JSON result, or the text
  // "error " followed by the JSON of the error.
  nlohmann::json call(const std::string &name, const std::string &args_json = "{}");
  std::string url();
  Process &driver() { return *driver_; }

 private:
  std::unique_ptr<Process> driver_;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
  std::string failure_;
};

}  // namespace gui_test
