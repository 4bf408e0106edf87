// Browser sign-in against the loopback account service: start, callback validation (forged,
// replayed, expired, refused), activation, and the whole road from guest to logout.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "auth/http_transport.h"
#include "auth/session_manager.h"
#include "auth/url.h"
#include "manager_fixture.h"
#include "support/account_service.h"
#include "support/test_ca.h"

namespace auth_test {
namespace {

using models::AuthSessionStatus;
using models::CredentialKind;
using models::ProfileKind;

// Drives a real manager over HTTPS against an in-process account service. The store, the vault,
// the test clock and the recorded events come from ManagerTest; this fixture adds the service and
// the manager that talks to it.
class SignInTest : public ManagerTest {
 protected:
  static void SetUpTestSuite() { ca_ = &test_support::process_ca(); }
  // The order matters: new_manager() reads service->origin(), so the service has to exist before
  // shared is built.
  void SetUp() override {
    ManagerTest::SetUp();
    test_support::AccountServiceOptions options;
    // The same key goes into the manager's config in new_manager(); the two values have to be
    // changed together.
    options.guest_signing_key = "signing-key";
    service = std::make_unique<test_support::AccountService>(*ca_, options);
    shared = new_manager();
  }
  // Releases in reverse order of SetUp: the manager goes first, while the service it talks to
  // still exists, and the base fixture goes last.
  void TearDown() override {
    shared.reset();
    service.reset();
    ManagerTest::TearDown();
  }
  // A manager on the same store, as a restarted process would build it.
  std::shared_ptr<auth::AuthSessionManager> new_manager() {
    auto config = auth::AuthConfig::from_region(service->origin(), "GLOBAL", {service->origin()});
    config.guest_signing_key = "signing-key";
    auth::TransportSettings settings;
    // The service is built from this same CA, so the transport needs its file to accept the
    // service's certificate.
    settings.ca_file = ca_->ca_file().string();
    return std::make_shared<auth::AuthSessionManager>(store, vault, std::make_shared<auth::HttpAuthTransport>(settings),
                                                      config);
  }
  // Starts a sign-in and lets the browser approve it; returns the callback link.
  std::string approved_callback(auth::AuthSessionManager &manager) {
    // Failures here use EXPECT because gtest's ASSERT macros return without a value and so cannot
    // be used in a function that returns a string. The browser's part is played by
    // service->approve(), which is keyed by the request id of the pending sign-in; if it refuses,
    // the caller gets an empty link.
    auto page = manager.start();
    EXPECT_TRUE(page.has_value()) << page.error().debug();
    auto pending = manager.read_pending_auth().value();
    EXPECT_TRUE(pending);
    return service->approve(pending->request_id).value_or("");
  }
  // The query is appended as it stands, without escaping, so callers must pass text that is
  // already valid in a URL.
  static std::string with_state(const std::string &query) { return "quorvel://auth/callback?" + query; }

  static inline const test_support::TestCa *ca_ = nullptr;
  std::unique_ptr<test_support::AccountService> service;
  std::shared_ptr<auth::AuthSessionManager> shared;
};

TEST_F(SignInTest, StartMakesAPkceRequestAndPublishesAuthorizing) {
  auto page = shared->start();
  ASSERT_TRUE(page.has_value()) << page.error().debug();
  // rfind with position 0 can match only at the very start, which makes this a "starts with" check
  // on the page address.
  EXPECT_EQ(page->rfind(service->origin(), 0), 0u);
  auto pending = shared->read_pending_auth().value().value();
  const std::regex hex64("[0-9a-f]{64}");
  // regex_match has to consume the whole string, so both values must be exactly 64 lowercase hex
  // digits.
  EXPECT_TRUE(std::regex_match(pending.state, hex64));
  EXPECT_TRUE(std::regex_match(pending.code_verifier, hex64));
  // The state travels through the browser in the callback link while the verifier stays behind;
  // equal values would give the verifier away in that link.
  EXPECT_NE(pending.state, pending.code_verifier);
  auto state = shared->get_state().value();
  EXPECT_EQ(state.status, AuthSessionStatus::Authorizing);
  // Only the status moves at this point: no account is known until a callback has been exchanged.
  EXPECT_FALSE(state.account_id);
  // The anonymous profile got a guest session first and sent its token.
  EXPECT_TRUE(vault->read(current().id, CredentialKind::GuestAccessToken).value());

  // A second start replaces the first: the first sign-in's callback is refused.
  const std::string first_state = pending.state;
  ASSERT_TRUE(shared->start().has_value());
  auto refused = shared->handle_callback_with_progress(with_state("code=c&state=" + first_state), nullptr);
  ASSERT_FALSE(refused.has_value());
  // error().code is a C string, so the text is compared with STREQ; EXPECT_EQ would compare two
  // pointers.
  EXPECT_STREQ(refused.error().code, "AUTH_STATE_INVALID");

  // Cancelling is reported as a successful call: the summary is back at Idle but still carries
  // AUTH_CANCELLED as its error, and the pending sign-in is gone.
  auto cancelled = shared->cancel().value();
  EXPECT_EQ(cancelled.status, AuthSessionStatus::Idle);
  EXPECT_EQ(cancelled.error->code, "AUTH_CANCELLED");
  EXPECT_FALSE(shared->read_pending_auth().value());
}

// One pending sign-in goes through the whole test. The refused links come first and must leave it
// intact, because the genuine link is accepted afterwards and then has to be refused as a replay.
TEST_F(SignInTest, CallbackValidation) {
  const std::string link = approved_callback(*shared);
  const auto url = auth::Url::parse(link).value();
  // The genuine state is taken out of the link so that the rows below can be wrong in one part at
  // a time.
  const std::string state = auth::query_value(url, "state").value();

  struct Case {
    const char *name;
    std::string link;
    const char *code;
  };
  // The forged state has the right shape, 64 hex digits, and only its value is wrong. The host,
  // path and scheme rows carry the genuine state, which shows that a matching state alone is not
  // enough. Both code rows get past the state check and fail with a different error.
  const Case refused[] = {
      {"forged state", with_state("code=x&state=" + std::string(64, 'a')), "AUTH_STATE_INVALID"},
      {"no state", with_state("code=x"), "AUTH_STATE_INVALID"},
      {"other host", "quorvel://evil/callback?code=x&state=" + state, "AUTH_STATE_INVALID"},
      {"longer path", "quorvel://auth/callback2?code=x&state=" + state, "AUTH_STATE_INVALID"},
      {"other scheme", "https://auth/callback?code=x&state=" + state, "AUTH_STATE_INVALID"},
      {"no code", with_state("state=" + state), "AUTH_CODE_REJECTED"},
      {"oversized code", with_state("code=" + std::string(4097, 'c') + "&state=" + state), "AUTH_CODE_REJECTED"},
  };
  for (const Case &c : refused) {
    // Counts calls of the progress callback; a refused link must be turned away before progress is
    // reported.
    int progress = 0;
    auto result = shared->handle_callback_with_progress(c.link, [&](const auto &) { ++progress; });
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_STREQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(progress, 0) << c.name;
    EXPECT_TRUE(shared->read_pending_auth().value()) << c.name;  // the sign-in can still finish
  }

  int progress = 0;
  // Progress is reported once, with Exchanging, before the call returns the final Authenticated
  // summary.
  auto accepted = shared->handle_callback_with_progress(link, [&](const models::AuthSessionSummary &summary) {
    ++progress;
    EXPECT_EQ(summary.status, AuthSessionStatus::Exchanging);
  });
  ASSERT_TRUE(accepted.has_value()) << accepted.error().debug();
  EXPECT_EQ(progress, 1);
  EXPECT_EQ(accepted->status, AuthSessionStatus::Authenticated);

  // Replays: in this run and after a restart.
  EXPECT_STREQ(shared->handle_callback_with_progress(link, nullptr).error().code, "AUTH_CALLBACK_DUPLICATE");
  // The new manager shares just the store and the vault with the old one, so the memory of a used
  // callback must be persisted and not held in the manager object.
  EXPECT_STREQ(new_manager()->handle_callback_with_progress(link, nullptr).error().code, "AUTH_CALLBACK_DUPLICATE");
}

// Unlike the links in CallbackValidation, these carry the right state and close the sign-in. The
// call therefore returns a value whose summary is Failed, not an error, and the pending record is
// removed.
TEST_F(SignInTest, ExpiredAndRefusedCallbacksEndTheSignIn) {
  struct Case {
    const char *name;
    // How far the test clock moves between start() and the callback.
    std::int64_t delay_ms;
    std::string extra;  // query added to the state
    const char *code;
    bool retryable;
    // True when the callback is remembered as used, so that a repeat is reported as a duplicate.
    // An expired one is not remembered: its repeat finds no pending sign-in and fails on the
    // state.
    bool consumed;
  };
  // 600'001 ms is one past the 600'000 ms delay that the diagnostic timer uses. The value
  // access_denied_x shows that the match is on the whole word: a longer value that begins with
  // access_denied counts as a rejection, not as a cancellation.
  const Case cases[] = {
      {"600001 ms later", 600'001, "code=c", "AUTH_SESSION_EXPIRED", true, false},
      {"access denied", 0, "error=access_denied", "AUTH_CANCELLED", false, true},
      {"other error", 0, "error=access_denied_x", "AUTH_CODE_REJECTED", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The first row leaves the clock 600'001 ms ahead; every row has to start its sign-in at kNow.
    set_now(kNow);
    ASSERT_TRUE(shared->start().has_value());
    const std::string state = shared->read_pending_auth().value()->state;
    set_now(kNow + c.delay_ms);
    const std::string link = with_state(c.extra + "&state=" + state);
    auto result = shared->handle_callback_with_progress(link, nullptr);
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    EXPECT_EQ(result->status, AuthSessionStatus::Failed);
    EXPECT_EQ(result->error->code, c.code);
    EXPECT_EQ(result->error->retryable, c.retryable);
    EXPECT_FALSE(shared->read_pending_auth().value());
    const char *again = shared->handle_callback_with_progress(link, nullptr).error().code;
    EXPECT_STREQ(again, c.consumed ? "AUTH_CALLBACK_DUPLICATE" : "AUTH_STATE_INVALID");
  }
}

// Calls activate_token directly, without a browser round, to pin the limits on what a token answer
// may contain.
TEST_F(SignInTest, ActivationRefusesTokenSetsOutOfRange) {
  struct Case {
    auth::TokenResponse tokens;
    bool accepted;
  };
  // Each row departs from an acceptable answer in one field. The lifetime is in seconds and is
  // accepted from 1 up to 31'622'400, which is 366 days of 86'400 seconds; 0 and 31'622'401 lie
  // just outside. A blank account id is refused like one of 257 characters.
  const Case cases[] = {
      {{"a", "r", "acct", std::nullopt, 0}, false},
      {{"a", "r", "acct", std::nullopt, 31'622'401}, false},
      {{"a", "r", "   ", std::nullopt, 60}, false},
      {{"a", "r", std::string(257, 'x'), std::nullopt, 60}, false},
      {{"a", "r", "acct", std::string(257, 'n'), 60}, false},
      {{"", "r", "acct", std::nullopt, 60}, false},
      {{"a", "r", "acct", std::nullopt, 1}, true},
      {{"a", "r", "acct", std::nullopt, 31'622'400}, true},
  };
  for (const Case &c : cases) {
    auto result = shared->activate_token(c.tokens);
    EXPECT_EQ(result.has_value(), c.accepted) << c.tokens.expires_in << " " << c.tokens.account_id.size();
    if (result) {
      // Seconds become milliseconds: a lifetime of 1 gives kNow + 1'000, and the longest gives
      // kNow + 31'622'400'000, which needs more than 32 bits.
      EXPECT_EQ(result->access_expires_at, kNow + c.tokens.expires_in * 1000);
    } else {
      EXPECT_STREQ(result.error().code, "AUTH_CODE_REJECTED");
    }
  }
}

TEST_F(SignInTest, TimerRecordsOnlyForTheStillPendingSignIn) {
  ASSERT_TRUE(shared->start().has_value());
  // Stands in for a real timer: the delay and the task are kept, and the test runs the task by
  // hand, so nothing waits ten minutes.
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
  auto scheduler = [&](std::chrono::milliseconds delay, std::function<void()> task) {
    scheduled.emplace_back(delay, std::move(task));
  };
  shared->schedule_diagnostic_timeout(scheduler);
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].first, std::chrono::milliseconds(600'000));
  // Drops what start() recorded, so the count below sees the timer's own record.
  clear_events();
  scheduled[0].second();
  // Counts over all events since clear_events(), so a result that stays at 1 means that the later
  // tasks wrote no further record.
  auto expired = [&] {
    int count = 0;
    for (const auto &record : events_named("auth.stage")) {
      count +=
          record.metadata.value("stage", "") == "waiting_callback" && record.metadata.value("status", "") == "failed";
    }
    return count;
  };
  EXPECT_EQ(expired(), 1);
  ASSERT_TRUE(shared->start().has_value());  // replaced: the old timer stays silent
  scheduled[0].second();
  EXPECT_EQ(expired(), 1);
  shared->schedule_diagnostic_timeout(scheduler);
  // A sign-in is still pending here, so a task that held the manager alive would raise the count
  // to 2.
  shared.reset();  // the timer does not keep the manager alive
  scheduled[1].second();
  EXPECT_EQ(expired(), 1);
}

// The whole road: guest, browser sign-in, account tokens, request context, renewal, logout.
TEST_F(SignInTest, FromGuestToAccountAndBack) {
  auto guest = shared->ensure_guest();
  ASSERT_TRUE(guest.has_value()) << guest.error().debug();
  // Kept as a copy, because current() returns the account profile once activation has switched
  // over.
  const auto anonymous = current();
  // Read now because activation removes the anonymous profile's credentials; the value is needed
  // for the search at the end.
  const std::string guest_token = vault->read(anonymous.id, CredentialKind::GuestAccessToken).value().value();

  const std::string link = approved_callback(*shared);
  const std::string state = auth::query_value(auth::Url::parse(link).value(), "state").value();
  const std::string code = auth::query_value(auth::Url::parse(link).value(), "code").value();
  const std::string verifier = shared->read_pending_auth().value()->code_verifier;
  // The callback arrives through a second launch: a fresh delivery of the same text.
  auto activated = shared->handle_callback_with_progress(std::string(link), nullptr);
  ASSERT_TRUE(activated.has_value()) << activated.error().debug();
  auto account = current();
  EXPECT_EQ(account.kind, ProfileKind::Account);
  EXPECT_EQ(activated->profile.id, account.id);
  // The guest's credentials must not outlive the move to the account.
  EXPECT_FALSE(vault->has_any(anonymous.id));
  const std::string access = vault->read(account.id, CredentialKind::AccessToken).value().value();
  EXPECT_TRUE(vault->read(account.id, CredentialKind::RefreshToken).value());
  EXPECT_EQ(auth::load_access_expiry(store->root(), account.id).value(), activated->access_expires_at);
  shared->invalidate_api_session(nullptr);

  // The generation is read after invalidate_api_session(), since a context request with an
  // outdated number is refused.
  auto context = shared->webview_request_context(account.id, shared->generation(), std::nullopt, false);
  ASSERT_TRUE(context.has_value()) << context.error().debug();
  EXPECT_EQ(context->headers.at("x-token"), access);
  EXPECT_TRUE(service->user_session_active(access));

  // Expired access token: eight callers, one renewal.
  ASSERT_TRUE(auth::save_account_session(store->root(), account.id, "authenticated", kNow - 1, {}));
  // One slot for each caller. The vector is not resized while the threads run, so the references
  // they write through stay valid and no two threads share a slot.
  std::vector<Result<auth::WebviewRequestContext>> results(8);
  {
    // jthread joins in its destructor, so leaving the inner scope waits for all eight callers
    // before results is read.
    std::vector<std::jthread> callers;
    for (auto &result : results) {
      callers.emplace_back(
          [&] { result = shared->webview_request_context(account.id, shared->generation(), std::nullopt, false); });
    }
  }
  std::size_t renewals = 0;
  // Counted on the service's side, so a second renewal would show even if every caller ended up
  // with the same token.
  for (const auto &request : service->requests()) renewals += request.target == "/api/users/tokens";
  EXPECT_EQ(renewals, 1u);
  const std::string renewed = results[0].value().headers.at("x-token");
  EXPECT_NE(renewed, access);
  for (const auto &result : results) EXPECT_EQ(result.value().headers.at("x-token"), renewed);
  EXPECT_TRUE(service->user_session_active(renewed));

  auto logged_out = shared->logout_with_reason(false);
  ASSERT_TRUE(logged_out.has_value()) << logged_out.error().debug();
  EXPECT_FALSE(service->user_session_active(renewed));
  // Logging out takes two steps: the call above ends the session at the service, and after this
  // acknowledgement the current profile is anonymous and the state Idle.
  ASSERT_TRUE(shared->acknowledge_logout());
  EXPECT_EQ(current().kind, ProfileKind::Anonymous);
  EXPECT_EQ(shared->get_state()->status, AuthSessionStatus::Idle);

  // None of the secrets reached a record.
  std::lock_guard lock(events_mutex);
  for (const Recorded &record : events) {
    const std::string text = record.event + record.metadata.dump();
    // None of these may be empty: find("") returns 0, not npos, and the check would fail on every
    // record.
    for (const std::string &secret : {guest_token, state, code, verifier, access, renewed}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << record.event;
    }
  }
}

}  // namespace
}  // namespace auth_test
