// qvctl end to end: each command runs in a fresh process against the same data directory.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/stored_damage.h"

namespace {

// What one qvctl process left behind. The answer is the first line of the output, since event
// lines can follow it; with no newline, find gives npos and the whole text is parsed. Text that is
// not JSON gives a discarded value instead of an exception. The ordered type keeps keys as
// printed, which the key-list checks rely on.
struct Outcome {
  int status = -1;
  std::string out;
  nlohmann::ordered_json answer() const {
    return nlohmann::ordered_json::parse(out.substr(0, out.find('\n')), nullptr, false);
  }
};

// Wraps text for the shell in single quotes, inside which only the quote itself is special. Each
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. JSON
// payloads therefore reach qvctl unchanged.
std::string quoted(const std::string &text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Qvctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's
    // directories. Removing the path first clears what an interrupted run with the same id may
    // have left.
    root_ = std::filesystem::temp_directory_path() / ("quorvel-qvctl-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Starts one qvctl process and waits for it. Nothing is kept in memory between calls, so
  // whatever a later run sees of an earlier one has gone through the directories below root_.
  Outcome run(const std::string &name, const std::string &payload) {
    std::string command = std::string(QV_BINARY_DIR) + "/tools/qvctl " + quoted(name) + " " + quoted(payload) +
                          " --data-dir " + quoted((root_ / "data").string()) + " --log-dir " +
                          quoted((root_ / "logs").string()) + " 2>/dev/null";
    Outcome result;
    FILE *pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    // Reads up to the end of the output before pclose, so the child cannot block on a full pipe
    // while the test waits for it.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
    int status = ::pclose(pipe);
    // The status is that of the shell popen started; -1 stands for any end other than a normal
    // exit, so it never equals an expected 0 or 1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  std::filesystem::path root_;
};

TEST_F(Qvctl, StoreCommandsAnswerAsThePageWouldSeeThem) {
  auto bootstrap = run("initialize_storage", "{}");
  ASSERT_EQ(bootstrap.status, 0) << bootstrap.out;
  auto state = bootstrap.answer();
  EXPECT_EQ(state["storageMode"], "readWrite");
  auto anonymous = state["currentProfile"]["id"];
  // Compares the names in order as well as the set: a key added, dropped or moved fails here.
  EXPECT_EQ(std::vector<std::string>({"currentProfile", "storageMode", "recoveryIssue", "recovery"}), [&] {
    std::vector<std::string> keys;
    for (const auto &[key, value] : state.items()) keys.push_back(key);
    return keys;
  }());

  auto created = run("create_account_profile", R"({"accountId":"acct-1","displayName":"Ada"})");
  ASSERT_EQ(created.status, 0) << created.out;
  auto account = created.answer();
  EXPECT_EQ(account["displayName"], "Ada");
  // Two profiles: the one the first start made and the account just created.
  EXPECT_EQ(run("list_profiles", "{}").answer().size(), 2u);

  // The raw string is closed around the id and reopened after it, giving {"profileId":"<id>"}.
  auto switched = run("switch_profile", R"({"profileId":")" + account["id"].get<std::string>() + R"("})");
  ASSERT_EQ(switched.status, 0) << switched.out;
  // The switch must print this event twice in a row; the search runs over the whole output because
  // answer() looks at the first line only.
  EXPECT_NE(switched.out.find("event: quorvel://api-session-changed null\nevent: quorvel://api-session-changed null"),
            std::string::npos);
  // Asked in a new process, so this passes only if the switch was stored on disk.
  EXPECT_EQ(run("get_current_profile", "{}").answer()["id"], account["id"]);
  EXPECT_NE(anonymous, account["id"]);

  auto books = run("list_books", R"({"recent":false,"offset":0,"limit":20})");
  ASSERT_EQ(books.status, 0) << books.out;
  EXPECT_EQ(books.answer()["total"], 0);
}

TEST_F(Qvctl, DiagnosticAndDeviceAnswers) {
  auto status = run("get_diagnostic_log_status", "{}");
  ASSERT_EQ(status.status, 0) << status.out;
  EXPECT_TRUE(status.answer()["enabled"].get<bool>());

  auto device = run("get_telemetry_device", "{}");
  ASSERT_EQ(device.status, 0) << device.out;
  auto answer = device.answer();
  std::vector<std::string> keys;
  for (const auto &[key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "deviceId", "osType", "osVersion", "version"}));
  EXPECT_EQ(answer["osType"], "linux");
  EXPECT_EQ(answer["version"], "1.1.0");
  // A second process must report the same id, so it may not be drawn afresh on each start.
  EXPECT_EQ(run("get_telemetry_device", "{}").answer()["deviceId"], answer["deviceId"]);
}

// The start survives damaged or odd stored data (the table of tests/support/stored_damage.h):
// a data directory made by a first run and left after a clean exit is damaged, and the next
// start still answers, with the warning the page shows and the books kept.
TEST_F(Qvctl, StartUpSurvivesWhatIsOnDisk) {
  for (const auto &damage : test_support::start_up_damages()) {
    SCOPED_TRACE(damage.name);
    // SetUp runs once for the whole test, not once per table row, so each row clears the directory
    // itself and meets no damage from the row before.
    std::filesystem::remove_all(root_);
    auto first = run("initialize_storage", "{}");
    ASSERT_EQ(first.status, 0) << first.out;
    const std::string profile = first.answer()["currentProfile"]["id"];
    const auto data = root_ / "data";
    // The book needs the profile the first run made, and the damage comes last, while no qvctl
    // process has the files open.
    const std::string book = test_support::add_stored_book(data, profile);
    damage.apply(data, profile);

    auto started = run("initialize_storage", "{}");
    if (started.status != 0) {
      // Records the failure and moves on, where an ASSERT would leave the test and skip the
      // remaining rows.
      ADD_FAILURE() << "exit status " << started.status << ": " << started.out;
      continue;
    }
    auto state = started.answer();
    const auto &recovery = state["recovery"];
    // Three expected results. With read_write there is no warning. With catalog_set_aside the
    // store stays writable and the profile keeps its id, but a warning is given. With
    // library_read_only the same code appears both as the recovery issue and as the warning.
    switch (damage.outcome) {
      case test_support::StartOutcome::read_write:
        EXPECT_EQ(state["storageMode"], "readWrite") << started.out;
        EXPECT_TRUE(recovery["warningCode"].is_null()) << started.out;
        break;
      case test_support::StartOutcome::catalog_set_aside:
        EXPECT_EQ(state["storageMode"], "readWrite") << started.out;
        EXPECT_EQ(recovery["warningCode"], "DATABASE_INTEGRITY_FAILED") << started.out;
        EXPECT_EQ(state["currentProfile"]["id"], profile) << started.out;
        break;
      case test_support::StartOutcome::library_read_only:
        EXPECT_EQ(state["storageMode"], "readOnly") << started.out;
        EXPECT_EQ(state["recoveryIssue"]["code"], "DATABASE_INTEGRITY_FAILED") << started.out;
        EXPECT_EQ(recovery["warningCode"], "DATABASE_INTEGRITY_FAILED") << started.out;
        break;
    }
    // Counts database files moved out of the way, not their companions: a set of X, X-wal and
    // X-shm sharing the damaged prefix counts as one. Only the set-aside outcome may leave such a
    // file, and exactly one.
    int set_aside = 0;
    for (const auto &entry : std::filesystem::directory_iterator(data)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("catalog.sqlite3.damaged-") && !name.ends_with("-wal") && !name.ends_with("-shm"))
        ++set_aside;
    }
    EXPECT_EQ(set_aside, damage.outcome == test_support::StartOutcome::catalog_set_aside ? 1 : 0);
    const auto profile_dir = data / "profiles" / profile;
    EXPECT_TRUE(std::filesystem::exists(profile_dir / "books" / book / "book.epub")) << "the book stays in place";
    EXPECT_TRUE(std::filesystem::is_empty(profile_dir / "trash"));

    // What the page does next works: the network preference reads, the list of books answers
    // where the library can be read.
    auto network = run("get_network_settings", "{}");
    EXPECT_EQ(network.status, 0) << network.out;
    EXPECT_EQ(network.answer()["ignoreSystemProxy"], false) << network.out;
    if (damage.outcome != test_support::StartOutcome::library_read_only) {
      auto books = run("list_books", R"({"recent":false,"offset":0,"limit":20})");
      EXPECT_EQ(books.status, 0) << books.out;
      // The one book is that of add_stored_book. It must be listed even where the catalog was set
      // aside, so its entry may not depend on the damaged file.
      EXPECT_EQ(books.answer()["total"], 1) << books.out;
    }
  }
}

TEST_F(Qvctl, ErrorsExitWithOne) {
  struct Case {
    const char *name;
    const char *payload;
    const char *answer;
  };
  // Each answer is the start of the expected output. 4294967296 is 2^32, one more than the largest
  // u32, 4294967295, so it tests the first value out of range.
  const Case cases[] = {
      {"list_books", R"({"offset":0,"limit":1})", R"(error: "command list_books missing required key recent")"},
      {"list_books", R"({"recent":true,"offset":0,"limit":4294967296})",
       R"(error: "invalid args `limit` for command `list_books`: invalid value: integer `4294967296`, expected u32")"},
      {"switch_profile", R"({"profileId":"nope"})", R"(error: {"code":"PROFILE_ISOLATION_VIOLATION")"},
      {"no_such_command", "{}", R"(error: "Command no_such_command not found")"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(c.name, c.payload);
    EXPECT_EQ(result.status, 1);
    // rfind with position 0 can match only at the very start, so this is a prefix test. The
    // switch_profile row needs that, as its expected text stops after the error code.
    EXPECT_EQ(result.out.rfind(c.answer, 0), 0u) << result.out;
  }
}

}  // namespace
