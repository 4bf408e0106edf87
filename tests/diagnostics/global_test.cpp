// The process's global log: initialisation, records, operations, start-up steps and the exit
// hand-shake. The global log is made once per process, by the first test that needs it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "diagnostics/exit_handshake.h"
#include "diagnostics/exit_testing.h"
#include "diagnostics/operation.h"
#include "diagnostics/session_log.h"
#include "support/uuid.h"
#include "test_util.h"

namespace diagnostics {
namespace {

using namespace std::chrono_literals;

test::TempDir *shared_dir = nullptr;  // outlives every test; removed by the environment

// Made on first use, so the directory exists only when some test needs it, and the log and the
// readers share the same one.
const std::filesystem::path &log_directory() {
  if (shared_dir == nullptr) shared_dir = new test::TempDir;
  return shared_dir->path();
}

// Runs after the last test, so the directory stays for as long as any test may still read the log.
struct RemoveLogDirectory : ::testing::Environment {
  void TearDown() override {
    delete shared_dir;
    shared_dir = nullptr;
  }
};
// Registered during static initialisation, before the tests run. The framework owns the object and
// deletes it.
const auto *const remove_log_directory = ::testing::AddGlobalTestEnvironment(new RemoveLogDirectory);

// The static local makes the initialisation happen once, however many tests ask for it. Tests
// start with this call when they need the log, so they do not depend on the order they run in.
const Diagnostics &global_log() {
  static const Diagnostics *log = [] {
    Host host;
    host.log_directory = [] { return std::optional(log_directory()); };
    host.os_version = [] { return std::string("12.5"); };
    host.webview_version = [] { return std::optional<std::string>("2.50.6"); };
    Options options;
    options.flush_wait = 20s;
    initialize(host, options);
    return global();
  }();
  return *log;
}

// Flushes first, so that records still waiting to be written are in the files when they are read.
// The search covers the whole session, including records of earlier tests, so callers look for ids
// or event names of their own.
std::vector<nlohmann::json> records_where(const std::string &key, const nlohmann::json &value) {
  EXPECT_TRUE(global_log().flush());
  std::vector<nlohmann::json> found;
  for (auto &record : test::session_records(log_directory())) {
    if (record.contains(key) && record[key] == value) found.push_back(record);
  }
  return found;
}

TEST(Global, RecordsBeforeInitializeAreDiscarded) {
  // Nothing can be "too early" once the log exists, so the test only means something when it is
  // the first in its process.
  if (global() != nullptr) GTEST_SKIP() << "the global log was made by an earlier test of this process";
  record(Level::error, "app", "app.too.early");
  flush();
  auto operation = Operation::start("app", "app.early_operation");
  operation.finish(Result<int>(1));
  // Without a log the step still runs and its error still comes back; only the recording falls
  // away.
  auto step = startup_step("early", [] { return Result<int>(std::unexpected(NativeError::make("X", "no"))); });
  EXPECT_FALSE(step);
  // The log is made only now. The three searches below show that the early records were dropped
  // and not kept for later delivery.
  global_log();
  EXPECT_TRUE(records_where("event", "app.too.early").empty());
  EXPECT_TRUE(records_where("event", "app.early_operation").empty());
  EXPECT_TRUE(records_where("event", "app.startup.step_failed").empty());
}

TEST(Global, SessionStartsWithTheBuildRecordAndTheFirstHandleWins) {
  const Diagnostics &log = global_log();
  Host other;
  // The second call brings an empty host and still gets the existing session, so its settings have
  // no effect.
  auto second = initialize(other);
  EXPECT_EQ(second.status().session_id, log.status().session_id);
  auto started = records_where("event", "app.session.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["level"], "info");
  EXPECT_EQ(started[0]["module"], "app");
  // The record is redacted like any other, so the member "source" (a sensitive key) is hidden;
  // the manifest carries the build record unredacted.
  EXPECT_EQ(started[0]["metadata"], nlohmann::json::parse(R"({"architecture":"x86_64","buildId":"17","channel":"stable",
              "environment":"production","os":"linux","osVersion":"12.5","version":"1.1.0",
              "webview":{"engine":"WebKit","name":"WebKitWebView","runtimeVersion":"2.50.6",
              "source":"[REDACTED]"}})"));
  EXPECT_EQ(build_info()["webview"]["source"], "platform.webview_version");
  // Checked in the raw lines, because being found by event does not show that the record came
  // first.
  auto first_line = test::session_lines(log_directory()).front();
  EXPECT_NE(first_line.find("\"event\":\"app.session.started\""), std::string::npos);
}

TEST(Global, OperationIdsAreKeptOnlyWhenTheyAreUuids) {
  global_log();
  struct Case {
    std::optional<std::string> given;
    bool kept;
  };
  // A UUID is kept as it was given, with its capitals or without its hyphens, so the caller can
  // find it again by the same text. Anything else is replaced by a new id.
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"not-a-uuid", false},
      {"0F1E2D3C-4B5A-4697-8877-665544332211", true},
      {"0f1e2d3c4b5a46978877665544332211", true},
  };
  for (const auto &c : cases) {
    auto operation = Operation::start("app", "app.id_case", c.given);
    if (c.kept) {
      EXPECT_EQ(operation.id(), *c.given);
    } else {
      EXPECT_TRUE(support::is_uuid(operation.id())) << operation.id();
      // A generated id survives parsing and printing unchanged, so it is already in the standard
      // form.
      EXPECT_EQ(operation.id(), support::Uuid::parse(operation.id())->to_string());
    }
    operation.finish(Result<int>(1));
    auto records = records_where("operationId", operation.id());
    // One record for the start and one for the end.
    ASSERT_EQ(records.size(), 2u);
  }
}

TEST(Global, OperationEndsAreRecordedOnce) {
  global_log();
  std::string ok_id;
  std::string failed_id;
  std::string dropped_id;
  {
    auto ok = Operation::start("update", "update.check_update");
    ok_id = ok.id();
    // The operation is finished here and destroyed at the end of the block. The count of two
    // records below shows that the destructor adds no second ending.
    ok.finish(Result<std::string>("fine"));
    auto failed = Operation::start("auth", "auth.start_desktop_auth");
    failed_id = failed.id();
    failed.finish(Result<int>(std::unexpected(NativeError::retryable_error("AUTH_UNAVAILABLE", "secret message"))));
    auto dropped = Operation::start("app", "app.initialize_storage");
    dropped_id = dropped.id();
    // Never finished, so the destructor of the new owner records the end as interrupted when the
    // block closes.
    auto moved = std::move(dropped);  // the moved-from operation records nothing
  }
  auto ok = records_where("operationId", ok_id);
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0]["metadata"], (nlohmann::json{{"status", "started"}}));
  EXPECT_EQ(ok[1]["level"], "info");
  EXPECT_EQ(ok[1]["metadata"]["status"], "succeeded");
  EXPECT_TRUE(ok[1]["metadata"]["elapsedMs"].is_number_unsigned());
  EXPECT_EQ(ok[1]["event"], "update.check_update");
  EXPECT_EQ(ok[1]["module"], "update");

  auto failed = records_where("operationId", failed_id);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1]["level"], "error");
  auto metadata = failed[1]["metadata"];
  // The time taken differs from run to run, so it is removed before the exact comparison.
  metadata.erase("elapsedMs");
  // The exact match shows that only the code and the retry flag are recorded; the error's message
  // stays out of the log.
  EXPECT_EQ(metadata, (nlohmann::json{{"errorCode", "AUTH_UNAVAILABLE"}, {"retryable", true}, {"status", "failed"}}));
  EXPECT_EQ(test::session_lines(log_directory()).back().find("secret message"), std::string::npos);
  auto lines = test::session_lines(log_directory());
  bool ordered = false;
  // The order of members can only be checked in the text, since the parsed object sorts its keys.
  // The loop picks the line that has both the id and the failed status.
  for (const auto &line : lines) {
    if (line.find(failed_id) != std::string::npos && line.find("\"failed\"") != std::string::npos)
      ordered = line.find("\"metadata\":{\"elapsedMs\":") != std::string::npos &&
                line.find("\"errorCode\"") < line.find("\"retryable\"") &&
                line.find("\"retryable\"") < line.find("\"status\"");
  }
  EXPECT_TRUE(ordered);

  auto dropped = records_where("operationId", dropped_id);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[1]["level"], "warn");
  EXPECT_EQ(dropped[1]["metadata"]["status"], "interrupted");
}

// An error type that offers only text(), to show that startup_step is not tied to NativeError.
struct ShellError {
  std::string text_form;
  std::string text() const { return text_form; }
};

TEST(Global, StartupStepsRecordAroundTheStepAndReturnItsResult) {
  global_log();
  // The step's own result type comes back unchanged, whatever its error type is.
  auto value = startup_step("window.build", [] { return std::expected<int, ShellError>(7); });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  // Unlike an operation, a failed start-up step does record the error's message, as the expected
  // list below shows.
  auto failure = startup_step("network.initialize", [] {
    return Result<int>(std::unexpected(NativeError::make("STORAGE_INIT_FAILED", "could not open the catalog")));
  });
  ASSERT_FALSE(failure);
  EXPECT_STREQ(failure.error().code, "STORAGE_INIT_FAILED");
  // A step without a value has to work as well.
  auto shell = startup_step("menu.install",
                            [] { return std::expected<void, ShellError>(std::unexpected(ShellError{"no menu"})); });
  EXPECT_FALSE(shell);

  std::vector<std::pair<std::string, nlohmann::json>> seen;
  for (auto &record : records_where("module", "app")) {
    std::string event = record["event"];
    // Other tests write records for the same module, so only the start-up events are kept. The
    // comparison is exact, so no other test may run a start-up step once the log exists.
    if (event.starts_with("app.startup.")) seen.emplace_back(event, record["metadata"]);
  }
  const std::vector<std::pair<std::string, nlohmann::json>> expected{
      {"app.startup.step_started", {{"stage", "window.build"}}},
      {"app.startup.step_completed", {{"stage", "window.build"}}},
      {"app.startup.step_started", {{"stage", "network.initialize"}}},
      {"app.startup.step_failed", {{"error", "could not open the catalog"}, {"stage", "network.initialize"}}},
      {"app.startup.step_started", {{"stage", "menu.install"}}},
      {"app.startup.step_failed", {{"error", "no menu"}, {"stage", "menu.install"}}},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(records_where("event", "app.startup.step_failed")[0]["level"], "error");
}

// A page stand-in: what it does when it hears "quorvel://diagnostic-flush".
struct ExitHarness {
  Host host;
  // Carries the exit code from whichever thread asks for the exit to the waiting test.
  std::promise<std::int32_t> exit_code;
  std::atomic<int> requests{0};
  std::atomic<int> emitted{0};
  std::function<void()> on_flush_event;
  ExitHarness() {
    host.emit = [this](std::string_view event, const nlohmann::json &payload) {
      EXPECT_EQ(event, "quorvel://diagnostic-flush");
      EXPECT_TRUE(payload.is_null());
      ++emitted;
      if (on_flush_event) on_flush_event();
      return true;
    };
    host.request_exit = [this](std::int32_t code) {
      // A promise can be set only once and throws the second time. Counting first keeps a repeated
      // exit request from throwing, and the count still shows it.
      if (requests++ == 0) exit_code.set_value(code);
    };
  }
  // May be called once per harness, because a promise hands out its future only once.
  std::int32_t wait_exit() {
    auto future = exit_code.get_future();
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
  }
};

// Uses the source "frontend", the one that append accepts from a page.
Entry page_entry(const std::string &event) {
  return Entry{"2025-01-02T03:04:05.678Z", Level::info, "frontend", "app", event, "", std::nullopt, nullptr};
}

TEST(ExitHandshake, PromptPageHandsOverItsBatchBeforeTheExit) {
  const Diagnostics &log = global_log();
  // The hand-shake state belongs to the whole process, so each test here sets it back before it
  // begins.
  testing::reset_exit_state(20s);  // only the page's answer can end this wait in time
  ExitHarness harness;
  harness.on_flush_event = [&] {
    // The answer comes from another thread, as a page's would. The batch has to be appended before
    // the hand-shake is finished, because finishing lets the exit go ahead.
    std::thread([&] {
      ASSERT_TRUE(log.append({page_entry("app.last_words")}, 2));
      finish_diagnostic_shutdown();
    }).detach();
  };
  std::vector<std::string> at_exit;
  // Replaces the harness's own callback and reads the files at the moment the exit is requested.
  // The lines are stored before the promise is set, so the test can read them once the wait is
  // over.
  harness.host.request_exit = [&](std::int32_t code) {
    at_exit = test::session_lines(log_directory());  // the flush already happened
    harness.exit_code.set_value(code);
  };
  // True means that the exit is held back and will be requested again later, with this code.
  EXPECT_TRUE(defer_exit(harness.host, 3));
  EXPECT_TRUE(defer_exit(harness.host, 9));  // held too; its code is not used
  EXPECT_EQ(harness.wait_exit(), 3);
  EXPECT_EQ(harness.emitted, 1);
  bool found = false;
  for (const auto &line : at_exit) found = found || line.find("app.last_words") != std::string::npos;
  EXPECT_TRUE(found);
  EXPECT_FALSE(defer_exit(harness.host, 3));  // the repeated request goes ahead
  // The phase is 2 once the exit has gone ahead, against 0 when none was asked for.
  EXPECT_EQ(testing::exit_phase_value(), 2);
}

TEST(ExitHandshake, SilentPageCostsOnlyTheWaitAndNoCodeMeansZero) {
  global_log();
  testing::reset_exit_state(100ms);
  ExitHarness harness;
  harness.host.emit = nullptr;  // the event cannot be sent at all
  // Nobody can answer, so the 100 ms have to run out before the exit is requested. A missing code
  // is passed on as 0.
  EXPECT_TRUE(defer_exit(harness.host, std::nullopt));
  EXPECT_EQ(harness.wait_exit(), 0);
  finish_diagnostic_shutdown();  // a late answer changes nothing
  // The late answer must not cause a second exit request.
  EXPECT_EQ(harness.requests, 1);
}

TEST(ExitHandshake, AnswerBeforeAnyHandshakeIsIgnoredButAFrontendFlushCounts) {
  global_log();
  testing::reset_exit_state(20s);
  finish_diagnostic_shutdown();  // no hand-shake yet: no effect
  ExitHarness flushing;
  // Answers from within the emit call, before the sender can have begun to wait, so the answer
  // must not be lost.
  flushing.on_flush_event = [] { finish_diagnostic_shutdown(); };
  flush_frontend(flushing.host);
  EXPECT_EQ(flushing.emitted, 1);
  // Flushing the page alone does not begin an exit.
  EXPECT_EQ(testing::exit_phase_value(), 0);

  // The acknowledgement stays set, so the exit that follows does not wait for the page.
  ExitHarness exiting;
  // This page does not answer and the limit is 20 seconds, so the earlier acknowledgement is what
  // lets the exit through promptly.
  EXPECT_TRUE(defer_exit(exiting.host, 5));
  EXPECT_EQ(exiting.wait_exit(), 5);
}

TEST(ExitHandshake, WithoutAnEarlierAnswerAnUnansweredHandshakeWaitsItsLimit) {
  global_log();
  // Also clears an acknowledgement left by an earlier test, which would otherwise end the wait at
  // once.
  testing::reset_exit_state(50ms);
  ExitHarness harness;  // emits, but the page never answers
  // The event is sent but gets no answer, so the exit follows after 50 ms and still carries its
  // code.
  EXPECT_TRUE(defer_exit(harness.host, 4));
  EXPECT_EQ(harness.wait_exit(), 4);
  EXPECT_EQ(harness.emitted, 1);
}

}  // namespace
}  // namespace diagnostics
