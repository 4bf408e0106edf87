// The panic record, end to end: each death test's child initialises the global log in a
// directory named by the parent, dies, and the parent reads what reached the file.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "diagnostics/panic.h"
#include "diagnostics/session_log.h"
#include "diagnostics/shared.h"
#include "test_util.h"

namespace diagnostics {
namespace {

constexpr const char *kDirectoryVariable = "QV_PANIC_TEST_LOG_DIR";
test::TempDir *shared_dir = nullptr;

// The parent makes the directory and names it in the environment; the re-executed child of a
// "threadsafe" death test finds it there.
std::filesystem::path shared_directory() {
  if (const char *existing = std::getenv(kDirectoryVariable)) return existing;
  shared_dir = new test::TempDir;
  ::setenv(kDirectoryVariable, shared_dir->path().c_str(), 1);
  return shared_dir->path();
}

// Only the process that made the directory removes it; the children die before tear-down.
struct RemoveLogDirectory : ::testing::Environment {
  void TearDown() override {
    delete shared_dir;
    shared_dir = nullptr;
  }
};
const auto *const remove_log_directory = ::testing::AddGlobalTestEnvironment(new RemoveLogDirectory);

void start_global_log() {
  Host host;
  auto directory = shared_directory();
  host.log_directory = [directory] { return std::optional(directory); };
  initialize(host);
  ASSERT_TRUE(global()->flush());
  // The panic record never waits for the queue: give the writer time to go back to sleep (and
  // let go of the queue) after the flush, so the record is not skipped as it would be in a
  // panic that meets a busy writer.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::vector<nlohmann::json> panic_records() {
  std::vector<nlohmann::json> found;
  for (const auto &line : test::session_lines(shared_directory())) {
    auto record = nlohmann::json::parse(line);
    if (record["event"] == "app.panic") found.push_back(record);
  }
  return found;
}

class PanicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::error_code ignored;
    auto files = log_files(shared_directory());
    if (files) {
      for (const auto &file : *files) std::filesystem::remove(file, ignored);
    }
  }
};

TEST_F(PanicTest, UncaughtExceptionOnAThreadLeavesOneRecord) {
  EXPECT_DEATH(
      {
        start_global_log();
        std::thread([] { throw std::runtime_error("secret /home/ana/x"); }).join();
      },
      "");
  auto records = panic_records();
  ASSERT_EQ(records.size(), 1u);
  const auto &record = records[0];
  EXPECT_EQ(record["level"], "error");
  EXPECT_EQ(record["module"], "app");
  EXPECT_EQ(record["source"], "native");
  EXPECT_EQ(record["metadata"], (nlohmann::json{{"line", 0}}));
  EXPECT_FALSE(record.contains("operationId"));
  for (const auto &line : test::session_lines(shared_directory())) EXPECT_EQ(line.find("secret"), std::string::npos);
  // A plain JSON object: members in key order, unlike the entry lines.
  auto lines = test::session_lines(shared_directory());
  EXPECT_TRUE(lines.back().starts_with("{\"event\":\"app.panic\",\"level\":\"error\",\"metadata\":{\"line\":0},"))
      << lines.back();
}

TEST_F(PanicTest, ExplicitPanicCarriesTheCallersLine) {
  int line = 0;
  EXPECT_DEATH(
      {
        start_global_log();
        line = __LINE__ + 1;
        panic("main window configuration is missing");
      },
      "main window configuration is missing");
  line = 0;
  auto records = panic_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_GT(records[0]["metadata"]["line"].get<int>(), 0);
  EXPECT_EQ(test::session_lines(shared_directory()).back().find("main window"), std::string::npos);
  (void)line;
}

TEST_F(PanicTest, FatalSignalLeavesARecordAndStillKillsTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime owns the fatal signals";
#endif
  EXPECT_EXIT(
      {
        start_global_log();
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(panic_records().size(), 1u);
}

TEST(PanicRecord, NeverWaitsEvictsOrCounts) {
  Shared shared;
  shared.queue.session_id = "s";
  ASSERT_TRUE(queue_panic_record(shared, 42));
  auto &line = std::get<LineItem>(shared.queue.work.back());
  EXPECT_EQ(line.level, Level::error);
  auto record = nlohmann::json::parse(line.bytes);
  EXPECT_EQ(record["metadata"], (nlohmann::json{{"line", 42}}));
  EXPECT_EQ(record["sessionId"], "s");
  EXPECT_EQ(line.bytes.back(), '\n');

  shared.queue.queued_bytes = kQueueBudget;
  auto dropped = shared.queue.dropped;
  EXPECT_FALSE(queue_panic_record(shared, 1));
  EXPECT_EQ(shared.queue.dropped, dropped);
  EXPECT_EQ(shared.queue.work.size(), 1u);
  shared.queue.queued_bytes = 0;

  {
    std::lock_guard held(shared.mutex);
    std::thread([&] { EXPECT_FALSE(queue_panic_record(shared, 1)); }).join();
  }
  shared.writer = std::this_thread::get_id();
  EXPECT_FALSE(queue_panic_record(shared, 1));
  EXPECT_EQ(shared.queue.work.size(), 1u);
}

}  // namespace
}  // namespace diagnostics
