// The account-service transport against the loopback stand-in, over real TLS on 127.0.0.1.
#include <cstdlib>
#include <limits>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "auth/crypto.h"
#include "auth/http_transport.h"
#include "auth/trace_capture.h"
#include "support/account_service.h"
#include "support/clock.h"
#include "support/http_client.h"

namespace auth {
namespace {

using auth_test::TraceCapture;
using test_support::AccountService;
using test_support::Reply;
using json = nlohmann::json;

// Frozen "now" in milliseconds, given to the process clock in SetUp. Expiry values in the tests
// are written as offsets from it, so a limit such as kNow + 999 is met to the exact millisecond
// however slowly the test runs.
constexpr std::int64_t kNow = 1'800'000'000'000;
// Goes to both the service and the client configuration. Guest login works only while the two
// agree, and one test breaks the match on purpose.
const std::string kSigningKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// What a caller of the transport can observe about a failure. The tests compare all three parts,
// because one code can carry several messages: AUTH_CODE_REJECTED stands for rejected, invalid
// JSON, invalid fields and no data.
struct Expected {
  const char *code;
  const char *message;
  bool retryable;
};
// The one answer for every failure without a usable HTTP reply: a timeout, a refused certificate,
// a proxy that will not tunnel, and header values that cannot be sent. It is retryable, unlike
// most of the service's own refusals.
const Expected kNetworkFailed{"AUTH_NETWORK_FAILED", "The authorization service could not be reached.", true};

// Each test gets a new loopback service, a configuration that points at it and a frozen clock. A
// test either lets the service answer by its own rules or scripts a reply for one path, calls the
// transport, and then checks the result, the requests the service recorded and the events in a
// TraceCapture. Request counts show whether a call was stopped before anything was sent.
class TransportTest : public ::testing::Test {
 protected:
  // The authority is shared by the whole suite and not owned here: the fixture keeps only a
  // pointer to the object that process_ca returns.
  static void SetUpTestSuite() { ca_ = &test_support::process_ca(); }

  void SetUp() override {
    // The clock is pinned before the service starts, so the expiry times the service hands out and
    // the transport's checks on them rest on the same instant.
    support::set_clock_for_tests([] { return support::SystemTimePoint(std::chrono::milliseconds(kNow)); });
    test_support::AccountServiceOptions options;
    options.guest_signing_key = kSigningKey;
    service_ = std::make_unique<AccountService>(*ca_, options);
    // The service must already be running here, because the configuration is built from its
    // origin.
    config_ = AuthConfig::from_region(service_->origin(), "GLOBAL", {service_->origin()});
    config_.guest_signing_key = kSigningKey;
    metadata_ = DeviceMetadata::collect("device-1", config_.region);
  }
  // The service goes first, while the clock is still pinned. Resetting the clock afterwards keeps
  // the frozen time from leaking into other tests of the same process.
  void TearDown() override {
    service_.reset();
    support::reset_clock();
  }

  // The one argument bounds ordinary calls and logout alike, so a test that passes 300 ms shortens
  // both. The test authority's file is needed for every call that should succeed, since the system
  // trust store does not know that authority.
  TransportSettings settings(std::chrono::milliseconds total = std::chrono::seconds(10)) const {
    return TransportSettings{.connect_timeout = std::chrono::seconds(5),
                             .total_timeout = total,
                             .logout_connect_timeout = std::chrono::seconds(5),
                             .logout_total_timeout = total,
                             .ca_file = ca_->ca_file().string()};
  }
  // Builds a new transport per call. In the usual form transport().operation(...) it lives until
  // the end of the full expression, so nothing carries over from one operation to the next; tests
  // that need a shared instance keep a named one.
  HttpAuthTransport transport() const { return HttpAuthTransport(settings()); }

  // The code is a C string and is compared by text, not by pointer. The checks are non-fatal, so
  // one wrong row of a table does not hide the rows after it; the label tells which row failed.
  static void expect_error(const NativeError &error, const Expected &expected, const std::string &label = "") {
    EXPECT_STREQ(error.code, expected.code) << label;
    EXPECT_EQ(error.message, expected.message) << label;
    EXPECT_EQ(error.retryable, expected.retryable) << label;
  }

  static inline const test_support::TestCa *ca_ = nullptr;
  std::unique_ptr<AccountService> service_;
  AuthConfig config_;
  DeviceMetadata metadata_;
};

// Returns the bare data object as text, not the whole envelope, so tests can put it behind
// different spellings of the code member. Dropping its first character removes the opening brace,
// which lets a test insert extra or repeated members in front.
std::string guest_data(std::int64_t expire = kNow + 60'000, const std::string &refresh = "g-refresh") {
  return json{{"guestToken", "g-access"}, {"guestRefreshToken", refresh}, {"guestTokenExpire", expire}}.dump();
}

// Shares no member name with guest_data, so the members of both can be joined into one object
// without creating duplicates.
std::string user_data() {
  return json{{"userToken", "u-access"}, {"refreshToken", "u-refresh"}, {"userTokenExpire", kNow + 60'000}}.dump();
}

// The header lines a request carried beyond the client's own (Host, Accept, Content-Length, and
// libcurl's default Content-Type of a POST without a body).
std::vector<std::string> our_header_lines(const test_support::RecordedRequest &request) {
  std::vector<std::string> lines;
  for (const auto &line : request.header_lines) {
    // A request without a body may carry libcurl's own Content-Type, which says nothing about the
    // transport. Only with a body is the line one that the transport chose.
    bool content_type = line.starts_with("Content-Type") && !request.body.empty();
    // The order on the wire is kept, and the callers compare whole vectors, so a header that is
    // added, missing, repeated or moved fails the test.
    if (line.starts_with("x-") || content_type) lines.push_back(line);
  }
  return lines;
}

// Renders the metadata in the "name: value" form of recorded header lines. Expected lists start
// with these, then a token header if there is one, then Content-Type.
std::vector<std::string> device_lines(const DeviceMetadata &metadata) {
  std::vector<std::string> lines;
  for (auto &[name, value] : metadata.headers()) lines.push_back(name + ": " + value);
  return lines;
}

// Runs the whole signed login against the service's own check, then rebuilds the signature from
// the recorded body, so client and service cannot pass by sharing the same mistake about the
// request's layout.
TEST_F(TransportTest, GuestLoginIsSignedAsTheServiceChecksIt) {
  TraceCapture capture;
  auto tokens = transport().login_guest(config_, metadata_);
  ASSERT_TRUE(tokens) << tokens.error().debug();
  // Guest tokens last two hours: 2 * 3600 * 1000 is 7,200,000 ms, so the expiry is
  // 1,800,007,200,000.
  EXPECT_EQ(tokens->guest_token_expire, kNow + 2 * 3600 * 1000);
  EXPECT_TRUE(service_->refusals().empty());

  auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/guests/login");
  auto expected = device_lines(metadata_);
  expected.push_back("Content-Type: application/x-www-form-urlencoded");
  EXPECT_EQ(our_header_lines(requests[0]), expected);
  EXPECT_FALSE(requests[0].header("User-Agent"));
  const std::string &body = requests[0].body;
  ASSERT_TRUE(body.starts_with("timestamp=" + std::to_string(kNow) + "&nonceStr=")) << body;
  // The marker "nonceStr=" is nine characters long, so the nonce starts nine past its position and
  // runs for 64 characters, all of which must be lower-case hex digits.
  auto nonce = body.substr(body.find("nonceStr=") + 9, 64);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The signed text is "PC/1.1.0", the device id, the timestamp and the nonce, joined without
  // separators. The signature is everything after "&sign=", so it has to be the last field of the
  // body.
  EXPECT_EQ(body.substr(body.find("&sign=") + 6),
            guest_signature(kSigningKey, "PC/1.1.0device-1" + std::to_string(kNow) + nonce));

  auto completed = capture.named("auth.http.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].metadata["status"], "succeeded");
  EXPECT_EQ(completed[0].metadata["httpStatus"], 200);
  EXPECT_EQ(completed[0].metadata["timeout"], false);
  EXPECT_TRUE(completed[0].metadata["elapsedMs"].is_number_integer());
  EXPECT_EQ(completed[0].metadata["stage"], "http_login_guest");
  // Completion and parsing are separate events: the first reports the HTTP exchange, the second
  // the verdict on its content. One can succeed where the other fails.
  EXPECT_EQ(capture.named("auth.http.parsed").at(0).metadata["status"], "succeeded");
}

// Three cases in a row on one service, so the request count from the first call serves as the
// baseline for the second.
TEST_F(TransportTest, GuestLoginSignsAnEmptyDeviceIdAndNeedsAKey) {
  metadata_.device_id = "";
  ASSERT_TRUE(transport().login_guest(config_, metadata_));
  // The header must be present with an empty value, not absent. libcurl leaves out a header given
  // as a name and colon with nothing behind it, so an empty value needs its own form to reach the
  // service.
  EXPECT_EQ(service_->requests()[0].header("x-device-id"), "");

  // A key of blanks counts as no key. The count below stays at one, which shows that the call ends
  // before a request is made.
  config_.guest_signing_key = "  ";
  expect_error(transport().login_guest(config_, metadata_).error(),
               {"GUEST_AUTH_UNAVAILABLE", "Desktop guest authentication is not configured.", false});
  EXPECT_EQ(service_->request_count(), 1u);
  // A well-formed but different key does reach the service, which refuses the signature. The
  // caller sees a rejected response, not the missing-configuration error of the blank key.
  config_.guest_signing_key = std::string(64, 'f');  // not the service's key
  expect_error(transport().login_guest(config_, metadata_).error(),
               {"AUTH_CODE_REJECTED", "The desktop authorization response was rejected.", false});
  EXPECT_EQ(service_->refusals().size(), 1u);
}

// Covers the checks on a login answer. The HTTP status outweighs a good body, as the 500 row
// shows; then come the JSON syntax, the members and their types, the code, the presence of data,
// and last the token values against the clock.
TEST_F(TransportTest, AuthorizationTypeAnswersAreJudgedInOrder) {
  // The redirect row points here. The server exists only to count requests, and the count of zero
  // at the end proves that the redirect was not followed.
  test_support::HttpsServer elsewhere({.tls = ca_->localhost(), .handler = nullptr});
  const Expected rejected{"AUTH_CODE_REJECTED", "The desktop authorization response was rejected.", false};
  const Expected invalid_json{"AUTH_CODE_REJECTED", "The desktop authorization response was invalid JSON.", false};
  const Expected invalid_fields{"AUTH_CODE_REJECTED", "The desktop authorization response had invalid fields.", false};
  const Expected no_data{"AUTH_CODE_REJECTED", "The desktop authorization response had no data.", false};
  const Expected guest_rejected{"GUEST_AUTH_REJECTED", "The desktop guest response was invalid.", false};
  // Only the integer 0 and the text "0" mean success; 0.0, "00", true and null do not. Repeated
  // members are tolerated here and the last one counts, so a blank guestToken followed by a real
  // one is accepted. Expiry must be later than now: kNow itself fails, and the blank-refresh row
  // uses kNow + 1 so that only the blank token can be the cause.
  struct Case {
    const char *label;
    Reply reply;
    // No value means that the answer must be accepted.
    std::optional<Expected> error;
  } cases[] = {
      {"string zero", Reply::json(R"({"code":"0","data":)" + guest_data() + "}"), std::nullopt},
      {"integer zero", Reply::json(R"({"code":0,"data":)" + guest_data() + "}"), std::nullopt},
      {"extra members", Reply::json(R"({"code":0,"x":[],"data":{"more":1,)" + guest_data().substr(1) + "}"),
       std::nullopt},
      {"repeated member, last counts",
       Reply::json(R"({"code":0,"data":{"guestToken":"   ",)" + guest_data().substr(1) + "}"), std::nullopt},
      {"float zero", Reply::json(R"({"code":0.0,"data":)" + guest_data() + "}"), rejected},
      {"double zero text", Reply::json(R"({"code":"00","data":)" + guest_data() + "}"), rejected},
      {"true", Reply::json(R"({"code":true,"data":)" + guest_data() + "}"), rejected},
      {"null", Reply::json(R"({"code":null,"data":)" + guest_data() + "}"), rejected},
      {"server error", Reply::json(R"({"code":0,"data":)" + guest_data() + "}", 500), rejected},
      {"redirect", Reply::redirect(elsewhere.url("/api/guests/login")), rejected},
      {"html", Reply::text(200, "<html>portal</html>", "text/html"), invalid_json},
      {"empty", Reply::text(200, ""), invalid_json},
      {"no code", Reply::json(R"({"data":)" + guest_data() + "}"), invalid_fields},
      {"array", Reply::json("[0]"), invalid_fields},
      {"bad record", Reply::json(R"({"code":0,"data":{"guestToken":"g"}})"), invalid_fields},
      {"no data", Reply::json(R"({"code":0})"), no_data},
      {"null data", Reply::json(R"({"code":0,"data":null})"), no_data},
      {"expires now", Reply::json(R"({"code":0,"data":)" + guest_data(kNow) + "}"), guest_rejected},
      {"blank refresh", Reply::json(R"({"code":0,"data":)" + guest_data(kNow + 1, "   ") + "}"), guest_rejected},
  };
  for (const auto &c : cases) {
    service_->script("/api/guests/login", c.reply);
    // A new capture for each row keeps the events of earlier rows out of the count below.
    TraceCapture capture;
    auto result = transport().login_guest(config_, metadata_);
    if (!c.error) {
      ASSERT_TRUE(result) << c.label << ": " << result.error().debug();
      EXPECT_EQ(result->guest_token, "g-access") << c.label;
      continue;
    }
    ASSERT_FALSE(result) << c.label;
    expect_error(result.error(), *c.error, c.label);
    auto parsed = capture.named("auth.http.parsed");
    ASSERT_EQ(parsed.size(), 1u) << c.label;
    // Blank or expired tokens sit in a record that parsed correctly and are refused by a later
    // check, so the parsed event still says "succeeded" although the caller gets an error.
    bool judged_ok = std::string_view(c.error->code) == "GUEST_AUTH_REJECTED";
    EXPECT_EQ(parsed[0].metadata["status"], judged_ok ? "succeeded" : "failed") << c.label;
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// Walks through request, approval, callback and exchange, once without and once with a guest
// token. The two rounds should differ only in the x-g-token header.
TEST_F(TransportTest, BrowserSignInInteroperatesWithPkce) {
  auto guest = service_->issue_guest_tokens();
  // The matching S256 challenge is written out as a literal in the expected body below, so
  // pkce_code_challenge is checked against a fixed answer and not against itself.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  for (bool with_guest : {false, true}) {
    std::optional<std::string> guest_token = with_guest ? std::optional(guest.access_token) : std::nullopt;
    auto attempt =
        transport().create_authorization(config_, "state-1", pkce_code_challenge(verifier), metadata_, guest_token);
    ASSERT_TRUE(attempt) << attempt.error().debug();
    EXPECT_TRUE(attempt->authorization_url.starts_with(service_->origin() + "/"));

    auto request = service_->requests().back();
    // The body is compared as exact text with its members in alphabetical order, the order in
    // which nlohmann::json writes an object.
    EXPECT_EQ(request.body,
              R"({"clientId":"palvex-pc","codeChallenge":"E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",)"
              R"("codeChallengeMethod":"S256","redirectUri":"quorvel://auth/callback","state":"state-1"})");
    auto expected = device_lines(metadata_);
    // The guest token has to come after the device headers and before Content-Type, since the
    // comparison depends on order.
    if (with_guest) expected.push_back("x-g-token: " + guest.access_token);
    expected.push_back("Content-Type: application/json");
    EXPECT_EQ(our_header_lines(request), expected);

    // Plays the part of the user who approves in the browser. The link it returns carries the code
    // to exchange and the state from the first request, which lets the caller tie the answer to
    // its own attempt.
    auto link = service_->approve(attempt->request_id, "account-7", "Ada");
    ASSERT_TRUE(link);
    auto callback = Url::parse(*link);
    ASSERT_TRUE(callback);
    EXPECT_EQ(query_value(*callback, "state"), "state-1");
    std::string code = query_value(*callback, "code").value_or("");

    // The wrong proof comes first on purpose: the exchange below then shows that a failed proof
    // does not use up the code.
    expect_error(transport().exchange(config_, code, verifier + "x", metadata_, guest_token).error(),
                 {"AUTH_PKCE_FAILED", "The desktop authorization proof was rejected.", false});

    auto tokens = transport().exchange(config_, code, verifier, metadata_, guest_token);
    ASSERT_TRUE(tokens) << tokens.error().debug();
    EXPECT_EQ(tokens->account_id, "account-7");
    EXPECT_EQ(tokens->display_name, "Ada");
    // The service's absolute expiry in milliseconds reaches the caller as remaining whole seconds,
    // here one hour.
    EXPECT_EQ(tokens->expires_in, 3600);
    EXPECT_TRUE(service_->user_session_active(tokens->access_token));
    auto exchange_request = service_->requests().back();
    EXPECT_EQ(exchange_request.body, json({{"authorizationCode", code},
                                           {"clientId", "palvex-pc"},
                                           {"codeVerifier", verifier},
                                           {"grantType", "authorization_code"},
                                           {"redirectUri", "quorvel://auth/callback"}})
                                         .dump());
    EXPECT_EQ(exchange_request.header("x-g-token").has_value(), with_guest);
  }
}

// The test above approves through a direct call; this one takes the HTTP route a browser would use
// and then proves that the code from the Location header can really be exchanged.
TEST_F(TransportTest, ApprovalEndpointAnswersWithTheCallbackLink) {
  auto attempt = transport().create_authorization(config_, "s", pkce_code_challenge("v"), metadata_, std::nullopt);
  ASSERT_TRUE(attempt);
  support::http::ClientOptions browser_options;
  // The plain client verifies certificates too, so it needs the test authority before it can talk
  // to the service.
  browser_options.ca_file = ca_->ca_file().string();
  support::http::Client browser(browser_options);
  auto answer = browser.send({"POST", service_->url("/test/approve?requestId=" + attempt->request_id), {}, {}});
  ASSERT_TRUE(answer) << answer.error().debug();
  EXPECT_EQ(answer->status, 302);
  auto link = Url::parse(answer->header("Location").value_or(""));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->scheme, "quorvel");
  EXPECT_TRUE(transport().exchange(config_, query_value(*link, "code").value_or(""), "v", metadata_, std::nullopt));
}

// The defaults describe the tightest answer that is still accepted, an attempt that expires one
// millisecond from now, so each failing row has to change one thing only.
std::string authorization_answer(const std::string &url, std::int64_t expires = kNow + 1,
                                 const std::string &id = "q1") {
  return json{{"code", 0}, {"data", {{"requestId", id}, {"authorizationUrl", url}, {"expiresAt", expires}}}}.dump();
}

// The page address is opened in a browser, so it must lie on the configured origin. A wrong
// scheme, host or syntax is reported as a configuration problem, while an expired attempt or a
// blank request id is a rejected response.
TEST_F(TransportTest, AuthorizationPageAndAttemptAreChecked) {
  const Expected unavailable{"AUTH_UNAVAILABLE", "Desktop sign-in configuration is unavailable.", false};
  const Expected invalid{"AUTH_CODE_REJECTED", "The desktop authorization response was invalid.", false};
  const std::string origin = service_->origin();
  // Dropping the first five characters of the origin removes "https", so "http" in front gives the
  // same host and port without TLS. The localhost row is refused although it names the same
  // machine, because origins are compared and not resolved.
  struct Case {
    std::string body;
    std::optional<Expected> error;
  } cases[] = {
      {authorization_answer(origin + "/authorize?x=1"), std::nullopt},
      {authorization_answer("http" + origin.substr(5) + "/authorize"), unavailable},
      {authorization_answer("https://evil.example/authorize"), unavailable},
      {authorization_answer("not a url"), unavailable},
      {authorization_answer("https://localhost/authorize"), unavailable},
      {authorization_answer(origin + "/authorize", kNow), invalid},
      {authorization_answer(origin + "/authorize", kNow + 1, "   "), invalid},
  };
  for (const auto &c : cases) {
    service_->script("/api/users/pc-auth/requests", Reply::json(c.body));
    auto result = transport().create_authorization(config_, "s", "c", metadata_, std::nullopt);
    if (!c.error) {
      EXPECT_TRUE(result) << c.body;
    } else {
      ASSERT_FALSE(result) << c.body;
      expect_error(result.error(), *c.error, c.body);
    }
  }
  test_support::HttpsServer elsewhere({.tls = ca_->localhost(), .handler = nullptr});
  // A 307 asks the client to repeat the POST with its body at the new address. Following it would
  // hand the challenge and device headers to another server, so it must end as a rejection.
  service_->script("/api/users/pc-auth/requests", Reply::redirect(elsewhere.url("/api/users/pc-auth/requests"), 307));
  expect_error(transport().create_authorization(config_, "s", "c", metadata_, std::nullopt).error(),
               {"AUTH_CODE_REJECTED", "The desktop authorization response was rejected.", false});
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// Builds a full success envelope. The nickname and migration status are json values and not
// strings so that a row can pass null; a null nickname is acceptable, a null migration status is
// not.
std::string pc_tokens(std::int64_t expire, const std::string &user_id = "u1", json nickname = nullptr,
                      json migration = "NOT_REQUIRED") {
  return json{{"code", 0},
              {"data",
               {{"userToken", "t"},
                {"refreshToken", "r"},
                {"userTokenExpire", expire},
                {"userId", user_id},
                {"nickname", nickname},
                {"guestMigrationStatus", migration}}}}
      .dump();
}

// The HTTP status picks the path. Outside 2xx only the code member matters: one that contains a
// PKCE failure name gives the proof error, anything else a rejected code. Within 2xx the envelope,
// the migration status and the token values are checked.
TEST_F(TransportTest, ExchangeAnswersAndTokenChecks) {
  const Expected pkce{"AUTH_PKCE_FAILED", "The desktop authorization proof was rejected.", false};
  const Expected code_rejected{"AUTH_CODE_REJECTED", "The desktop authorization code was rejected.", false};
  const Expected response_rejected{"AUTH_CODE_REJECTED", "The desktop authorization response was rejected.", false};
  const Expected token_invalid{"AUTH_CODE_REJECTED", "The desktop token response was invalid.", false};
  const Expected migration{"GUEST_MIGRATION_FAILED", "Guest data has not finished migrating.", true};
  // With a guest token the migration status must be exactly COMPLETED, without one NOT_REQUIRED.
  // The lifetime is rounded down to seconds and must lie between 1 and 31,622,400, which is 366
  // days: 999 ms gives 0 and fails, 31,622,400,999 ms still passes, one more millisecond fails.
  // The smallest 64-bit expiry must be refused without the subtraction overflowing. User id and
  // nickname may have 256 bytes, not 257.
  struct Case {
    const char *label;
    Reply reply;
    bool with_guest;
    std::optional<Expected> error;
    // Read only for rows that succeed; the default lets the failing rows leave it out.
    std::int64_t expires_in = 0;
  } cases[] = {
      {"proof refused", Reply::json(R"({"code":"PC_PKCE_VERIFY_FAILED"})", 400), false, pkce},
      {"proof refused, longer name", Reply::json(R"({"code":"E_AUTH_PKCE_FAILED_2"})", 401), false, pkce},
      {"other refusal", Reply::json(R"({"code":"PC_AUTH_CODE_INVALID"})", 400), false, code_rejected},
      {"repeated code", Reply::json(R"({"code":"PC_PKCE_VERIFY_FAILED","code":"X"})", 400), false, code_rejected},
      {"html 500", Reply::text(500, "<html>oops</html>", "text/html"), false, code_rejected},
      {"429 is not transient here", Reply::json(R"({"code":1})", 429), false, code_rejected},
      {"proof code with 200", Reply::json(R"({"code":"PC_PKCE_VERIFY_FAILED"})"), false, response_rejected},
      {"guest sent, not required", Reply::json(pc_tokens(kNow + 10'000)), true, migration},
      {"no guest, completed", Reply::json(pc_tokens(kNow + 10'000, "u1", nullptr, "COMPLETED")), false, migration},
      {"guest, lower-case", Reply::json(pc_tokens(kNow + 10'000, "u1", nullptr, "completed")), true, migration},
      {"no status", Reply::json(pc_tokens(kNow + 10'000, "u1", nullptr, nullptr)), false, migration},
      {"guest, completed", Reply::json(pc_tokens(kNow + 10'000, "u1", nullptr, "COMPLETED")), true, std::nullopt, 10},
      {"999 ms", Reply::json(pc_tokens(kNow + 999)), false, token_invalid},
      {"366 days", Reply::json(pc_tokens(kNow + 31'622'400'999)), false, std::nullopt, 31'622'400},
      {"a second more", Reply::json(pc_tokens(kNow + 31'622'401'000)), false, token_invalid},
      {"far past", Reply::json(pc_tokens(std::numeric_limits<std::int64_t>::min())), false, token_invalid},
      {"user id 256 bytes", Reply::json(pc_tokens(kNow + 5000, std::string(256, 'u'))), false, std::nullopt, 5},
      {"user id 257 bytes", Reply::json(pc_tokens(kNow + 5000, std::string(257, 'u'))), false, token_invalid},
      {"user id blank", Reply::json(pc_tokens(kNow + 5000, "   ")), false, token_invalid},
      {"nickname 256 bytes", Reply::json(pc_tokens(kNow + 5000, "u", std::string(256, 'n'))), false, std::nullopt, 5},
      {"nickname 257 bytes", Reply::json(pc_tokens(kNow + 5000, "u", std::string(257, 'n'))), false, token_invalid},
  };
  for (const auto &c : cases) {
    service_->script("/api/users/pc-auth/tokens", c.reply);
    TraceCapture capture;
    auto guest = c.with_guest ? std::optional<std::string>("g") : std::nullopt;
    auto result = transport().exchange(config_, "code", "verifier", metadata_, guest);
    if (!c.error) {
      ASSERT_TRUE(result) << c.label << ": " << result.error().debug();
      EXPECT_EQ(result->expires_in, c.expires_in) << c.label;
      continue;
    }
    ASSERT_FALSE(result) << c.label;
    expect_error(result.error(), *c.error, c.label);
    // A refusal by status leaves no parsed event on this path, unlike guest login, where a 500 is
    // still recorded as a failed parse.
    bool refused_status = c.reply.status < 200 || c.reply.status > 299;
    EXPECT_EQ(capture.named("auth.http.parsed").size(), refused_status ? 0u : 1u) << c.label;
  }
}

// Feeds the same answer to the account and the guest renewal, because each has its own list of
// codes that end the session. The distinction matters to callers: a retryable error keeps the
// session, a reauth error ends it.
TEST_F(TransportTest, RenewalAnswersSortIntoRetryableSessionOverAndRefused) {
  const Expected a_failed{"AUTH_REFRESH_FAILED", "The token refresh service is temporarily unavailable.", true};
  const Expected a_invalid{"AUTH_REFRESH_REJECTED", "The token refresh response was invalid.", false};
  const Expected a_refused{"AUTH_REFRESH_REJECTED", "The token refresh request was rejected.", false};
  const Expected a_reauth{"AUTH_REAUTH_REQUIRED", "The desktop session is no longer valid.", false};
  const Expected g_failed{"GUEST_REFRESH_FAILED", "The token refresh service is temporarily unavailable.", true};
  const Expected g_invalid{"GUEST_REFRESH_REJECTED", "The token refresh response was invalid.", false};
  const Expected g_refused{"GUEST_REFRESH_REJECTED", "The token refresh request was rejected.", false};
  const Expected g_reauth{"GUEST_REAUTH_REQUIRED", "The guest session is no longer valid.", false};
  // Cuts off both braces, leaving a bare member list that can be joined with the other one inside
  // a single data object.
  const std::string a = user_data().substr(1, user_data().size() - 2);
  const std::string g = guest_data().substr(1, guest_data().size() - 2);
  // Takes members without braces; joining a and g gives a record that both renewals accept.
  auto ok = [](const std::string &members) { return R"({"code":0,"data":{)" + members + "}}"; };
  // A code that ends the session outranks the status: 200035 on a 502 ends the account session,
  // while the guest side, which does not list it, sees a retryable 502. Codes match as substrings,
  // so E2000012 counts as 200001. Otherwise 429 and 5xx are retryable, and the rest is refused or
  // invalid. Repeated members make the answer invalid here, in contrast to guest login.
  struct Case {
    const char *label;
    Reply reply;
    // The verdict of refresh_user; no value means success. The guest verdict is listed separately
    // because it often differs for the same reply.
    std::optional<Expected> account;
    std::optional<Expected> guest;
  } cases[] = {
      {"account record", Reply::json(ok(a)), std::nullopt, g_invalid},
      {"guest record", Reply::json(ok(g)), a_invalid, std::nullopt},
      {"both records", Reply::json(ok(a + "," + g)), std::nullopt, std::nullopt},
      {"string zero", Reply::json(R"({"code":"0","data":{)" + a + "," + g + "}}"), std::nullopt, std::nullopt},
      {"success without data", Reply::json(R"({"code":0})"), a_invalid, g_invalid},
      {"success, null data", Reply::json(R"({"code":0,"data":null})"), a_invalid, g_invalid},
      {"repeated token", Reply::json(ok(a + "," + g + R"(,"userToken":"x","guestToken":"y")")), a_invalid, g_invalid},
      {"repeated code", Reply::json(R"({"code":0,"code":0,"data":{)" + a + "," + g + "}}"), a_invalid, g_invalid},
      {"float zero", Reply::json(R"({"code":0.0})"), a_refused, g_refused},
      {"failure code", Reply::json(R"({"code":1})"), a_refused, g_refused},
      {"200001 number", Reply::json(R"({"code":200001})", 401), a_reauth, g_refused},
      {"200001 text", Reply::json(R"({"code":"200001"})", 401), a_reauth, g_refused},
      {"longer code", Reply::json(R"({"code":"E2000012"})", 400), a_reauth, g_refused},
      {"200035 on 502", Reply::json(R"({"code":200035})", 502), a_reauth, g_failed},
      {"200036", Reply::json(R"({"code":200036})", 401), a_reauth, g_refused},
      {"200037", Reply::json(R"({"code":200037})", 401), a_reauth, g_refused},
      {"invalid refresh", Reply::json(R"({"code":"INVALID_REFRESH_TOKEN"})", 401), a_reauth, g_refused},
      {"session invalid", Reply::json(R"({"code":"TOKEN_SESSION_INVALID"})", 401), a_reauth, g_refused},
      {"device mismatch", Reply::json(R"({"code":"TOKEN_DEVICE_MISMATCH"})", 401), a_reauth, g_refused},
      {"reused on 200", Reply::json(R"({"code":"REFRESH_TOKEN_REUSED"})"), a_reauth, g_refused},
      {"200009", Reply::json(R"({"code":200009})", 400), a_refused, g_reauth},
      {"invalid guest refresh", Reply::json(R"({"code":"INVALID_GUEST_REFRESH_TOKEN"})", 400), a_refused, g_reauth},
      {"success code on 429", Reply::json(R"({"code":0})", 429), a_failed, g_failed},
      {"refusal on 500", Reply::json(R"({"code":1})", 500), a_failed, g_failed},
      {"refusal on 599", Reply::json(R"({"code":1})", 599), a_failed, g_failed},
      {"refusal on 428", Reply::json(R"({"code":1})", 428), a_refused, g_refused},
      {"bad record on 503", Reply::json(R"({"code":0,"data":{"userToken":1}})", 503), a_failed, g_failed},
      {"bad record on 400", Reply::json(R"({"code":0,"data":{"userToken":1}})", 400), a_invalid, g_invalid},
      // Answers that are not the service's envelope at all keep the session: they may pass.
      {"html on 503", Reply::text(503, "<html>maintenance</html>", "text/html"), a_failed, g_failed},
      {"portal on 200", Reply::text(200, "<html>sign in to the wifi</html>", "text/html"), a_failed, g_failed},
      {"portal redirect", Reply::redirect("https://portal.invalid/login"), a_failed, g_failed},
      {"proxy 407", Reply::text(407, "Proxy Authentication Required"), a_failed, g_failed},
      {"firewall 403", Reply::text(403, "<html>blocked</html>", "text/html"), a_failed, g_failed},
      {"json without code", Reply::json(R"({"error":"nope"})", 401), a_failed, g_failed},
      {"json array", Reply::json(R"([1])", 401), a_failed, g_failed},
  };
  for (const auto &c : cases) {
    service_->script("/api/users/tokens", c.reply);
    service_->script("/api/guests/tokens", c.reply);
    TraceCapture capture;
    // The account call has to stay first: the parsed events are told apart only by position, index
    // 0 for the account and 1 for the guest.
    auto account = transport().refresh_user(config_, metadata_, "refresh");
    auto guest = transport().refresh_guest(config_, metadata_, "refresh");
    if (c.account) {
      ASSERT_FALSE(account) << c.label;
      expect_error(account.error(), *c.account, std::string("account: ") + c.label);
    } else {
      EXPECT_TRUE(account) << c.label << ": " << account.error().debug();
    }
    if (c.guest) {
      ASSERT_FALSE(guest) << c.label;
      expect_error(guest.error(), *c.guest, std::string("guest: ") + c.label);
    } else {
      EXPECT_TRUE(guest) << c.label << ": " << guest.error().debug();
    }
    auto parsed = capture.named("auth.http.parsed");
    // Both calls record a parse for every row, even for a portal page or a redirect that holds no
    // JSON.
    ASSERT_EQ(parsed.size(), 2u) << c.label;
    EXPECT_EQ(parsed[0].metadata["status"], c.account ? "failed" : "succeeded") << c.label;
    if (c.account) {
      EXPECT_EQ(parsed[0].metadata["errorCode"], c.account->code) << c.label;
    }
  }
}

// Uses the service's real token state instead of scripted replies, so rotation and revocation are
// checked by their effect on later calls.
TEST_F(TransportTest, RenewalsAndLogoutAgainstTheService) {
  auto user = service_->issue_user_tokens("account-1");
  auto renewed = transport().refresh_user(config_, metadata_, user.refresh_token);
  ASSERT_TRUE(renewed) << renewed.error().debug();
  auto request = service_->requests().back();
  EXPECT_EQ(request.target, "/api/users/tokens");
  // The refresh token travels in a header and the POST has no body, which is also why the expected
  // lines below contain no Content-Type.
  EXPECT_TRUE(request.body.empty());
  auto expected = device_lines(metadata_);
  expected.push_back("x-refresh-token: " + user.refresh_token);
  EXPECT_EQ(our_header_lines(request), expected);
  // The service rotates refresh tokens: the old one now ends the session.
  expect_error(transport().refresh_user(config_, metadata_, user.refresh_token).error(),
               {"AUTH_REAUTH_REQUIRED", "The desktop session is no longer valid.", false});

  auto guest = service_->issue_guest_tokens();
  // Guest tokens rotate in the same way: the first use succeeds and the second use of the same
  // token ends the guest session.
  ASSERT_TRUE(transport().refresh_guest(config_, metadata_, guest.refresh_token));
  EXPECT_EQ(service_->requests().back().header("x-g-refresh-token"), guest.refresh_token);
  expect_error(transport().refresh_guest(config_, metadata_, guest.refresh_token).error(),
               {"GUEST_REAUTH_REQUIRED", "The guest session is no longer valid.", false});

  // Starts after the renewals so that it holds the events of logout alone.
  TraceCapture capture;
  ASSERT_TRUE(transport().logout(config_, metadata_, renewed->user_token));
  EXPECT_FALSE(service_->user_session_active(renewed->user_token));
  auto logout = service_->requests().back();
  EXPECT_EQ(logout.target, "/api/users/logout");
  expected = device_lines(metadata_);
  expected.push_back("x-token: " + renewed->user_token);
  EXPECT_EQ(our_header_lines(logout), expected);
  // Logout reports through auth.stage only. It shares the HTTP path but must not add completed or
  // parsed events.
  EXPECT_TRUE(capture.named("auth.http.completed").empty());
  EXPECT_TRUE(capture.named("auth.http.parsed").empty());
  EXPECT_EQ(capture.named("auth.stage").back().metadata["stage"], "http_logout");
}

// Logout needs nothing but a success code, so the odd data member in the second row is ignored.
// Every failure is retryable, since the server session may still be alive. A bad status or another
// code means not revoked; a body that cannot be read as an envelope, or that repeats the code, is
// an invalid response.
TEST_F(TransportTest, LogoutAnswers) {
  const Expected not_revoked{"AUTH_LOGOUT_FAILED", "The server session could not be revoked.", true};
  const Expected invalid{"AUTH_LOGOUT_FAILED", "The server logout response was invalid.", true};
  struct Case {
    Reply reply;
    std::optional<Expected> error;
  } cases[] = {
      {Reply::json(R"({"code":0})"), std::nullopt},
      {Reply::json(R"({"code":"0","data":[1]})"), std::nullopt},
      {Reply::json(R"({"code":1})"), not_revoked},
      {Reply::json(R"({"code":0})", 500), not_revoked},
      {Reply::redirect("https://elsewhere.invalid/"), not_revoked},
      {Reply::text(200, "<html></html>"), invalid},
      {Reply::json(R"({"data":1})"), invalid},
      {Reply::json(R"({"code":0,"code":0})"), invalid},
  };
  for (const auto &c : cases) {
    service_->script("/api/users/logout", c.reply);
    auto result = transport().logout(config_, metadata_, "access");
    if (c.error) {
      ASSERT_FALSE(result) << c.reply.body;
      expect_error(result.error(), *c.error, c.reply.body);
    } else {
      EXPECT_TRUE(result) << c.reply.body;
    }
  }
}

TEST_F(TransportTest, SilentServerTimesOutAsARetryableNetworkFailure) {
  Reply silent;
  // The service receives the request and then never answers, so only the client's own time limit
  // can end the call.
  silent.mode = Reply::Mode::silent;
  service_->script("/api/users/tokens", silent);
  service_->script("/api/users/logout", silent);
  // The 300 ms limit applies to logout as well, because settings() uses the same value for both
  // totals.
  HttpAuthTransport quick(settings(std::chrono::milliseconds(300)));
  TraceCapture capture;
  expect_error(quick.refresh_user(config_, metadata_, "r").error(), kNetworkFailed);
  auto completed = capture.named("auth.http.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].metadata["status"], "failed");
  EXPECT_EQ(completed[0].metadata["timeout"], true);
  // No status line ever arrived, so the status is null rather than a number that could be mistaken
  // for an answer. For the same reason nothing is parsed.
  EXPECT_TRUE(completed[0].metadata["httpStatus"].is_null());
  EXPECT_TRUE(capture.named("auth.http.parsed").empty());

  expect_error(quick.logout(config_, metadata_, "a").error(), kNetworkFailed);
  // Still the one event from the renewal: logout adds none when it fails either.
  EXPECT_EQ(capture.named("auth.http.completed").size(), 1u);
  EXPECT_EQ(service_->request_count(), 2u);
}

// Pins the limits that apply when nothing is configured, then runs one logout under them. An empty
// ca_file selects the system trust store.
TEST_F(TransportTest, ProductLimitsAreTheDefaultsAndLogoutGivesUpOnItsOwn) {
  TransportSettings defaults;
  EXPECT_EQ(defaults.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(defaults.total_timeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.logout_connect_timeout, std::chrono::seconds(3));
  EXPECT_EQ(defaults.logout_total_timeout, std::chrono::seconds(5));
  EXPECT_TRUE(defaults.ca_file.empty());

  Reply silent;
  silent.mode = Reply::Mode::silent;
  service_->script("/api/users/logout", silent);
  // Sets only the authority file, so the default limits stay in force. With a silent service this
  // call waits out the five-second logout total, which makes the test slow by design.
  HttpAuthTransport product(TransportSettings{.ca_file = ca_->ca_file().string()});
  expect_error(product.logout(config_, metadata_, "a").error(), kNetworkFailed);
  EXPECT_EQ(service_->request_count(), 1u);
}

TEST_F(TransportTest, CertificatesAreVerified) {
  // One certificate fails on its issuer and the other on its host name. Both checks are needed,
  // since each alone would let the other certificate through.
  for (const auto *identity : {&ca_->untrusted(), &ca_->other_host()}) {
    test_support::AccountServiceOptions options;
    options.guest_signing_key = kSigningKey;
    options.tls = *identity;
    AccountService impostor(*ca_, options);
    // The impostor has an origin of its own, so the fixture's configuration would send the calls
    // to the real service.
    auto config = AuthConfig::from_region(impostor.origin(), "GLOBAL", {impostor.origin()});
    config.guest_signing_key = kSigningKey;
    TraceCapture capture;
    expect_error(transport().login_guest(config, metadata_).error(), kNetworkFailed);
    expect_error(transport().refresh_user(config, metadata_, "r").error(), kNetworkFailed);
    expect_error(transport().logout(config, metadata_, "a").error(), kNetworkFailed);
    // The handshake fails before any HTTP is sent, so signatures, tokens and device headers never
    // leave the client.
    EXPECT_EQ(impostor.request_count(), 0u);
    // The first completed event belongs to the guest login. A refused certificate gives the same
    // error as a timeout, and only this flag tells the two apart in the trace.
    EXPECT_EQ(capture.named("auth.http.completed").at(0).metadata["timeout"], false);
  }
  // The system trust store does not know the test authority either.
  expect_error(HttpAuthTransport().refresh_user(config_, metadata_, "r").error(), kNetworkFailed);
  // Concerns the fixture's own service, which the default transport above tried to reach and whose
  // certificate it did not accept.
  EXPECT_EQ(service_->request_count(), 0u);
}

// Points the proxy variables at one proxy for a test and puts the old values back.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string &proxy) {
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      // The value is copied before the variable is removed, since the pointer from getenv need not
      // stay valid after the environment changes. Variables that were not set are not recorded and
      // so stay unset afterwards.
      if (const char *value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    ::setenv("https_proxy", proxy.c_str(), 1);
  }
  // https_proxy is removed first because saved_ holds it only if it was set before the test;
  // without this step the test's proxy would remain.
  ~ProxyEnvironment() {
    ::unsetenv("https_proxy");
    for (auto &[name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Both halves live in one test: the bypass can be set only once per process.
TEST_F(TransportTest, ProxyFromTheEnvironmentUnlessTheBypassIsInForce) {
  // A plain HTTP proxy that refuses every request. The environment guard is declared after it and
  // is therefore destroyed first, so the variables never name a proxy that is already gone.
  test_support::HttpsServer proxy({.tls = std::nullopt, .handler = [](const test_support::RecordedRequest &) {
                                     return Reply::text(502, "no upstream");
                                   }});
  ProxyEnvironment environment(proxy.origin());
  // Issued inside the process, not over HTTP, so it does not add to the service's request count.
  auto user = service_->issue_user_tokens();
  // Runs only while the bypass is not set. Setting it is the last step of this half, because no
  // later call in the process can be made to use the proxy again.
  if (!support::http::proxy_bypass().get()) {
    expect_error(transport().refresh_user(config_, metadata_, user.refresh_token).error(), kNetworkFailed);
    ASSERT_EQ(proxy.request_count(), 1u);
    // For an https target the client first asks the proxy for a tunnel. The 502 denies it, so the
    // renewal never reaches the service and the refresh token is still unused for the second half.
    EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
    EXPECT_EQ(service_->request_count(), 0u);
    ASSERT_TRUE(support::http::proxy_bypass().set(true));
  }
  if (!support::http::proxy_bypass().in_force()) GTEST_SKIP() << "the bypass was set off earlier in this process";
  // One if the first half ran, otherwise zero, so the check below compares against this value and
  // not a fixed number.
  std::size_t before = proxy.request_count();
  EXPECT_TRUE(transport().refresh_user(config_, metadata_, user.refresh_token));
  EXPECT_TRUE(transport().logout(config_, metadata_, service_->issue_user_tokens().access_token));
  EXPECT_EQ(proxy.request_count(), before);
  EXPECT_EQ(service_->request_count(), 2u);
}

// A line break in a value could start a new header and a NUL could cut the value short. Each
// operation must refuse such a value before it opens a request.
TEST_F(TransportTest, HeaderValuesWithLineBreaksOrNulAreNeverSent) {
  using Op = std::function<NativeError(const DeviceMetadata &, const std::string &)>;
  // The operations below capture this transport by reference, so it has to outlive both vectors.
  HttpAuthTransport t = transport();
  std::vector<Op> token_ops = {
      [&](auto &m, auto &token) { return t.create_authorization(config_, "s", "c", m, token).error(); },
      [&](auto &m, auto &token) { return t.exchange(config_, "c", "v", m, token).error(); },
      [&](auto &m, auto &token) { return t.refresh_user(config_, m, token).error(); },
      [&](auto &m, auto &token) { return t.refresh_guest(config_, m, token).error(); },
      [&](auto &m, auto &token) { return t.logout(config_, m, token).error(); },
  };
  // Guest login carries no token, so it joins only the device-header checks: three broken fields
  // times six operations.
  std::vector<Op> all_ops = token_ops;
  all_ops.push_back([&](auto &m, auto &) { return t.login_guest(config_, m).error(); });
  // Each entry spoils one field. The NUL case gives its length explicitly, since a string built
  // from the literal alone would end at "UTC".
  std::vector<std::function<void(DeviceMetadata &)>> breakers = {
      [](DeviceMetadata &m) { m.device_id = "dev\r\nX-Evil: 1"; },
      [](DeviceMetadata &m) { m.lang = "en\nUS"; },
      [](DeviceMetadata &m) { m.time_zone = std::string("UTC\0x", 5); },
  };
  TraceCapture capture;
  for (std::size_t b = 0; b < breakers.size(); ++b) {
    // A fresh copy for each breaker, so that exactly one header is bad at a time and a missing
    // check on it cannot be hidden by another.
    DeviceMetadata metadata = metadata_;
    breakers[b](metadata);
    for (std::size_t i = 0; i < all_ops.size(); ++i) {
      expect_error(all_ops[i](metadata, "token"), kNetworkFailed,
                   "header " + std::to_string(b) + " op " + std::to_string(i));
    }
  }
  for (std::size_t i = 0; i < token_ops.size(); ++i) {
    for (const std::string &token : std::vector<std::string>{"tok\nen", "tok\ren", std::string("tok\0en", 6)}) {
      expect_error(token_ops[i](metadata_, token), kNetworkFailed, "token op " + std::to_string(i));
    }
  }
  EXPECT_EQ(service_->request_count(), 0u);
  // The trace agrees with the request count: no HTTP exchange took place, so none is reported as
  // completed, not even as failed.
  EXPECT_TRUE(capture.named("auth.http.completed").empty());
}

// Four threads share one transport, configuration and metadata. Each logs in and renews, so eight
// flows overlap, and a mix-up of flow ids or stages would show in the grouping below.
TEST_F(TransportTest, ConcurrentCallsKeepTheirOwnFlows) {
  TraceCapture capture;
  HttpAuthTransport shared = transport();
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto guest = shared.login_guest(config_, metadata_);
      if (guest && shared.refresh_guest(config_, metadata_, guest->guest_refresh_token)) ++succeeded;
    });
  }
  // All threads must be finished before the records are read, or flows would still be growing
  // while they are counted.
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(succeeded, kThreads);
  // Every operation is its own flow: started, completed, parsed and closed under one id and stage.
  std::map<std::string, std::vector<std::string>> flows;
  for (auto &record : capture.records()) {
    // Grouping by flow id keeps the recorded order within each flow, so position can stand for the
    // step: 0 start, 1 completed, 2 parsed, 3 end.
    flows[record.metadata["authFlowId"]].push_back(record.event + "@" + record.metadata["stage"].get<std::string>());
  }
  ASSERT_EQ(flows.size(), 2u * kThreads);
  for (auto &[flow, events] : flows) {
    ASSERT_EQ(events.size(), 4u) << flow;
    // Keeps the "@" in the suffix, so the whole stage name has to match and not just its ending.
    std::string stage = events[0].substr(events[0].find('@'));
    for (auto &event : events) EXPECT_TRUE(event.ends_with(stage)) << flow;
    EXPECT_TRUE(events[1].starts_with("auth.http.completed"));
    EXPECT_TRUE(events[2].starts_with("auth.http.parsed"));
  }
}

TEST_F(TransportTest, UnusableConfigurationSendsNothing) {
  // Same host and port with "http" in place of "https". Every operation must refuse to send
  // credentials without TLS, before it opens a connection.
  config_.base_url = "http" + service_->origin().substr(5);
  auto unavailable = [](const NativeError &error) { EXPECT_STREQ(error.code, "AUTH_UNAVAILABLE"); };
  unavailable(transport().login_guest(config_, metadata_).error());
  unavailable(transport().create_authorization(config_, "s", "c", metadata_, std::nullopt).error());
  unavailable(transport().exchange(config_, "c", "v", metadata_, std::nullopt).error());
  unavailable(transport().refresh_user(config_, metadata_, "r").error());
  unavailable(transport().refresh_guest(config_, metadata_, "r").error());
  unavailable(transport().logout(config_, metadata_, "a").error());
  EXPECT_EQ(service_->request_count(), 0u);
}

// Takes every operation through one full session and then searches the trace and standard error
// for each secret that was used or received on the way.
TEST_F(TransportTest, NoSecretReachesTheTraceOrStandardError) {
  TraceCapture capture;
  ::testing::internal::CaptureStderr();
  auto guest = transport().login_guest(config_, metadata_);
  const std::string verifier = "a-verifier-that-is-long-enough-for-pkce-0123456789";
  // Until standard error has been collected, no step may leave the test early. A failed step
  // therefore passes its error on to the next result instead of asserting, and the single
  // assertion below covers them all.
  auto attempt = guest ? transport().create_authorization(config_, "state-secret", pkce_code_challenge(verifier),
                                                          metadata_, guest->guest_token)
                       : Result<CreateAuthorizationResponse>(std::unexpected(guest.error()));
  std::string code;
  if (attempt) code = query_value(*Url::parse(*service_->approve(attempt->request_id)), "code").value_or("");
  auto tokens = transport().exchange(config_, code, verifier, metadata_, guest ? guest->guest_token : "");
  auto renewed = tokens ? transport().refresh_user(config_, metadata_, tokens->refresh_token)
                        : Result<RefreshTokenData>(std::unexpected(tokens.error()));
  bool guest_renewed = guest && transport().refresh_guest(config_, metadata_, guest->guest_refresh_token).has_value();
  bool logged_out = renewed && transport().logout(config_, metadata_, renewed->user_token).has_value();
  // Ends the capture and must run before the assertion, so that a failing test does not leave
  // standard error redirected.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(guest && attempt && tokens && renewed && guest_renewed && logged_out);

  // The login was the first request. Its signature is the last field, so everything after "sign="
  // is the signature.
  std::string body = service_->requests()[0].body;
  std::string signature = body.substr(body.find("sign=") + 5);
  std::string trace = capture.all_text();
  // Proves that the capture reached the last operation; an empty trace would pass the search below
  // without showing anything.
  EXPECT_NE(trace.find("http_logout"), std::string::npos);
  // Includes values that were only derived, such as the challenge and the request signature, and
  // both generations of the account tokens, before and after renewal.
  for (const std::string &secret :
       {guest->guest_token, guest->guest_refresh_token, std::string("state-secret"), verifier,
        pkce_code_challenge(verifier), code, tokens->access_token, tokens->refresh_token, renewed->user_token,
        renewed->refresh_token, signature, kSigningKey}) {
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace auth
