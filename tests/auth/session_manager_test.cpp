// The sign-in summary, the API session, account-session rows and the logout hand-shake.
#include <gtest/gtest.h>

#include <stdexcept>

#include "auth/session_manager.h"
#include "manager_fixture.h"
#include "support/sqlite.h"

namespace auth_test {
namespace {

using models::AuthSessionStatus;
using models::CredentialKind;
using models::ProfileKind;

// The refresh token is decisive: without one even a future expiry needs a new sign-in. With one,
// the expiry must lie strictly after the clock, so kNow + 1 is authenticated and kNow itself is
// already offline. A missing row sets no limit.
TEST_F(ManagerTest, DerivesTheStatusFromTokensAndExpiry) {
  struct Case {
    const char *name;
    bool refresh_token;
    std::optional<std::int64_t> expiry;  // none: no account-session row
    AuthSessionStatus expected;
  };
  const Case cases[] = {
      {"no refresh token", false, kNow + 10, AuthSessionStatus::ReauthRequired},
      {"refresh token, no row", true, std::nullopt, AuthSessionStatus::Authenticated},
      {"refresh token, future expiry", true, kNow + 1, AuthSessionStatus::Authenticated},
      {"refresh token, expiry now", true, kNow, AuthSessionStatus::Offline},
      {"refresh token, past expiry", true, kNow - 1, AuthSessionStatus::Offline},
  };
  int index = 0;
  for (const Case &c : cases) {
    // A new account for each case keeps tokens and rows of earlier cases out of the result.
    auto profile = store->create_account_profile("acct-" + std::to_string(index++), "Reader").value();
    if (c.refresh_token) {
      ASSERT_TRUE(vault->save(profile.id, CredentialKind::RefreshToken, "r"));
    }
    if (c.expiry) {
      // The stored state is "authenticated" in each case that has a row, so the differing results
      // show that the status is derived and not read back.
      ASSERT_TRUE(auth::save_account_session(store->root(), profile.id, "authenticated", c.expiry, {}));
    }
    auto summary = manager->summary_for_profile(profile);
    ASSERT_TRUE(summary.has_value()) << c.name;
    EXPECT_EQ(summary->status, c.expected) << c.name;
    EXPECT_EQ(summary->account_id, profile.account_id) << c.name;
    EXPECT_EQ(summary->access_expires_at, c.expiry) << c.name;
    EXPECT_FALSE(summary->error) << c.name;
  }

  // Creating account profiles does not switch to them, so the current profile is still the
  // anonymous one.
  auto anonymous = current();
  EXPECT_EQ(manager->summary_for_profile(anonymous)->status, AuthSessionStatus::Idle);
  // The same profile is unavailable instead of idle when the manager has an empty configuration.
  EXPECT_EQ(make_manager(auth::AuthConfig{})->summary_for_profile(anonymous)->status, AuthSessionStatus::Unavailable);

  // A vault that cannot be read must give an error. Treating it as a missing token would ask the
  // user to sign in again although the token may still be there.
  vault->fail_read = 1;
  EXPECT_FALSE(manager->summary_for_profile(store->create_account_profile("acct-x", {}).value()).has_value());
}

TEST_F(ManagerTest, PublishingRecordsOnlyStatusChanges) {
  auto first = manager->get_state();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, AuthSessionStatus::Idle);
  auto changes = events_named("auth.state.changed");
  ASSERT_EQ(changes.size(), 1u);
  // The first publication counts as a change from nothing, so its previous status is null and not
  // a default status.
  EXPECT_TRUE(changes[0].metadata["previousStatus"].is_null());
  EXPECT_EQ(changes[0].metadata["nextStatus"], "idle");

  // Same status, different error: stored silently.
  auto same = *first;
  same.error = auth::session_error("AUTH_CANCELLED", "cancelled", false);
  ASSERT_TRUE(manager->set_summary(same));
  EXPECT_EQ(events_named("auth.state.changed").size(), 1u);
  // The error comes back from the cached summary, which shows that the silent update was stored
  // and not dropped.
  EXPECT_EQ(manager->get_state()->error, same.error);

  // The error code picks the status: AUTH_UNAVAILABLE gives Unavailable, while a network error
  // gives Failed. Each report also records an "auth.result" event.
  auto failed = manager->report_error(NativeError::make("AUTH_NETWORK_FAILED", "down"));
  EXPECT_EQ(failed->status, AuthSessionStatus::Failed);
  auto unavailable = manager->report_error(NativeError::make("AUTH_UNAVAILABLE", "gone"));
  EXPECT_EQ(unavailable->status, AuthSessionStatus::Unavailable);
  auto results = events_named("auth.result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].metadata["status"], "failed");
  EXPECT_EQ(results[0].metadata["errorCode"], "AUTH_NETWORK_FAILED");
  // The status went from idle to failed to unavailable, so the last change must start from failed.
  auto last = events_named("auth.state.changed").back();
  EXPECT_EQ(last.metadata["previousStatus"], "failed");
  EXPECT_EQ(last.metadata["nextStatus"], "unavailable");
}

TEST_F(ManagerTest, CachedAuthenticatedSummaryTurnsOfflineOnceAtExpiry) {
  auto profile = account_profile();
  // The clock still reads kNow, so an expiry one second ahead counts as authenticated.
  ASSERT_TRUE(manager->set_summary(auth::authenticated_summary(profile, kNow + 1000)));
  EXPECT_EQ(manager->get_state()->status, AuthSessionStatus::Authenticated);
  // Drops the events of the set-up so that the count below covers only the expiry.
  clear_events();
  // Moves the clock exactly onto the expiry; equality already counts as expired, as it does when
  // the status is derived from the row.
  set_now(kNow + 1000);
  EXPECT_EQ(manager->get_state()->status, AuthSessionStatus::Offline);
  // The first read stored the offline status, so this one finds no change and records no second
  // event.
  EXPECT_EQ(manager->get_state()->status, AuthSessionStatus::Offline);
  auto changes = events_named("auth.state.changed");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].metadata["previousStatus"], "authenticated");
  EXPECT_EQ(changes[0].metadata["nextStatus"], "offline");
}

TEST_F(ManagerTest, PendingLogoutMarkShapesTheState) {
  // Fills the cache before any mark exists; the last check of this test relies on it.
  ASSERT_TRUE(manager->get_state().has_value());  // cache: idle
  auto anonymous = current();

  // A stored JSON null means the same as no mark.
  ASSERT_TRUE(store->save_app_setting("auth.pendingLogout", nullptr));
  EXPECT_EQ(manager->get_state()->status, AuthSessionStatus::Idle);

  ASSERT_TRUE(store->save_app_setting("auth.pendingLogout", {{"profileId", anonymous.id}, {"reason", "logout"}}));
  // A mark for an existing profile replaces the cached idle status in the answer with a retryable
  // request for clean-up, without writing that to the cache.
  auto cleanup = manager->get_state();
  ASSERT_TRUE(cleanup.has_value());
  EXPECT_EQ(cleanup->status, AuthSessionStatus::ReauthRequired);
  ASSERT_TRUE(cleanup->error);
  EXPECT_EQ(cleanup->error->code, "AUTH_CLEANUP_REQUIRED");
  EXPECT_TRUE(cleanup->error->retryable);

  // A well-formed id that matches no profile. No summary can be built for it, so get_state returns
  // an error where the mark above gave a summary.
  ASSERT_TRUE(store->save_app_setting("auth.pendingLogout",
                                      {{"profileId", "00000000-0000-4000-8000-000000000000"}, {"reason", "logout"}}));
  auto missing = manager->get_state();
  ASSERT_FALSE(missing.has_value());
  EXPECT_STREQ(missing.error().code, "AUTH_REAUTH_REQUIRED");

  ASSERT_TRUE(store->save_app_setting("auth.pendingLogout", nullptr));
  EXPECT_EQ(manager->get_state()->status, AuthSessionStatus::Idle);  // cache untouched
}

TEST_F(ManagerTest, BrokenSummaryLockStaysUnavailable) {
  // The exception must not escape from set_summary: it comes back as AUTH_UNAVAILABLE and leaves
  // the summary state broken for good.
  manager->set_summary_hook_for_tests([] { throw std::runtime_error("holder failed"); });
  auto summary = auth::authenticated_summary(current(), std::nullopt);
  auto first = manager->set_summary(summary);
  ASSERT_FALSE(first.has_value());
  EXPECT_STREQ(first.error().code, "AUTH_UNAVAILABLE");
  // With the hook gone, the failures below can only come from the state that the earlier exception
  // left behind.
  manager->set_summary_hook_for_tests(nullptr);
  // Two rounds show that a refused call does not repair the state for the next one, neither for
  // writing nor for reading.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(manager->set_summary(summary).error().message, "Authorization state is unavailable.");
    EXPECT_EQ(manager->get_state().error().message, "Authorization state is unavailable.");
  }
  // The generation and the store are unaffected.
  EXPECT_TRUE(manager->api_session().has_value());
}

TEST_F(ManagerTest, ApiSessionAndItsCheck) {
  auto anonymous = current();
  auto session = manager->api_session().value();
  // Comparing the dumped text of an ordered object also fixes the key order. The generation starts
  // at 0, and the anonymous profile has a fixed database name where an account uses its account
  // id.
  EXPECT_EQ(
      session.dump(),
      nlohmann::ordered_json({{"profileId", anonymous.id}, {"database", "AppFileSystem"}, {"generation", 0}}).dump());
  // Without a callback the generation still advances, only nothing is broadcast. These five calls
  // and the one below bring it to 6.
  for (int i = 0; i < 5; ++i) manager->invalidate_api_session(nullptr);
  std::vector<std::string> broadcast;
  manager->invalidate_api_session([&](std::string_view event) { broadcast.emplace_back(event); });
  EXPECT_EQ(broadcast, std::vector<std::string>{"quorvel://api-session-changed"});
  ASSERT_EQ(manager->generation(), 6u);

  struct Case {
    std::optional<std::string> profile;
    std::optional<std::string> generation;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {anonymous.id, "6", true},
      {anonymous.id, "+6", true},
      {std::nullopt, "006", true},
      {"other", "6", false},
      {anonymous.id, "", false},
      {anonymous.id, "-1", false},
      {anonymous.id, "6a", false},
      {anonymous.id, "5", false},
      {anonymous.id, "18446744073709551616", false},
      {anonymous.id, "+", false},
  };
  // A header that is absent is not compared, so an empty key passes. The generation is compared as
  // a number: "+6" and "006" both equal 6, while an empty text, a lone sign or a trailing letter
  // is refused. 18446744073709551616 is 2 to the power of 64, one more than 64 unsigned bits hold,
  // and must be refused instead of wrapping to 0.
  for (const Case &c : cases) {
    auth::ApiSessionKey key;
    if (c.profile) key["x-quorvel-profile"] = *c.profile;
    if (c.generation) key["x-quorvel-generation"] = *c.generation;
    auto checked = manager->check_api_session(key, anonymous.id);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.generation.value_or("-");
    if (!checked) {
      EXPECT_STREQ(checked.error().code, "API_SESSION_CHANGED");
    }
  }
  auto account = store->create_account_profile("acct-9", {}).value();
  // The mark takes precedence over the key: the empty key accepted above is now refused, and with
  // a different code, so a caller can tell a pending logout from a changed session.
  ASSERT_TRUE(store->save_app_setting("auth.pendingLogout", {{"profileId", anonymous.id}}));
  EXPECT_STREQ(manager->check_api_session({}, anonymous.id).error().code, "AUTH_REAUTH_REQUIRED");

  ASSERT_TRUE(store->save_app_setting("auth.pendingLogout", nullptr));
  ASSERT_TRUE(store->switch_profile_after_logout(account.id));
  // The session follows the current profile, so the database name changes with the switch and
  // needs no new manager.
  EXPECT_EQ(manager->api_session()->at("database"), "acct-9");
}

TEST_F(ManagerTest, AccountSessionRowKeepsLastAuthenticationTime) {
  auto profile = account_profile();
  // Opens a new read-only connection on each call, so it sees what was committed to the file and
  // not a value held in memory.
  auto row = [&] {
    auto connection = support::sqlite::Connection::open(store->root() / "catalog.sqlite3",
                                                        support::sqlite::OpenFlags{.read_only = true})
                          .value();
    auto statement = connection
                         .prepare(
                             "SELECT auth_state, access_expires_at, last_authenticated_at, last_error_code, "
                             "updated_at FROM account_sessions WHERE profile_id = ?1")
                         .value();
    EXPECT_TRUE(statement.bind(1, profile.id));
    EXPECT_TRUE(statement.step().value());
    return std::tuple(statement.column_text(0), statement.column_optional_int64(1), statement.column_optional_int64(2),
                      statement.column_optional_text(3), statement.column_int64(4));
  };
  // Saving the state "authenticated" stamps last_authenticated_at with the current time, here
  // kNow.
  ASSERT_TRUE(auth::save_account_session(store->root(), profile.id, "authenticated", kNow + 5, {}));
  EXPECT_EQ(row(), std::tuple(std::string("authenticated"), std::optional<std::int64_t>(kNow + 5),
                              std::optional<std::int64_t>(kNow), std::optional<std::string>(), kNow));
  set_now(kNow + 100);
  // Saving another state replaces the expiry, the error code and updated_at, but keeps the earlier
  // authentication time: the row ends with updated_at at kNow + 100 and last_authenticated_at
  // still at kNow.
  ASSERT_TRUE(auth::save_account_session(store->root(), profile.id, "offline", std::nullopt, "AUTH_NETWORK_FAILED"));
  EXPECT_EQ(row(), std::tuple(std::string("offline"), std::optional<std::int64_t>(), std::optional<std::int64_t>(kNow),
                              std::optional<std::string>("AUTH_NETWORK_FAILED"), kNow + 100));
  // A row without an expiry and a profile without a row give the same empty value, so callers
  // cannot tell them apart by this call.
  EXPECT_EQ(auth::load_access_expiry(store->root(), profile.id).value(), std::nullopt);
  EXPECT_EQ(auth::load_access_expiry(store->root(), "no-such-profile").value(), std::nullopt);
}

TEST_F(ManagerTest, InvalidatingAnAccountSessionOnlyTouchesTheCurrentProfile) {
  auto other = store->create_account_profile("acct-other", {}).value();
  ASSERT_TRUE(vault->save(other.id, CredentialKind::RefreshToken, "r"));
  // For a profile that is not current this succeeds and changes nothing: the token stays, no mark
  // is written and the generation remains 0.
  ASSERT_TRUE(manager->invalidate_account_session(other));
  EXPECT_TRUE(vault->has_any(other.id));
  EXPECT_EQ(manager->pending_logout().value(), std::nullopt);
  EXPECT_EQ(manager->generation(), 0u);

  auto profile = account_profile();
  ASSERT_TRUE(vault->save(profile.id, CredentialKind::RefreshToken, "r"));
  // For the current profile the tokens are deleted, a mark is left with the reason
  // "sessionExpired", and the generation advances so that requests holding the old one are
  // refused.
  ASSERT_TRUE(manager->invalidate_account_session(profile));
  EXPECT_FALSE(vault->has_any(profile.id));
  auto mark = manager->pending_logout().value();
  ASSERT_TRUE(mark);
  EXPECT_EQ((*mark)["reason"], "sessionExpired");
  EXPECT_EQ((*mark)["profileId"], profile.id);
  EXPECT_EQ(manager->generation(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Logout hand-shake

class LogoutTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // Must be read before account_profile() below, which makes the account current.
    anonymous = current();
    // Both profiles get tokens, so the checks after a logout can see that the anonymous side is
    // wiped as well.
    ASSERT_TRUE(vault->save(anonymous.id, CredentialKind::GuestAccessToken, "guest-a"));
    account = account_profile();
    ASSERT_TRUE(vault->save(account.id, CredentialKind::AccessToken, "access-1"));
    ASSERT_TRUE(vault->save(account.id, CredentialKind::RefreshToken, "refresh-1"));
    ASSERT_TRUE(auth::save_account_session(store->root(), account.id, "authenticated", kNow + 3'600'000, {}));
  }
  // The state between the two halves of the hand-shake: the anonymous profile is current, both
  // token sets are gone, and the mark stays with nativeCleared until the acknowledgement removes
  // it.
  void expect_logged_out() {
    EXPECT_EQ(current().id, anonymous.id);
    EXPECT_FALSE(vault->has_any(account.id));
    EXPECT_FALSE(vault->has_any(anonymous.id));
    auto mark = manager->pending_logout().value();
    ASSERT_TRUE(mark);
    EXPECT_EQ((*mark)["nativeCleared"], true);
    EXPECT_EQ((*mark)["profileId"], account.id);
    EXPECT_EQ((*mark)["accountId"], "acct-1");
  }
  models::ProfileSummary anonymous, account;
};

TEST_F(LogoutTest, LogsOutRevokesAndHandsShake) {
  auto summary = manager->logout_with_reason(false);
  ASSERT_TRUE(summary.has_value()) << summary.error().debug();
  EXPECT_EQ(summary->status, AuthSessionStatus::Idle);
  EXPECT_EQ(transport->logouts, 1);
  // The server gets the access token, so it has to be read from the vault before the credentials
  // are deleted.
  EXPECT_EQ(transport->last_logout_token, "access-1");
  expect_logged_out();
  EXPECT_EQ(auth::load_access_expiry(store->root(), account.id).value(), std::nullopt);
  // Only a lower bound: a logout may advance the generation more than once, and what matters is
  // that older sessions no longer match.
  EXPECT_GE(manager->generation(), 1u);

  // While the mark stays, tokens are refused.
  EXPECT_STREQ(manager->guest_access_token(anonymous, std::nullopt).error().code, "AUTH_REAUTH_REQUIRED");
  // The second half of the hand-shake: it removes the mark, and with it the refusal checked above.
  ASSERT_TRUE(manager->acknowledge_logout());
  EXPECT_EQ(manager->pending_logout().value(), std::nullopt);
  ASSERT_TRUE(manager->acknowledge_logout());  // no mark: fine
}

TEST_F(LogoutTest, AcknowledgeRefusesUntilTheNativeHalfIsDone) {
  const nlohmann::json marks[] = {
      {{"profileId", account.id}, {"reason", "logout"}},
      {{"profileId", account.id}, {"reason", "logout"}, {"nativeCleared", false}},
      {{"profileId", account.id}, {"reason", "logout"}, {"nativeCleared", "true"}},
      "stale",  // not an object: the logout, not the acknowledgement, finishes it
  };
  // Only the boolean true counts as cleared; a missing field, false and the text "true" are all
  // refused.
  for (const nlohmann::json &mark : marks) {
    ASSERT_TRUE(store->save_app_setting("auth.pendingLogout", mark));
    auto acknowledged = manager->acknowledge_logout();
    ASSERT_FALSE(acknowledged.has_value()) << mark.dump();
    EXPECT_STREQ(acknowledged.error().code, "AUTH_REAUTH_REQUIRED");
    // A refusal must leave the mark exactly as it was, since the next logout resumes from it.
    EXPECT_EQ(manager->pending_logout().value(), mark);
  }
}

// A failure at each step leaves a mark that the next run finishes, without a second server
// logout and without ever writing a second mark.
TEST_F(LogoutTest, ResumesAfterAFailureAtEveryStep) {
  struct Step {
    const char *name;
    std::function<void()> inject;
  };
  // The two failures take different paths: a refused deletion makes the logout itself fail, while
  // a failed server logout is tolerated and the first run completes.
  const Step steps[] = {
      {"credential deletion", [this] { vault->fail_delete = 1; }},
      {"server logout (not fatal)", [this] { transport->logout_fails = true; }},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    step.inject();
    auto first = manager->logout_with_reason(false);
    // Cleared at once so that the failure cannot reach a second run or the next step.
    transport->logout_fails = false;
    if (!first) {
      auto mark = manager->pending_logout().value();
      ASSERT_TRUE(mark);
      // The mark was written before the deletion was tried, so it survives the failure, but
      // without nativeCleared because the wipe did not finish.
      EXPECT_FALSE(mark->contains("nativeCleared"));
      EXPECT_STREQ(manager->acknowledge_logout().error().code, "AUTH_REAUTH_REQUIRED");
      // The vault's failure counter is used up by now, so the same call goes through and completes
      // the logout from the mark.
      ASSERT_TRUE(manager->logout_with_reason(false).has_value());
    }
    expect_logged_out();
    // One call in total, even when two runs were needed: the first run made it, and the resumed
    // one did not repeat it.
    EXPECT_EQ(transport->logouts, 1);
    ASSERT_TRUE(manager->acknowledge_logout());
    // Set the account up again for the next step.
    ASSERT_TRUE(store->switch_profile_after_logout(account.id));
    // The access token is restored because it is what the server logout sends; without it the next
    // step could not expect a call.
    ASSERT_TRUE(vault->save(account.id, CredentialKind::AccessToken, "access-1"));
    // Reset so that the expected count of 1 holds for each step on its own.
    transport->logouts = 0;
  }
}

TEST_F(LogoutTest, ResumesAMarkLeftByACrash) {
  // A crash after the mark: the mark names the account, nothing else happened yet.
  ASSERT_TRUE(manager->mark_logout(account, "logout"));
  // Succeeds without replacing anything. Were the mark overwritten, the resumed logout would clean
  // up the anonymous profile and leave the account's tokens behind.
  ASSERT_TRUE(manager->mark_logout(anonymous, "sessionExpired"));  // the first mark wins
  EXPECT_EQ((*manager->pending_logout().value())["profileId"], account.id);
  auto resumed = manager->logout_with_reason(false);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().debug();
  expect_logged_out();
  EXPECT_EQ(transport->logouts, 0);  // a resumed logout never revokes again
}

// A mark that names no profile the store still has counts as already wiped: a profile that
// vanished, or a mark that is not an object at all (written by something else). The logout
// finishes the anonymous side only, and the acknowledgement ends the hand-shake, so the store
// is usable again.
TEST_F(LogoutTest, MarkNamingNoRemainingProfileCountsAsWiped) {
  struct Case {
    const char *name;
    nlohmann::json mark;
  };
  const Case cases[] = {
      {"vanished profile",
       {{"accountId", "acct-gone"}, {"profileId", "00000000-0000-4000-8000-000000000000"}, {"reason", "logout"}}},
      {"a text", "stale"},
      {"a number", 42},
      {"an array", nlohmann::json::array({"profileId"})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass wipes the anonymous tokens, so they are put back to make the check below
    // meaningful.
    ASSERT_TRUE(vault->save(anonymous.id, CredentialKind::GuestAccessToken, "guest-a"));
    ASSERT_TRUE(store->save_app_setting("auth.pendingLogout", c.mark));
    // The store refuses its paths for any of these marks, readable or not, so an unusable mark has
    // to be finished and cannot simply be ignored.
    EXPECT_STREQ(store->current_paths().error().code, "AUTH_CLEANUP_REQUIRED");
    auto summary = manager->logout_with_reason(false);
    if (!summary) {
      ADD_FAILURE() << summary.error().debug();
      // After a failure the mark is removed by hand, so one broken case does not make the
      // following ones fail too.
      ASSERT_TRUE(store->save_app_setting("auth.pendingLogout", nullptr));
      continue;
    }
    EXPECT_EQ(summary->status, AuthSessionStatus::Idle);
    EXPECT_EQ(current().id, anonymous.id);
    EXPECT_FALSE(vault->has_any(anonymous.id));
    EXPECT_TRUE(vault->has_any(account.id));  // not the marked profile: left alone
    EXPECT_EQ(transport->logouts, 0);
    auto mark = manager->pending_logout().value();
    ASSERT_TRUE(mark && mark->is_object());
    EXPECT_EQ((*mark)["nativeCleared"], true);
    // Until the page acknowledges, the state shows the clean-up for the anonymous profile.
    if (!c.mark.is_object()) {
      // A mark that was no object is replaced by one built for the anonymous profile, with a null
      // account id. The keys appear in alphabetical order because nlohmann::json sorts them, which
      // makes comparing the text reliable.
      EXPECT_EQ(
          mark->dump(),
          nlohmann::json(
              {{"accountId", nullptr}, {"nativeCleared", true}, {"profileId", anonymous.id}, {"reason", "logout"}})
              .dump());
      // The rewritten mark names an existing profile, so get_state can answer with a summary
      // instead of the error it gives for an unknown profile.
      auto state = manager->get_state();
      ASSERT_TRUE(state.has_value()) << state.error().debug();
      EXPECT_EQ(state->status, AuthSessionStatus::ReauthRequired);
    }
    ASSERT_TRUE(manager->acknowledge_logout());
    EXPECT_EQ(manager->pending_logout().value(), std::nullopt);
    // The paths refused at the start of the pass are available again once the mark is gone.
    EXPECT_TRUE(store->current_paths().has_value());
    EXPECT_EQ(manager->get_state()->status, AuthSessionStatus::Idle);
  }
}

TEST_F(LogoutTest, BrokenTokenLockRefusesLogout) {
  // An expiry at kNow already counts as expired, so the request below has to renew the token and
  // thereby reaches the hook.
  ASSERT_TRUE(auth::save_account_session(store->root(), account.id, "authenticated", kNow, {}));
  manager->set_renewal_hook_for_tests([] { throw std::runtime_error("renewal failed"); });
  // The exception from the hook is turned into an error, but the token state stays broken
  // afterwards.
  EXPECT_STREQ(manager->account_access_token(account, std::nullopt).error().code, "AUTH_UNAVAILABLE");
  auto logout = manager->logout_with_reason(false);
  ASSERT_FALSE(logout.has_value());
  EXPECT_EQ(logout.error().message, "Desktop sign-in configuration is unavailable.");
  // The logout was refused before it wrote a mark. A mark left here would block the store although
  // no clean-up had begun.
  EXPECT_EQ(manager->pending_logout().value(), std::nullopt);
  EXPECT_TRUE(manager->acknowledge_logout().has_value());  // the session lock is unaffected
}

}  // namespace
}  // namespace auth_test
