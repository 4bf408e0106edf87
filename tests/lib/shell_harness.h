// Starts the whole application on the headless backend against temporary directories, with a
// stand-in page that answers the exit hand-shake at once.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/exit_handshake.h"
#include "diagnostics/session_log.h"
#include "lib/run.h"
#include "platform/headless/headless.h"

namespace shell_test {

// The session log is one per process: every test of a binary writes to the same directory, so
// a test reads only the records added since it began.
inline const std::filesystem::path &process_log_dir() {
  // Created once per process on first use. The process id in the name keeps test binaries that run
  // side by side apart.
  static const std::filesystem::path dir = [] {
    auto path = std::filesystem::temp_directory_path() / ("quorvel-shell-logs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return dir;
}

inline std::vector<nlohmann::json> all_records() {
  // Flushes first, so that records still buffered are in the files read below.
  diagnostics::flush();
  std::vector<nlohmann::json> records;
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator(process_log_dir())) {
    if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
  }
  // Directory iteration has no defined order. LogTail skips a number of leading records, so older
  // ones have to come back in the same place on each read.
  std::sort(files.begin(), files.end());
  for (const auto &file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a line that is not valid JSON gives a discarded value and is
      // skipped.
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_discarded()) records.push_back(std::move(record));
    }
  }
  return records;
}

// Remembers how many records existed when it was made: with 12 then and 15 now, records() returns
// the last 3. Create it before the Shell to see the start-up records too.
class LogTail {
 public:
  LogTail() : start_(all_records().size()) {}
  std::vector<nlohmann::json> records() const {
    auto records = all_records();
    // The minimum keeps the start within the list, giving an empty result if fewer records are
    // read back than there were at the beginning.
    return {records.begin() + static_cast<std::ptrdiff_t>(std::min(start_, records.size())), records.end()};
  }
  // "event status/stage" of each record, e.g. "app.startup.step_started app_state.initialize".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto &record : records()) {
      std::string line = record.value("event", "");
      const auto &metadata = record["metadata"];
      // When a record has both, the stage goes before the status.
      if (metadata.is_object() && metadata.contains("stage")) line += " " + metadata["stage"].get<std::string>();
      if (metadata.is_object() && metadata.contains("status")) line += " " + metadata["status"].get<std::string>();
      out.push_back(std::move(line));
    }
    return out;
  }

 private:
  std::size_t start_;
};

// Callbacks given to the application capture `this`, so a Shell must not be moved or copied once
// built. Check `started` before using `app`, which can still be null when building failed.
struct Shell {
  std::filesystem::path root;
  std::filesystem::path data_dir;
  network::ProxyBypass proxy_cell;
  std::shared_ptr<platform::headless::HeadlessApp> app;
  platform::Status started;

  explicit Shell(lib::LaunchOptions launch = {}, std::vector<std::string> arguments = {"quorvel"}) {
    // The process id and a running number make the directory unique, for example
    // "quorvel-shell-4321-0" for the first Shell of process 4321. Clearing it removes what an
    // earlier process with the same id left behind.
    root = std::filesystem::temp_directory_path() /
           ("quorvel-shell-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(root);
    data_dir = root / "data";
    platform::headless::Options options;
    options.data_dir = data_dir;
    options.log_dir = process_log_dir();
    options.arguments = std::move(arguments);
    options.working_directory = root;
    // Replaces any factory the caller set. It captures the local `options` by reference, so it has
    // to run inside build_application below, and it is also what fills in `app`.
    launch.factory = [&](platform::Builder builder,
                         platform::Context context) -> platform::Expected<std::shared_ptr<platform::App>> {
      app = platform::headless::HeadlessApp::create(std::move(builder), std::move(context), options);
      return app;
    };
    if (!launch.make_state) {
      // The vault key lives in memory: the tests do not reach the session's secret store.
      launch.make_state = [this](std::filesystem::path dir, asio::any_io_executor executor) {
        lib::AuthServices services;
        services.secrets = std::make_shared<credentials::MemorySecretStore>();
        return lib::AppState::make_with(std::move(dir), std::move(executor), proxy_cell, std::move(services));
      };
    }
    auto built = lib::build_application(std::move(launch));
    if (!built) {
      started = platform::failure(built.error());
      return;
    }
    // Registered before start, so no flush event is missed. The reply is sent asynchronously,
    // since a blocking invoke could hold up the thread that delivers the event.
    app->on_event([this](const platform::headless::EmittedEvent &event) {
      if (event.name == diagnostics::kDiagnosticFlushEvent)
        app->invoke_async("main", "finish_diagnostic_shutdown", "{}", [](platform::Response) {});
    });
    started = app->start(lib::on_run_event);
  }

  ~Shell() {
    // Skipped when a test has already seen the run end, as the close test does.
    if (app && !app->exit_status()) {
      app->deliver_exit_request(0);
      app->wait_for_exit();
    }
    // Releases the application before its directory is deleted. The error code overload keeps a
    // failed removal from throwing out of the destructor.
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  platform::Response call(const std::string &name, const std::string &payload = "{}",
                          const std::string &window = "main") {
    return app->invoke(window, name, payload).response;
  }
  // Errors are parsed like results, so use call() where the kind matters. Text that is not JSON
  // gives a discarded value instead of an exception.
  nlohmann::json json(const std::string &name, const std::string &payload = "{}") {
    auto response = call(name, payload);
    return nlohmann::json::parse(response.json, nullptr, false);
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto &event : app->recording().events) names.push_back(event.name);
    return names;
  }

 private:
  // Shared by the Shells of the process and not synchronised, so they have to be constructed one
  // at a time.
  static int &counter() {
    static int value = 0;
    return value;
  }
};

}  // namespace shell_test
