/*
 * Sends commands to a shell started for the test and checks the JSON answers, the events emitted
 * to the page and the records in the diagnostic log. Success and failure both come back as JSON
 * text. Failures matter here for their side effects as well: after a refused call the tests look
 * at profiles, events and log to see that nothing else happened.
 */
#include <gtest/gtest.h>

#include "shell_harness.h"

namespace {

using platform::Response;
using shell_test::LogTail;
using shell_test::Shell;

// gtest builds a new fixture for each test, so each starts with its own Shell. The ASSERT in SetUp
// keeps the test body from running when the shell did not start.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(shell.started) << shell.started.error(); }
  Shell shell;
};

TEST_F(Commands, InitializeStorageAnswersTheCachedStateAndRecordsEachCall) {
  LogTail tail;
  const std::string id = "6f1c2a4e-1111-4a6b-9c1d-0123456789ab";
  // The pieces join to {"operationId":"6f1c..."}; the quotes around the id come from the raw
  // strings on either side.
  auto first = shell.json("initialize_storage", R"({"operationId":")" + id + R"("})");
  // A text that is no UUID is not refused. The call goes ahead under a new id, which is why its
  // records are counted as "new" below.
  auto second = shell.json("initialize_storage", R"({"operationId":"not-a-uuid"})");
  ASSERT_TRUE(first.is_object());
  // Equal answers show that the second call returns the state of the first, although it is logged
  // as an operation of its own.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first["storageMode"], "readWrite");
  EXPECT_EQ(first["currentProfile"]["kind"], "anonymous");

  std::vector<std::string> operations;
  for (const auto &record : tail.records()) {
    if (record["event"] != "app.initialize_storage") continue;
    operations.push_back(record["metadata"]["status"].get<std::string>() + " " +
                         (record["operationId"] == id ? "given" : "new"));
  }
  EXPECT_EQ(operations, (std::vector<std::string>{"started given", "succeeded given", "started new", "succeeded new"}));
}

TEST_F(Commands, ProfilesAreCreatedListedAndSwitched) {
  auto bootstrap = shell.json("initialize_storage");
  auto anonymous = bootstrap["currentProfile"]["id"].get<std::string>();

  // The spaces around the account id are trimmed before it is stored, so "  reader-7 " comes back
  // as "reader-7".
  auto created = shell.json("create_account_profile", R"({"accountId":"  reader-7 ","displayName":null})");
  ASSERT_TRUE(created.is_object()) << created.dump();
  EXPECT_EQ(created["kind"], "account");
  EXPECT_EQ(created["accountId"], "reader-7");
  EXPECT_TRUE(created["displayName"].is_null());
  // The anonymous profile from initialization and the new account.
  EXPECT_EQ(shell.json("list_profiles").size(), 2u);

  auto switched = shell.json("switch_profile", R"({"profileId":")" + created["id"].get<std::string>() + R"("})");
  EXPECT_EQ(switched["currentProfile"]["id"], created["id"]);
  EXPECT_EQ(shell.json("get_current_profile")["id"], created["id"]);
  // Two events up to this point. The refused switch that follows must bring the count to exactly
  // three.
  EXPECT_EQ(std::ranges::count(shell.event_names(), "quorvel://api-session-changed"), 2);

  // A refused switch still invalidated the API session once, and changed nothing.
  auto refused = shell.call("switch_profile", R"({"profileId":"../../etc"})");
  EXPECT_EQ(refused.kind, Response::Kind::Error);
  // This error is a JSON object with a code, unlike the argument errors, which are plain JSON
  // strings.
  EXPECT_EQ(nlohmann::json::parse(refused.json)["code"], "PROFILE_ISOLATION_VIOLATION");
  EXPECT_EQ(std::ranges::count(shell.event_names(), "quorvel://api-session-changed"), 3);
  EXPECT_EQ(shell.json("get_current_profile")["id"], created["id"]);
  EXPECT_NE(anonymous, created["id"]);
}

TEST_F(Commands, SmallStoreAnswers) {
  EXPECT_EQ(shell.call("get_pending_logout").json, "null");
  EXPECT_EQ(shell.call("prepare_for_update", R"({"operationId":null})").json, "null");
  // Parsed as ordered_json to see the order in which the keys were written. The plain json type
  // sorts them, and enabled would then come before sessionId.
  auto status = nlohmann::ordered_json::parse(shell.call("get_diagnostic_log_status").json);
  EXPECT_EQ(status.begin().key(), "sessionId");
  EXPECT_TRUE(status["enabled"].get<bool>());
  EXPECT_EQ(shell.call("finish_diagnostic_shutdown").json, "null");
}

TEST_F(Commands, BadArgumentsAreAnsweredAtTheEdgeAndChangeNothing) {
  struct Case {
    const char *command;
    const char *payload;
    const char *error;
  };
  // In the row with "event" twice the text is valid JSON to a parser that keeps the last key, yet
  // the batch is refused as a whole and not stored with one of the two values. Its error names the
  // outer sequence, not the entry at fault.
  const Case cases[] = {
      {"create_account_profile", R"({})", "command create_account_profile missing required key accountId"},
      {"create_account_profile", R"({"accountId":"a\u0000b"})",
       "invalid args `accountId` for command `create_account_profile`: invalid value: a string with a NUL character, "
       "expected a "
       "string without one"},
      {"switch_profile", R"({"profileId":7})",
       "invalid args `profileId` for command `switch_profile`: invalid type: integer `7`, expected a string"},
      {"initialize_storage", R"({"operationId":false})",
       "invalid args `operationId` for command `initialize_storage`: invalid type: boolean `false`, expected a string"},
      {"append_diagnostic_logs", R"({"entries":"none"})",
       "invalid args `entries` for command `append_diagnostic_logs`: invalid type: a string, expected a sequence of "
       "log entries"},
      {"append_diagnostic_logs", R"({})", "command append_diagnostic_logs missing required key entries"},
      {"append_diagnostic_logs",
       R"({"entries":[{"timestamp":"2026-01-02T03:04:05Z","level":"info","source":"frontend","module":"m",)"
       R"("event":"e","event":"f"}]})",
       "invalid args `entries` for command `append_diagnostic_logs`: invalid type: a sequence, expected a sequence of "
       "log entries"},
      // A payload that is not an object stops every command before its work, those without
      // required keys included: no logout, no clean-shutdown mark, no answer of state.
      {"logout_account", R"({"sessionExpired":tru)",
       "invalid args for command `logout_account`: the payload is not a JSON object"},
      {"prepare_for_update", "[]", "invalid args for command `prepare_for_update`: the payload is not a JSON object"},
      {"get_pending_logout", "null", "invalid args for command `get_pending_logout`: the payload is not a JSON object"},
  };
  LogTail tail;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = shell.call(c.command, c.payload);
    EXPECT_EQ(answer.kind, Response::Kind::Error);
    // dump() adds the quotes and escapes, because the error travels as a JSON string and not as
    // bare text.
    EXPECT_EQ(answer.json, nlohmann::json(c.error).dump());
  }
  // Just the anonymous profile: no create_account_profile call got as far as adding one.
  EXPECT_EQ(shell.json("list_profiles").size(), 1u);
  EXPECT_TRUE(shell.event_names().empty());
  EXPECT_TRUE(shell.json("get_pending_logout").is_null());
  // Records with these prefixes would show that a logout or an update preparation had begun before
  // its payload was refused. Other events may appear.
  for (const auto &event : tail.events())
    EXPECT_FALSE(event.starts_with("auth.") || event.starts_with("update.")) << event;
}

TEST_F(Commands, OtherWindowsAreRefusedBeforeDispatch) {
  for (const char *name : {"initialize_storage", "desktop_ui_ready", "no_such_command"}) {
    // The third argument is the window that calls. An unknown command gets the same answer as real
    // ones, so the window is checked before the name is looked up, and another window cannot find
    // out which commands exist.
    auto answer = shell.call(name, "{}", "settings");
    EXPECT_EQ(answer.json, "\"App commands are only available to the main window\"");
  }
  EXPECT_TRUE(shell.event_names().empty());
}

TEST_F(Commands, PageLogBatchesAreAppended) {
  LogTail tail;
  auto entry = nlohmann::json{{"timestamp", "2026-01-02T03:04:05.678Z"},
                              {"level", "info"},
                              {"source", "frontend"},
                              {"module", "library"},
                              {"event", "library.opened"},
                              {"metadata", {{"count", 2}}}};
  // The inner braces must yield an array with one entry, since the command expects a sequence.
  auto payload = nlohmann::json{{"entries", {entry}}, {"dropped", 3}};
  EXPECT_EQ(shell.call("append_diagnostic_logs", payload.dump()).json, "null");
  // The number dropped by the page is reported with the batch and shows up in the status of the
  // log.
  EXPECT_EQ(shell.json("get_diagnostic_log_status")["frontendDropped"], 3);
  auto events = tail.events();
  // Searched for rather than compared with the whole list, as the shell may log events of its own
  // around the call.
  EXPECT_NE(std::ranges::find(events, "library.opened"), events.end());
}

}  // namespace
