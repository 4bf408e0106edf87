// qvctl end to end: each command runs in a fresh process against the same data directory.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  nlohmann::ordered_json answer() const {
    return nlohmann::ordered_json::parse(out.substr(0, out.find('\n')), nullptr, false);
  }
};

std::string quoted(const std::string &text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Qvctl : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("quorvel-qvctl-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Outcome run(const std::string &name, const std::string &payload) {
    std::string command = std::string(QV_BINARY_DIR) + "/tools/qvctl " + quoted(name) + " " + quoted(payload) +
                          " --data-dir " + quoted((root_ / "data").string()) + " --log-dir " +
                          quoted((root_ / "logs").string()) + " 2>/dev/null";
    Outcome result;
    FILE *pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
    int status = ::pclose(pipe);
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
  EXPECT_EQ(std::vector<std::string>({"currentProfile", "storageMode", "recoveryIssue", "recovery"}), [&] {
    std::vector<std::string> keys;
    for (const auto &[key, value] : state.items()) keys.push_back(key);
    return keys;
  }());

  auto created = run("create_account_profile", R"({"accountId":"acct-1","displayName":"Ada"})");
  ASSERT_EQ(created.status, 0) << created.out;
  auto account = created.answer();
  EXPECT_EQ(account["displayName"], "Ada");
  EXPECT_EQ(run("list_profiles", "{}").answer().size(), 2u);

  auto switched = run("switch_profile", R"({"profileId":")" + account["id"].get<std::string>() + R"("})");
  ASSERT_EQ(switched.status, 0) << switched.out;
  EXPECT_NE(switched.out.find("event: quorvel://api-session-changed null\nevent: quorvel://api-session-changed null"),
            std::string::npos);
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
  EXPECT_EQ(run("get_telemetry_device", "{}").answer()["deviceId"], answer["deviceId"]);
}

TEST_F(Qvctl, ErrorsExitWithOne) {
  struct Case {
    const char *name;
    const char *payload;
    const char *answer;
  };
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
    EXPECT_EQ(result.out.rfind(c.answer, 0), 0u) << result.out;
  }
}

}  // namespace
