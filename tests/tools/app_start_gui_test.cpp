// The GTK application itself under Xvfb, started on the damaged or odd stored data that qvctl's
// start-up test also runs (tests/support/stored_damage.h): the application comes up and shows
// its window, says in its session log what it found, and the books stay in place.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "gui/probe_process.h"
#include "support/build_identity.h"
#include "support/stored_damage.h"

namespace {

using namespace std::chrono_literals;
using gui_test::Process;
using gui_test::TempHome;

std::string read_text(const std::filesystem::path &file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every record of the session logs below `directory`.
std::vector<nlohmann::json> log_records(const std::filesystem::path &directory) {
  std::vector<nlohmann::json> records;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator entries(directory, error), end; !error && entries != end;
       entries.increment(error)) {
    if (entries->path().extension() != ".jsonl") continue;
    std::istringstream lines(read_text(entries->path()));
    for (std::string line; std::getline(lines, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object()) records.push_back(std::move(record));
    }
  }
  return records;
}

bool has_record(const std::vector<nlohmann::json> &records, const std::string &event,
                const std::function<bool(const nlohmann::json &metadata)> &matches = {}) {
  for (const auto &record : records) {
    if (record.value("event", "") != event) continue;
    if (!matches || matches(record.value("metadata", nlohmann::json::object()))) return true;
  }
  return false;
}

// Whether a window of the process titled "Quorvel" is mapped and on the screen. xdotool matches
// names without regard to case, so GTK's unmapped leader window ("quorvel") is listed too.
bool window_shown(int pid) {
  std::istringstream ids(
      gui_test::run_command("xdotool search --all --pid " + std::to_string(pid) + " --name '^Quorvel$' 2>/dev/null"));
  for (std::string id; ids >> id;) {
    auto geometry = gui_test::geometry_of(id);
    if (geometry && geometry->on_screen()) return true;
  }
  return false;
}

// The first run of a data directory, as qvctl makes it: the store's files, then a clean exit.
// Returns the current profile's id.
std::string first_run(const std::filesystem::path &data, const std::filesystem::path &logs) {
  const std::string command = std::string(QV_BINARY_DIR) + "/tools/qvctl initialize_storage '{}' --data-dir '" +
                              data.string() + "' --log-dir '" + logs.string() + "' 2>/dev/null";
  const std::string out = gui_test::run_command(command);
  auto answer = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  if (!answer.is_object()) return {};
  return answer["currentProfile"]["id"].get<std::string>();
}

TEST(AppStart, TheApplicationStartsOnWhatIsOnDisk) {
  for (const auto &damage : test_support::start_up_damages()) {
    SCOPED_TRACE(damage.name);
    TempHome home;
    const auto data = home.data() / std::string(build_identity::kAppIdentifier);
    const auto logs = home.path() / "state" / std::string(build_identity::kAppIdentifier) / "logs";
    const std::string profile = first_run(data, home.path() / "seed-logs");
    ASSERT_FALSE(profile.empty());
    const std::string book = test_support::add_stored_book(data, profile);
    damage.apply(data, profile);

    Process app({std::string(QV_BINARY_DIR) + "/app/quorvel"}, home.environment());
    // The window shows once the page is ready (or by the reveal fallback).
    bool shown = false;
    for (auto end = std::chrono::steady_clock::now() + 40s; !shown && std::chrono::steady_clock::now() < end;) {
      shown = window_shown(app.pid());
      if (app.wait_exit(200ms)) break;
    }
    if (!shown) {
      ADD_FAILURE() << "the application ended (status " << app.wait_exit(0ms).value_or(-1)
                    << ") or never showed its window";
      continue;
    }
    EXPECT_FALSE(app.wait_exit(0ms)) << "the application is still running";

    // What the start found, in its session log (the writer may take a moment).
    const bool warns = damage.outcome != test_support::StartOutcome::read_write;
    std::vector<nlohmann::json> records;
    for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;) {
      records = log_records(logs);
      const bool menu = has_record(records, "app.startup.step_completed",
                                   [](const nlohmann::json &m) { return m.value("stage", "") == "menu.install"; });
      const bool warned = has_record(records, "storage.recovery.warning", [](const nlohmann::json &m) {
        return m.value("warningCode", "") == "DATABASE_INTEGRITY_FAILED";
      });
      if (menu && (!warns || warned)) break;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(has_record(records, "app.startup.step_completed",
                           [](const nlohmann::json &m) { return m.value("stage", "") == "menu.install"; }));
    EXPECT_EQ(has_record(records, "storage.recovery.warning",
                         [&](const nlohmann::json &m) {
                           return m.value("warningCode", "") == "DATABASE_INTEGRITY_FAILED" &&
                                  m.value("storageMode", "") ==
                                      (damage.outcome == test_support::StartOutcome::library_read_only ? "readOnly"
                                                                                                       : "readWrite");
                         }),
              warns);
    EXPECT_EQ(has_record(records, "network.settings.invalid"), damage.non_boolean_proxy_preference);

    app.terminate();
    EXPECT_TRUE(app.wait_exit(20s).has_value());

    int set_aside = 0;
    for (const auto &entry : std::filesystem::directory_iterator(data)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("catalog.sqlite3.damaged-") && !name.ends_with("-wal") && !name.ends_with("-shm"))
        ++set_aside;
    }
    EXPECT_EQ(set_aside, damage.outcome == test_support::StartOutcome::catalog_set_aside ? 1 : 0);
    EXPECT_TRUE(std::filesystem::exists(data / "profiles" / profile / "books" / book / "book.epub"));
    EXPECT_TRUE(std::filesystem::is_empty(data / "profiles" / profile / "trash"));
  }
}

}  // namespace
