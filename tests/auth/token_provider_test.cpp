// The token provider and the webview request context: margins, renewal under the token lock,
// retryable versus final failures, and the context the page receives.
#include <gtest/gtest.h>

#include <thread>

#include "auth/http_transport.h"
#include "auth/session_manager.h"
#include "manager_fixture.h"
#include "support/account_service.h"
#include "support/test_ca.h"

namespace auth_test {
namespace {

using models::AuthSessionStatus;
using models::CredentialKind;

// Tests guest tokens against the scripted transport of ManagerTest: on_login and on_refresh_guest
// supply the answers, and the counters show which calls were made.
class GuestTokenTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    guest = current();
  }
  // Seeds the guest's credentials. The expiry is raw JSON so that tests can store malformed values
  // too. An empty refresh argument skips the write and leaves an earlier refresh token in place;
  // it does not delete one.
  void store_guest(const std::string &access, nlohmann::json expiry, const std::string &refresh = "guest-refresh") {
    ASSERT_TRUE(vault->save(guest.id, CredentialKind::GuestAccessToken, access));
    if (!refresh.empty()) {
      ASSERT_TRUE(vault->save(guest.id, CredentialKind::GuestRefreshToken, refresh));
    }
    ASSERT_TRUE(store->save_app_setting("auth.guestAccessExpiresAt", expiry));
  }
  models::ProfileSummary guest;
};

TEST_F(GuestTokenTest, ServesOrRenewsByExpiry) {
  struct Case {
    const char *name;
    std::string stored;
    nlohmann::json expiry;
    bool renews;
  };
  // A token is served only with more than 180'000 ms left: 180'001 serves it, exactly 180'000
  // renews. The text row would lie far in the future if it were parsed, so its renewal shows that
  // text does not count as an expiry. A blank token is renewed although it has an hour left.
  const Case cases[] = {
      {"180001 ms left", "old", kNow + 180'001, false},
      {"exactly the margin", "old", kNow + 180'000, true},
      {"expired", "old", kNow - 1, true},
      {"expiry is text", "old", "9999999999999", true},
      {"expiry is fractional", "old", 1.8e12 + 0.5, true},
      {"expiry missing", "old", nullptr, true},
      {"blank token", "   ", kNow + 3'600'000, true},
  };
  for (const Case &c : cases) {
    store_guest(c.stored, c.expiry);
    // The counter lives in the shared transport and would otherwise carry over from the row
    // before.
    transport->guest_refreshes = 0;
    transport->on_refresh_guest = [] { return Result<auth::GuestTokenData>(guest_tokens("renewed")); };
    auto token = manager->guest_access_token(guest, std::nullopt);
    ASSERT_TRUE(token.has_value()) << c.name << ": " << token.error().debug();
    EXPECT_EQ(*token, c.renews ? "renewed" : "old") << c.name;
    EXPECT_EQ(transport->guest_refreshes, c.renews ? 1 : 0) << c.name;
    if (c.renews) {
      // Returning the new token is not enough: it and its expiry must be stored, or the next call
      // would renew again.
      EXPECT_EQ(vault->read(guest.id, CredentialKind::GuestAccessToken).value(), "renewed") << c.name;
      EXPECT_EQ(store->load_app_setting("auth.guestAccessExpiresAt").value(), kNow + 3'600'000) << c.name;
    }
  }
}

// A final refusal of the refresh token is not an error for the caller: the manager logs the guest
// in again and stores the whole new pair.
TEST_F(GuestTokenTest, RefusedOrMissingRefreshFallsBackToAGuestLogin) {
  transport->on_login = [] { return Result<auth::GuestTokenData>(guest_tokens("fresh")); };
  transport->on_refresh_guest = [] { return Result<auth::GuestTokenData>(fail("GUEST_REFRESH_REJECTED", "no")); };
  store_guest("old", kNow - 1);
  EXPECT_EQ(manager->guest_access_token(guest, std::nullopt).value(), "fresh");
  // The refresh was tried once and refused before the login took over.
  EXPECT_EQ(transport->guest_refreshes, 1);
  EXPECT_EQ(transport->logins, 1);
  EXPECT_EQ(vault->read(guest.id, CredentialKind::GuestRefreshToken).value(), "fresh-refresh");

  // The helper skips the refresh token here and the next line overwrites it with whitespace. The
  // counters are not reset, so the expectations below are totals over both halves of the test.
  store_guest("old", kNow - 1, "");
  ASSERT_TRUE(vault->save(guest.id, CredentialKind::GuestRefreshToken, " \t"));
  EXPECT_EQ(manager->guest_access_token(guest, std::nullopt).value(), "fresh");
  EXPECT_EQ(transport->guest_refreshes, 1);  // blank refresh token: straight to the login
  EXPECT_EQ(transport->logins, 2);
}

TEST_F(GuestTokenTest, RetryableFailureKeepsCredentials) {
  transport->on_refresh_guest = [] {
    return Result<auth::GuestTokenData>(fail_retryable("AUTH_NETWORK_FAILED", "down"));
  };
  // One minute is inside the 180'000 ms margin, so a renewal is attempted and fails, yet the old
  // token has not expired and is still served.
  store_guest("old", kNow + 60'000);
  EXPECT_EQ(manager->guest_access_token(guest, std::nullopt).value(), "old");  // still valid for a minute
  // Now no time is left at all: the instant of expiry already counts as expired, and the failure
  // reaches the caller.
  set_now(kNow + 60'000);
  auto expired = manager->guest_access_token(guest, std::nullopt);
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().retryable);
  EXPECT_EQ(vault->read(guest.id, CredentialKind::GuestAccessToken).value(), "old");
  // Unlike a refusal, a retryable failure does not lead to a new guest login, and the stored token
  // stays for a later attempt.
  EXPECT_EQ(transport->logins, 0);
}

// No guest token is stored beforehand, so the answers arrive through on_login. Each one must be
// checked in full before anything is written.
TEST_F(GuestTokenTest, InvalidGuestAnswersAreRefusedAndStoreNothing) {
  // The first answer expires exactly at kNow, which is already too late. The others expire 10 ms
  // ahead, which leaves the empty access token, the blank refresh token or the past value in the
  // fourth field as the odd one.
  const auth::GuestTokenData answers[] = {
      guest_tokens("late", kNow),
      {"", "refresh", kNow + 10, std::nullopt},
      {"access", " ", kNow + 10, std::nullopt},
      {"access", "refresh", kNow + 10, kNow - 1},
  };
  for (const auth::GuestTokenData &answer : answers) {
    transport->on_login = [answer] { return Result<auth::GuestTokenData>(answer); };
    auto token = manager->guest_access_token(guest, std::nullopt);
    ASSERT_FALSE(token.has_value());
    EXPECT_STREQ(token.error().code, "GUEST_AUTH_REJECTED");
    // An empty vault also rules out a half-written pair, such as a good access token stored before
    // its bad refresh token was noticed.
    EXPECT_FALSE(vault->has_any(guest.id));
  }
}

// The second argument of guest_access_token names the token that the caller saw refused. It forces
// a renewal only if it is still the stored one.
TEST_F(GuestTokenTest, RejectedTokenAndPendingLogout) {
  store_guest("current", kNow + 3'600'000);
  // Someone else renewed already: the stored token comes back without a network call.
  EXPECT_EQ(manager->guest_access_token(guest, std::string("older")).value(), "current");
  EXPECT_EQ(transport->guest_refreshes, 0);
  transport->on_refresh_guest = [] { return Result<auth::GuestTokenData>(guest_tokens("renewed")); };
  // The refused token is the stored one, so it is renewed although it has an hour left.
  EXPECT_EQ(manager->guest_access_token(guest, std::string("current")).value(), "renewed");

  ASSERT_TRUE(store->save_app_setting("auth.pendingLogout", {{"profileId", guest.id}}));
  // While a logout is pending for this profile no token is handed out, not even the valid one just
  // renewed.
  EXPECT_STREQ(manager->guest_access_token(guest, std::nullopt).error().code, "AUTH_REAUTH_REQUIRED");
  auto ensured = manager->ensure_guest();
  ASSERT_TRUE(ensured.has_value()) << ensured.error().debug();
  // ensure_guest() reports the same situation as a summary and not as an error, and it must not
  // log a new guest in behind the pending logout.
  EXPECT_EQ(ensured->status, AuthSessionStatus::ReauthRequired);
  EXPECT_EQ(transport->logins, 0);
}

// Starts each test with an account whose access token ran out 1 ms ago, so that a token request
// has to renew before it can answer.
class AccountTokenTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    profile = account_profile();
    ASSERT_TRUE(vault->save(profile.id, CredentialKind::AccessToken, "access-old"));
    ASSERT_TRUE(vault->save(profile.id, CredentialKind::RefreshToken, "refresh-old"));
    // The expiry is kept with the session under the store's root and not beside the token in the
    // vault, so both have to be set up.
    ASSERT_TRUE(auth::save_account_session(store->root(), profile.id, "authenticated", kNow - 1, {}));
  }
  models::ProfileSummary profile;
};

// Shows what separates a retryable failure from a final one. The first keeps the credentials and
// publishes Offline; the second deletes them and leaves a logout pending.
TEST_F(AccountTokenTest, RenewalOutcomes) {
  struct Case {
    const char *name;
    Result<auth::RefreshTokenData> answer;
    const char *code;          // nullptr: success
    AuthSessionStatus status;  // published afterwards
    bool credentials_kept;
  };
  // The last row looks like a success, but its token expires at kNow with no time left, so it is
  // handled like a refusal.
  const Case cases[] = {
      {"renewed", auth::RefreshTokenData{"access-new", "refresh-new", kNow + 3'600'000, std::nullopt}, nullptr,
       AuthSessionStatus::Authenticated, true},
      {"network down", fail_retryable("AUTH_NETWORK_FAILED", "down"), "AUTH_NETWORK_FAILED", AuthSessionStatus::Offline,
       true},
      {"refused", fail("AUTH_REFRESH_REJECTED", "no"), "AUTH_REFRESH_REJECTED", AuthSessionStatus::ReauthRequired,
       false},
      {"expired answer", auth::RefreshTokenData{"access-new", "refresh-new", kNow, std::nullopt},
       "AUTH_REFRESH_REJECTED", AuthSessionStatus::ReauthRequired, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A refused row leaves a logout pending, and that must not leak into the next row.
    ASSERT_TRUE(store->save_app_setting("auth.pendingLogout", nullptr));
    // Called by hand to put the old tokens and the lapsed expiry back, since the row before has
    // replaced or deleted them. For the first row it repeats what gtest has already done.
    SetUp();
    // The lambda holds its own copy of the answer, so it does not depend on the row.
    transport->on_refresh_user = [answer = c.answer] { return answer; };
    auto token = manager->account_access_token(profile, std::nullopt);
    if (c.code == nullptr) {
      ASSERT_TRUE(token.has_value()) << token.error().debug();
      EXPECT_EQ(*token, "access-new");
      EXPECT_EQ(auth::load_access_expiry(store->root(), profile.id).value(), kNow + 3'600'000);
    } else {
      ASSERT_FALSE(token.has_value());
      EXPECT_STREQ(token.error().code, c.code);
    }
    EXPECT_EQ(vault->has_any(profile.id), c.credentials_kept);
    auto summary = manager->get_state();
    // The end of a session is checked through the reason of the pending logout; for the other rows
    // the published status is compared directly.
    if (c.status == AuthSessionStatus::ReauthRequired) {
      // The session ended: a logout clean-up is pending.
      EXPECT_EQ((*manager->pending_logout().value())["reason"], "sessionExpired");
    } else {
      ASSERT_TRUE(summary.has_value());
      EXPECT_EQ(summary->status, c.status);
    }
  }
}

// Without a usable refresh token no renewal is possible, so the session ends without a call to the
// service. Whitespace counts as missing.
TEST_F(AccountTokenTest, MissingRefreshTokenEndsTheSession) {
  ASSERT_TRUE(vault->save(profile.id, CredentialKind::RefreshToken, "  "));
  EXPECT_STREQ(manager->account_access_token(profile, std::nullopt).error().code, "AUTH_REAUTH_REQUIRED");
  EXPECT_EQ(transport->user_refreshes, 0);
  EXPECT_FALSE(vault->has_any(profile.id));
}

// ---------------------------------------------------------------------------------------------
// Against the loopback account service

class StandInTest : public ManagerTest {
 protected:
  static void SetUpTestSuite() { ca_ = &test_support::process_ca(); }
  // Sets up the base fixture first and then replaces its manager with one that uses the HTTP
  // transport, so these tests go through real requests and not through scripted answers.
  void SetUp() override {
    ManagerTest::SetUp();
    test_support::AccountServiceOptions options;
    options.guest_signing_key = "signing-key";
    service = std::make_unique<test_support::AccountService>(*ca_, options);
    auto config = auth::AuthConfig::from_region(service->origin(), "GLOBAL", {service->origin()});
    config.guest_signing_key = "signing-key";
    auth::TransportSettings settings;
    settings.ca_file = ca_->ca_file().string();
    manager = std::make_unique<auth::AuthSessionManager>(store, vault,
                                                         std::make_shared<auth::HttpAuthTransport>(settings), config);
  }
  void TearDown() override {
    service.reset();
    ManagerTest::TearDown();
  }
  // Compares the whole request target, so a request to the same path with a query string would not
  // be counted.
  std::size_t requests_to(std::string_view path) const {
    std::size_t count = 0;
    for (const auto &request : service->requests()) count += request.target == path ? 1 : 0;
    return count;
  }
  static inline const test_support::TestCa *ca_ = nullptr;
  std::unique_ptr<test_support::AccountService> service;
};

TEST_F(StandInTest, EightConcurrentCallersRenewAnExpiredTokenOnce) {
  auto profile = account_profile();
  // The service has to issue the pair itself, because it must recognise the refresh token when the
  // manager sends it back.
  auto issued = service->issue_user_tokens("acct-1");
  ASSERT_TRUE(vault->save(profile.id, CredentialKind::AccessToken, issued.access_token));
  ASSERT_TRUE(vault->save(profile.id, CredentialKind::RefreshToken, issued.refresh_token));
  // Only the manager's own record says that the token has expired; this is what makes all eight
  // callers want a renewal.
  ASSERT_TRUE(auth::save_account_session(store->root(), profile.id, "authenticated", kNow - 1, {}));

  // Each thread writes to its own element, and the threads are joined at the end of the inner
  // scope, so the results can be read below without a lock.
  std::vector<Result<auth::WebviewRequestContext>> results(8);
  {
    std::vector<std::jthread> callers;
    for (auto &result : results) {
      // Generation 0 is right for a manager on which invalidate_api_session() has not been called.
      callers.emplace_back([&] { result = manager->webview_request_context(profile.id, 0, std::nullopt, false); });
    }
  }
  // The first caller to get the token lock renews; the others must find the new token afterwards
  // and reuse it.
  EXPECT_EQ(requests_to("/api/users/tokens"), 1u);
  const auto &first = results.front();
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  EXPECT_NE(first->headers.at("x-token"), issued.access_token);
  EXPECT_TRUE(service->user_session_active(first->headers.at("x-token")));
  for (const auto &result : results) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->headers.at("x-token"), first->headers.at("x-token"));
  }
  EXPECT_TRUE(first->account);
  EXPECT_EQ(first->base_url, service->origin() + "/");
  auto expiry = auth::load_access_expiry(store->root(), profile.id).value();
  ASSERT_TRUE(expiry);
  // The page is told to come back at the point where the manager would renew: a token that expires
  // at kNow + 3'600'000 gives kNow + 3'420'000.
  EXPECT_EQ(first->refresh_after, *expiry - 180'000);
  EXPECT_EQ(manager->get_state()->status, AuthSessionStatus::Authenticated);
}

TEST_F(StandInTest, GuestContextShapeAndInvalidation) {
  auto guest = current();
  auto context = manager->webview_request_context(guest.id, 0, std::nullopt, false);
  ASSERT_TRUE(context.has_value()) << context.error().debug();
  // The guest has no token yet, so asking for the context is what triggers the login.
  EXPECT_EQ(requests_to("/api/guests/login"), 1u);
  // ordered_json keeps members in the order in which they were inserted, so the lists below pin
  // the order as well as the names.
  const nlohmann::ordered_json serialised = context->to_json();
  std::vector<std::string> keys;
  for (const auto &[name, value] : serialised["headers"].items()) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"x-app-name", "x-client-region", "x-client-sys-region", "x-device-id",
                                            "x-g-token", "x-lang", "x-os", "x-time-zone", "x-user-agent", "x-v"}));
  EXPECT_EQ(context->headers.at("x-app-name"), "quorvelai");
  EXPECT_FALSE(context->account);
  const std::string version = context->credential_version;
  // A SHA-256 digest has 32 bytes, which Base64 turns into 44 characters with one "=" at the end;
  // without that padding 43 remain.
  EXPECT_EQ(version.size(), 43u);
  EXPECT_EQ(version.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  std::vector<std::string> members;
  for (const auto &[name, value] : serialised.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"refreshAfter", "baseUrl", "headers", "credentialVersion", "account"}));

  // Stale generation: refused before anything else.
  manager->invalidate_api_session(nullptr);
  // The invalidation moved the generation from 0 to 1, so a request that still names 0 is refused
  // even though the guest token is good.
  EXPECT_STREQ(manager->webview_request_context(guest.id, 0, std::nullopt, false).error().code, "API_SESSION_CHANGED");

  // A refused token without `invalidate` renews; a stale version is ignored.
  auto renewed = manager->webview_request_context(guest.id, 1, version, false).value();
  EXPECT_NE(renewed.credential_version, version);
  // The same old version is sent again. It no longer matches the stored token, so the caller gets
  // the current one and no second renewal takes place.
  auto same = manager->webview_request_context(guest.id, 1, version, false).value();
  EXPECT_EQ(same.credential_version, renewed.credential_version);
  // With `invalidate`, a version that no longer matches gives the current token...
  EXPECT_EQ(manager->webview_request_context(guest.id, 1, version, true)->credential_version,
            renewed.credential_version);
  // ...and the matching one gives the guest credential up.
  auto given_up = manager->webview_request_context(guest.id, 1, renewed.credential_version, true);
  // No new guest login follows at once: the caller gets an error and the vault is left empty.
  ASSERT_FALSE(given_up.has_value());
  EXPECT_STREQ(given_up.error().code, "AUTH_REAUTH_REQUIRED");
  EXPECT_FALSE(vault->has_any(guest.id));
}

// Pins two formats the page depends on: refreshAfter goes out as a plain number, and the
// credential version is a digest, so it can be compared without revealing the token.
TEST(RequestContext, RefreshAfterAndVersion) {
  auth::WebviewRequestContext context;
  context.refresh_after = 820000;
  EXPECT_EQ(context.to_json()["refreshAfter"], 820000);
  // SHA-256("abc") in URL-safe Base64 without padding.
  EXPECT_EQ(auth::credential_version("abc"), "undOs94Em-bLSBSsHq1nD8ZYTaSYD7hrdCO_NaMGEv1");
}

}  // namespace
}  // namespace auth_test
