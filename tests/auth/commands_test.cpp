// Command bodies: the mandatory-update gate, events sent per command, the browser that does not
// open and the callback driver's drop rules.
#include <gtest/gtest.h>

#include "auth/commands.h"
#include "manager_fixture.h"

namespace auth_test {
namespace {

using models::AuthSessionStatus;
using models::CredentialKind;

// Runs the command functions against a real session manager. The update gate, the event channel,
// the browser and the window are replaced by members that a test can set or inspect.
class CommandsTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    shared = std::make_shared<auth::AuthSessionManager>(store, vault, transport, valid_config());
    context.manager = shared;
    // The callbacks read the members through `this` at call time, so a test can change `mandatory`
    // or `browser_opens` after `SetUp` and the next command sees it.
    context.mandatory_blocked = [this] { return mandatory; };
    // Dumping and parsing turns the ordered payload into a plain JSON value and takes a copy that
    // outlives the call.
    context.emit = [this](std::string_view event, const nlohmann::ordered_json &payload) {
      sent.push_back({std::string(event), nlohmann::json::parse(payload.dump())});
    };
    context.open_browser = [this](std::string_view) { return browser_opens; };
    context.bring_forward = [this] { ++brought_forward; };
    // Guest sign-in works by default. No answer for creating an authorization is set here, so a
    // browser sign-in needs `on_create` from the test itself.
    transport->on_login = [] { return Result<auth::GuestTokenData>(guest_tokens("guest-1")); };
  }
  // Each comparison adds 1 or 0. The whole event name has to match.
  int count(std::string_view event) const {
    int n = 0;
    for (const Recorded &record : sent) n += record.event == event;
    return n;
  }
  std::shared_ptr<auth::AuthSessionManager> shared;
  auth::AuthCommandContext context;
  bool mandatory = false;
  bool browser_opens = true;
  int brought_forward = 0;
  std::vector<Recorded> sent;
};

// The gate has to act before any work is done. Besides the error code, the test therefore checks
// that no event went out, no window was raised and no login reached the transport. Logout stays
// possible, so a mandatory update does not keep a user signed in.
TEST_F(CommandsTest, MandatoryUpdateGatesOnlineCommandsButNotLogout) {
  mandatory = true;
  const auto guest = current();
  std::vector<const char *> codes{
      auth::ensure_desktop_guest(context, std::nullopt).error().code,
      auth::get_webview_request_context(context, guest.id, 0, std::nullopt, false).error().code,
      auth::start_desktop_auth(context, std::nullopt).error().code,
  };
  // Compares the text, since the codes are C strings and `==` would compare addresses. The results
  // they came from are already destroyed, so the codes must point to static storage.
  for (const char *code : codes) EXPECT_STREQ(code, "UPDATE_REQUIRED");
  // A gated callback has no caller to receive an error, so it is dropped and gives an empty
  // result.
  EXPECT_FALSE(auth::drive_callback(context, "quorvel://auth/callback?code=c&state=s"));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(brought_forward, 0);
  EXPECT_EQ(transport->logins, 0);
  EXPECT_TRUE(auth::logout_account(context, std::nullopt, false).has_value());
}

// Follows one manager through guest sign-in, a served request, a lost account session and a
// logout. The steps build on each other, and `sent` is cleared between them so that each count
// belongs to a single command.
TEST_F(CommandsTest, EventsPerCommand) {
  auto ensured = auth::ensure_desktop_guest(context, std::nullopt);
  ASSERT_TRUE(ensured.has_value()) << ensured.error().debug();
  EXPECT_EQ(count("quorvel://auth-state-changed"), 1);
  sent.clear();

  // Served from the stored token: nothing changed, nothing sent.
  const auto guest = current();
  ASSERT_TRUE(auth::get_webview_request_context(context, guest.id, 0, std::nullopt, false).has_value());
  EXPECT_TRUE(sent.empty());

  // An account credential given up ends the session: the summary and the generation move.
  auto account = account_profile();
  // The account session is written directly into the vault and the store, without a sign-in.
  // `get_state` then has to succeed on the manager before the command under test runs.
  ASSERT_TRUE(vault->save(account.id, CredentialKind::AccessToken, "access"));
  ASSERT_TRUE(vault->save(account.id, CredentialKind::RefreshToken, "refresh"));
  ASSERT_TRUE(auth::save_account_session(store->root(), account.id, "authenticated", kNow + 3'600'000, {}));
  ASSERT_TRUE(shared->get_state().has_value());
  sent.clear();
  // The version passed is that of the access token just stored, so the caller is giving up the
  // current credential and not an outdated one.
  auto given_up = auth::get_webview_request_context(context, account.id, 0, auth::credential_version("access"), true);
  ASSERT_FALSE(given_up.has_value());
  EXPECT_STREQ(given_up.error().code, "AUTH_REAUTH_REQUIRED");
  // The command returns an error and still sends both events: the session changed although the
  // request failed.
  EXPECT_EQ(count("quorvel://auth-state-changed"), 1);
  EXPECT_EQ(count("quorvel://api-session-changed"), 1);

  // The logout that follows: two invalidations and the new summary.
  sent.clear();
  auto logged_out = auth::logout_account(context, std::nullopt, true);
  ASSERT_TRUE(logged_out.has_value()) << logged_out.error().debug();
  // Two is the count for a logout that completes. One that fails on the way sends a single
  // invalidation, as `FailedLogoutSendsOneInvalidation` shows.
  EXPECT_EQ(count("quorvel://api-session-changed"), 2);
  EXPECT_EQ(count("quorvel://auth-state-changed"), 1);
  EXPECT_EQ(transport->logouts, 0);  // an expired session is not revoked
}

// The vault is told to fail a delete, which makes the logout fail. The invalidation is still sent,
// but no new summary is published, because the logout did not complete.
TEST_F(CommandsTest, FailedLogoutSendsOneInvalidation) {
  vault->fail_delete = 1;
  ASSERT_FALSE(auth::logout_account(context, std::nullopt, false).has_value());
  EXPECT_EQ(count("quorvel://api-session-changed"), 1);
  EXPECT_EQ(count("quorvel://auth-state-changed"), 0);
}

// Three starts on one manager: no authorization can be created, the browser does not open, and
// everything works. The last one shows that a failed start does not block the next.
TEST_F(CommandsTest, BrowserThatDoesNotOpenFailsTheSignIn) {
  // A start that fails sends nothing.
  ASSERT_FALSE(auth::start_desktop_auth(context, std::nullopt).has_value());
  EXPECT_TRUE(sent.empty());

  transport->on_create = [] {
    return Result<auth::CreateAuthorizationResponse>(
        auth::CreateAuthorizationResponse{"request-1", "https://accounts.example.test/authorize", kNow + 600'000});
  };
  browser_opens = false;
  auto summary = auth::start_desktop_auth(context, std::nullopt);
  // A browser that does not open is not a command error. The call succeeds and the failure is
  // carried in the summary, marked as retryable.
  ASSERT_TRUE(summary.has_value()) << summary.error().debug();
  EXPECT_EQ(summary->status, AuthSessionStatus::Failed);
  EXPECT_EQ(summary->error,
            auth::session_error("AUTH_BROWSER_OPEN_FAILED", "The system browser could not be opened.", true));
  // The pending sign-in must be gone, since no browser page exists that could complete it. After
  // the successful start below it has to be there.
  EXPECT_FALSE(shared->read_pending_auth().value());
  EXPECT_EQ(count("quorvel://auth-state-changed"), 1);

  browser_opens = true;
  sent.clear();
  auto authorizing = auth::start_desktop_auth(context, std::nullopt);
  ASSERT_TRUE(authorizing.has_value());
  EXPECT_EQ(authorizing->status, AuthSessionStatus::Authorizing);
  EXPECT_TRUE(shared->read_pending_auth().value());
  EXPECT_EQ(count("quorvel://auth-state-changed"), 1);
}

// No sign-in was started here, so no `state` value can match. Such a callback must leave no trace:
// no event, no raised window and the generation still at 0.
TEST_F(CommandsTest, CallbackDriverDropsUnverifiableCallbacks) {
  EXPECT_FALSE(auth::drive_callback(context, "quorvel://auth/callback?code=c&state=forged"));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(brought_forward, 0);
  EXPECT_EQ(shared->generation(), 0u);

  // An invalid configuration is reported, published and brings the window forward.
  auto broken = std::make_shared<auth::AuthSessionManager>(store, vault, transport, auth::AuthConfig{});
  context.manager = broken;
  auto reported = auth::drive_callback(context, "quorvel://auth/callback?code=c&state=s");
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->status, AuthSessionStatus::Unavailable);
  EXPECT_EQ(count("quorvel://api-session-changed"), 1);
  EXPECT_EQ(count("quorvel://auth-state-changed"), 1);
  EXPECT_EQ(brought_forward, 1);
}

// The scheme ignores case but the host does not: for a scheme outside the standard's special ones,
// "AUTH" stays as written and differs from "auth". Dot segments are resolved even when encoded, so
// "/%2E/x/../callback" becomes "/callback", while "%61" is not decoded to "a" and the path fails
// to match. Port 8080 is accepted, and 99999 exceeds 65535, so that link does not parse.
TEST(CallbackLinks, Recognition) {
  // The link, and the text the callback's work is handed when it is the callback (nullptr: it
  // is not). Read as the URL standard's parser reads it.
  const std::pair<const char *, const char *> cases[] = {
      {"quorvel://auth/callback?code=c&state=s", "quorvel://auth/callback?code=c&state=s"},
      {"QUORVEL://auth/callback", "quorvel://auth/callback"},
      {"quorvel://auth/callback#x", "quorvel://auth/callback#x"},
      {"quorvel://auth:8080/callback?code=c", "quorvel://auth:8080/callback?code=c"},
      {"quorvel://user:pw@auth/callback", "quorvel://user:pw@auth/callback"},
      {"quorvel://auth/./callback?code=c", "quorvel://auth/callback?code=c"},
      {"quorvel://auth/%2E/x/../callback", "quorvel://auth/callback"},
      {" \t quorvel://auth/callback?code=c \n", "quorvel://auth/callback?code=c"},
      {"quor\tvel://au\nth/call\rback", "quorvel://auth/callback"},
      {"quorvel://auth/callback?code=a b&state=\"<>#frag ment",
       "quorvel://auth/callback?code=a%20b&state=%22%3C%3E#frag%20ment"},
      {"quorvel://AUTH/callback", nullptr},
      {"quorvel://auth/callback/", nullptr},
      {"quorvel://auth/callback/.", nullptr},
      {"quorvel://auth/callbacks", nullptr},
      {"quorvel://auth/c%61llback", nullptr},
      {"quorvel://auth//callback", nullptr},
      {"quorvel://auth/x/callback", nullptr},
      {"quorvel:auth/callback", nullptr},
      {"quorvel:/auth/callback", nullptr},
      {"quorvel://other/callback", nullptr},
      {"quorvel://au th/callback", nullptr},
      {"quorvel://@/callback", nullptr},
      {"quorvel://auth:99999/callback", nullptr},
      {"https://auth/callback", nullptr},
      {"not a url", nullptr},
  };
  for (const auto &[link, expected] : cases) {
    // Both functions are run on each link because they must agree: text is returned exactly when
    // the link is recognized.
    auto text = auth::auth_callback_text(link);
    EXPECT_EQ(text, expected ? std::optional<std::string>(expected) : std::nullopt) << link;
    EXPECT_EQ(auth::is_auth_callback(link), expected != nullptr) << link;
  }
}

}  // namespace
}  // namespace auth_test
