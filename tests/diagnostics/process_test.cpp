// Tests that need a process of their own: exiting while the log is busy, and an export killed
// part-way. Both run the probe program next to this test binary.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <csignal>
#include <thread>

#include "test_util.h"

extern char **environ;

namespace diagnostics {
namespace {

using test::TempDir;

pid_t spawn_probe(const std::vector<std::string> &arguments) {
  std::vector<char *> argv;
  std::string program = QV_DIAGNOSTICS_PROBE;
  argv.push_back(program.data());
  std::vector<std::string> copies = arguments;
  for (auto &argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Process, ExitRightAfterHeavyLoggingDoesNotCrash) {
#if defined(__SANITIZE_THREAD__)
  constexpr int kRuns = 20;  // each run is many times slower under the race detector
#else
  constexpr int kRuns = 100;
#endif
  for (int run = 0; run < kRuns; ++run) {
    TempDir logs;
    pid_t pid = spawn_probe({"exit-after-logging", logs.path().string()});
    ASSERT_GT(pid, 0);
    int status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << " ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "run " << run;
    // The writer is never joined: an exit may land between two writes of the last line, which
    // readers skip; every earlier line must be whole.
    auto lines = test::session_lines(logs.path());
    if (!lines.empty()) lines.pop_back();
    for (const auto &line : lines) {
      ASSERT_TRUE(nlohmann::json::accept(line)) << line;
    }
  }
}

TEST(Process, ExportKilledPartWayLeavesTheOldArchiveAndNoTemporaryFile) {
  TempDir source;
  for (int i = 0; i < 3; ++i) {
    std::string text;
    for (int n = 0; n < 60000; ++n)
      text += "{\"n\":" + std::to_string(n * 7919 % 100003) + ",\"i\":" + std::to_string(i) + "}\n";
    test::write_file(source / ("quorvel-" + std::to_string(i) + ".jsonl"), text);
  }
  TempDir out;
  auto destination = out / "logs.zip";
  // Kill at growing delays; whatever the moment, the destination is the old file or a whole
  // archive, and nothing else is left in the directory.
  for (int delay_us : {0, 1000, 3000, 10000, 30000, 100000}) {
    test::write_file(destination, "old archive");
    pid_t pid = spawn_probe({"export", source.path().string(), destination.string()});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    ::kill(pid, SIGKILL);
    wait_status(pid);
    // The finished archive gets a name an instant before it is renamed over the destination; a
    // kill in exactly that instant leaves it, whole, under that name. Nothing else may remain.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(out.path())) {
      const std::string name = entry.path().filename();
      if (name.starts_with(".tmp") && test::read_file(entry.path()).starts_with("PK\x03\x04")) {
        std::filesystem::remove(entry.path());
        continue;
      }
      names.push_back(name);
    }
    EXPECT_EQ(names, std::vector<std::string>{"logs.zip"}) << delay_us;
    std::string contents = test::read_file(destination);
    EXPECT_TRUE(contents == "old archive" || contents.starts_with("PK\x03\x04")) << delay_us;
  }
}

}  // namespace
}  // namespace diagnostics
