// qvctl NAME 'JSON-ARGS' --data-dir D --log-dir L [--window LABEL]
//
// Starts the application on the headless backend (the same set-up, dispatcher and argument
// rules as the window), calls one command as the page of window LABEL ("main") would, prints
// the answer, then every event sent while the command ran, and exits as the application does.
// Exit status: 0 for a success, 1 for a command error, 2 for a bad command line or start.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/exit_handshake.h"
#include "lib/run.h"
#include "platform/headless/headless.h"

namespace {

struct CommandLine {
  std::string name;
  std::string payload;
  std::string data_dir;
  std::string log_dir;
  std::string window{"main"};
};

constexpr const char *kUsage = "usage: qvctl NAME 'JSON-ARGS' --data-dir D --log-dir L [--window LABEL]\n";

bool parse(int argc, char **argv, CommandLine &line) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    std::string *option = nullptr;
    if (argument == "--data-dir") option = &line.data_dir;
    if (argument == "--log-dir") option = &line.log_dir;
    if (argument == "--window") option = &line.window;
    if (!option) {
      positional.push_back(std::move(argument));
      continue;
    }
    if (++i >= argc) return false;
    *option = argv[i];
  }
  if (positional.size() != 2 || line.data_dir.empty() || line.log_dir.empty()) return false;
  line.name = positional[0];
  line.payload = positional[1];
  return true;
}

// The page's side of the exit hand-shake: it has no queued records, so it answers at once.
void answer_as_page(platform::headless::HeadlessApp &app, const platform::headless::EmittedEvent &event) {
  if (event.name == diagnostics::kDiagnosticFlushEvent)
    app.invoke_async("main", "finish_diagnostic_shutdown", "{}", [](platform::Response) {});
}

}  // namespace

int main(int argc, char **argv) {
  CommandLine line;
  if (!parse(argc, argv, line)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  platform::headless::Options options;
  options.data_dir = line.data_dir;
  options.log_dir = line.log_dir;
  options.arguments = {"qvctl"};

  std::shared_ptr<platform::headless::HeadlessApp> app;
  lib::LaunchOptions launch;
  launch.factory = [&](platform::Builder builder,
                       platform::Context context) -> platform::Expected<std::shared_ptr<platform::App>> {
    app = platform::headless::HeadlessApp::create(std::move(builder), std::move(context), options);
    return app;
  };
  auto built = lib::build_application(std::move(launch));
  if (!built) {
    std::cerr << built.error() << "\n";
    return 2;
  }
  std::mutex events_mutex;
  std::vector<platform::headless::EmittedEvent> events;
  bool collecting = true;
  app->on_event([&](const platform::headless::EmittedEvent &event) {
    {
      std::lock_guard lock(events_mutex);
      if (collecting) events.push_back(event);
    }
    answer_as_page(*app, event);
  });
  if (auto started = app->start(lib::on_run_event); !started) {
    std::cerr << started.error() << "\n";
    return 2;
  }

  auto result = app->invoke(line.window, line.name, line.payload);
  {
    std::lock_guard lock(events_mutex);
    collecting = false;
  }
  int status = 0;
  if (!result.answered) {
    std::cout << "no answer\n";
    status = 1;
  } else if (result.response.kind == platform::Response::Kind::Error) {
    std::cout << "error: " << result.response.json << "\n";
    status = 1;
  } else if (result.response.kind == platform::Response::Kind::Bytes) {
    std::cout << "bytes: " << result.response.bytes.size() << "\n";
  } else {
    std::cout << result.response.json << "\n";
  }
  for (const auto &event : events) std::cout << "event: " << event.name << " " << event.payload << "\n";

  app->deliver_exit_request(std::nullopt);
  app->wait_for_exit();
  return status;
}
