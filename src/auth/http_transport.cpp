/*
 * Talks to the account service: guest login, authorization request, code exchange, token renewals
 * and logout. Each operation runs inside trace_auth, makes its own client, lets prepare assemble
 * the request and turns the answer into a record or a NativeError. Sign-in answers go through
 * judge_authorization_answer and renewals through judge_renewal_answer, because a renewal must
 * tell a passing fault from a dead session. Logout has its own timeouts and its own reading of the
 * answer. The methods read the settings but store no tokens; keeping what they return is up to the
 * caller.
 */
#include "auth/http_transport.h"

#include <chrono>
#include <functional>
#include <limits>

#include "auth/crypto.h"
#include "auth/errors.h"
#include "auth/trace.h"
#include "storage/storage_manager.h"
#include "support/http_client.h"
#include "support/utf8.h"
#include "support/uuid.h"

namespace auth {

// A renewal answer that names one of these ends the session with the reauth code, even under a 5xx
// status. Adding an entry therefore makes that answer final for the user.
const std::vector<std::string_view> kAccountSessionEndingCodes = {"200001",
                                                                  "200035",
                                                                  "200036",
                                                                  "200037",
                                                                  "INVALID_REFRESH_TOKEN",
                                                                  "TOKEN_SESSION_INVALID",
                                                                  "TOKEN_DEVICE_MISMATCH",
                                                                  "REFRESH_TOKEN_REUSED"};
// The guest counterpart, matched only against guest renewals.
const std::vector<std::string_view> kGuestSessionEndingCodes = {"200009", "INVALID_GUEST_REFRESH_TOKEN"};

namespace {

namespace http = support::http;
using json = nlohmann::json;

constexpr std::int64_t kMaxExpiresInSeconds = 31'622'400;  // 366 days
// Both limits count bytes, not characters: a name of 100 three-byte characters is 300 bytes long
// and too big.
constexpr std::size_t kMaxAccountIdBytes = 256;
constexpr std::size_t kMaxDisplayNameBytes = 256;

bool is_success_status(long status) { return status >= 200 && status <= 299; }
// Statuses that may pass by themselves. Only the renewal judge uses this, to decide whether
// credentials are kept.
bool is_transient_status(long status) { return status == 429 || (status >= 500 && status <= 599); }
bool is_blank(std::string_view text) { return support::trim_ascii(text).empty(); }

// Measured on the steady clock, so setting the system time during a request cannot distort the
// figure.
std::int64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

http::Client make_client(const TransportSettings &settings, bool logout) {
  http::ClientOptions options;
  options.connect_timeout = logout ? settings.logout_connect_timeout : settings.connect_timeout;
  options.total_timeout = logout ? settings.logout_total_timeout : settings.total_timeout;
  // Redirects are not followed, so the token and device headers go only to the configured
  // endpoint.
  options.max_redirects = 0;
  options.proxy = http::ProxyPolicy::follow_bypass;
  options.ca_file = settings.ca_file;
  return http::Client(std::move(options));
}

// Holds views only. The text behind them must live until prepare has copied it into the request.
struct TokenHeader {
  std::string_view name;
  std::string_view value;
};

// Chooses just the Content-Type header; the caller must already have encoded the body to match.
enum class BodyKind { none, form, json };

// The request of one operation: URL from the configuration, POST, the device headers in their
// order, then the token header, then the body.
Result<http::Request> prepare(const AuthConfig &config, std::string_view path, const DeviceMetadata &metadata,
                              std::optional<TokenHeader> token, BodyKind kind, std::string body) {
  auto url = config.endpoint(path);
  if (!url) return fail(url.error());
  http::Request request{.method = "POST", .url = std::move(*url), .headers = {}, .body = std::move(body)};
  HeaderList headers;
  metadata.apply(headers);
  if (token) headers.emplace_back(std::string(token->name), std::string(token->value));
  if (kind == BodyKind::form) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  if (kind == BodyKind::json) headers.emplace_back("Content-Type", "application/json");
  for (auto &[name, value] : headers) request.headers.push_back({std::move(name), std::move(value)});
  return request;
}

// By default dump throws on text that is not valid UTF-8; the replace handler writes a
// substitution character instead, so building a body does not fail that way.
std::string compact_json(const json &value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Sends a request once and records "auth.http.completed". Any HTTP status is an answer; only a
// request that cannot be built or gets no answer is an error.
Result<http::Response> send_login_request(const http::Client &client, const http::Request &request) {
  // Checked before the clock starts, so a request that cannot be sent leaves no completed event.
  // The test after send treats a refusal by the client itself in the same way.
  if (!http::validate_request(request)) return fail(errors::network_failed());
  auto start = std::chrono::steady_clock::now();
  auto response = client.send(request);
  if (!response && response.error().code == std::string_view(http::codes::kRequestInvalid)) {
    return fail(errors::network_failed());
  }
  // The event says "succeeded" for 2xx only, yet a 404 is still returned to the caller as an
  // answer. Time runs to the headers when there was an answer, otherwise to the moment of failure.
  json metadata = {
      {"status", response && is_success_status(response->status) ? "succeeded" : "failed"},
      {"elapsedMs",
       response ? static_cast<std::int64_t>(response->elapsed_to_headers.count()) : elapsed_ms_since(start)},
      {"httpStatus", response ? json(response->status) : json(nullptr)},
      {"timeout", !response && http::is_timeout(response.error())},
  };
  auth_event(events::kHttpCompleted, std::move(metadata));
  // All transport failures become one error here; whether it was a timeout can be seen only in the
  // event above.
  if (!response) return fail(errors::network_failed());
  return response;
}

// Records the error code alone, neither the message nor anything from the body.
void record_parsed(const Result<void> &outcome) {
  if (outcome) {
    auth_event(events::kHttpParsed, {{"status", "succeeded"}});
  } else {
    auth_event(events::kHttpParsed, {{"status", "failed"}, {"errorCode", outcome.error().code}});
  }
}

template <class Record>
using EnvelopeReader = std::function<std::optional<ApiEnvelope<Record>>(const JsonBody &, Repeats)>;

// Judges guest-login, authorization-request and successful code-exchange answers.
template <class Record>
Result<Record> judge_authorization_answer(const http::Response &response, const EnvelopeReader<Record> &read) {
  // The checks sit in a lambda so that each of its exits passes through the single record_parsed
  // call below.
  auto judge = [&]() -> Result<Record> {
    if (!is_success_status(response.status)) return fail(errors::code_rejected(errors::kResponseRejected));
    auto body = read_json_body(response.body);
    if (!body) return fail(errors::code_rejected(errors::kResponseInvalidJson));
    // The code is looked at before the fields are read. A refusal without the usual fields is thus
    // reported as rejected, not as malformed.
    if (body->value.is_object()) {
      auto code = body->value.find("code");
      if (code != body->value.end() && !response_code_is_success(*code)) {
        return fail(errors::code_rejected(errors::kResponseRejected));
      }
    }
    auto envelope = read(*body, Repeats::last_counts);
    if (!envelope) return fail(errors::code_rejected(errors::kResponseInvalidFields));
    if (!envelope->data) return fail(errors::code_rejected(errors::kResponseNoData));
    return std::move(*envelope->data);
  };
  auto result = judge();
  // Drops the record, so token data never reaches the event.
  record_parsed(result ? Result<void>{} : Result<void>(std::unexpected(result.error())));
  return result;
}

// Everything in which account and guest renewals differ. The judging logic is shared, so a new
// kind of renewal needs only another constant of this type.
struct RenewalKind {
  std::string_view stage;
  std::string_view path;
  std::string_view token_header;
  const char *rejected_code;
  const char *failed_code;
  const char *reauth_code;
  const char *reauth_message;
  const std::vector<std::string_view> *session_ending_codes;
};

const RenewalKind kAccountRenewal{stages::kHttpRefreshUser,
                                  kUserTokensPath,
                                  "x-refresh-token",
                                  errors::kAuthRefreshRejected,
                                  errors::kAuthRefreshFailed,
                                  errors::kAuthReauthRequired,
                                  errors::kSessionNoLongerValid,
                                  &kAccountSessionEndingCodes};
const RenewalKind kGuestRenewal{stages::kHttpRefreshGuest,
                                kGuestTokensPath,
                                "x-g-refresh-token",
                                errors::kGuestRefreshRejected,
                                errors::kGuestRefreshFailed,
                                errors::kGuestReauthRequired,
                                errors::kGuestSessionNoLongerValid,
                                &kGuestSessionEndingCodes};

// Sorts a renewal answer into success, "temporarily unavailable" (retryable: credentials stay),
// "session over" and "refused" (both final).
template <class Record>
Result<Record> judge_renewal_answer(const RenewalKind &kind, const http::Response &response,
                                    const EnvelopeReader<Record> &read) {
  // Says nothing against the credentials: the caller may keep them and try again.
  auto unavailable = [&] { return NativeError::retryable_error(kind.failed_code, errors::kRefreshUnavailable); };
  auto judge = [&]() -> Result<Record> {
    bool transient = is_transient_status(response.status);
    auto body = read_json_body(response.body);
    // An answer that is not the service's envelope at all (a captive portal's page, a proxy's
    // or firewall's refusal) says nothing about the session: it may pass by itself, so the
    // credentials must stay, whatever the status.
    if (!body || !body->value.is_object() || !body->value.contains("code")) return fail(unavailable());
    auto envelope = read(*body, Repeats::invalid);
    // The body has a code but its fields do not fit. Under 503 that is taken as a passing fault;
    // under 200 the same body is a final rejection.
    if (!envelope) {
      if (transient) return fail(unavailable());
      return fail(kind.rejected_code, errors::kRefreshResponseInvalid);
    }
    // Both the status and the code must report success. A 200 carrying a failure code goes on to
    // the checks below.
    if (is_success_status(response.status) && response_code_is_success(envelope->code)) {
      if (!envelope->data) return fail(kind.rejected_code, errors::kRefreshResponseInvalid);
      return std::move(*envelope->data);
    }
    // Must come before the transient test: a 500 that names TOKEN_SESSION_INVALID would otherwise
    // be retried with credentials the service has already given up.
    if (code_names(envelope->code, *kind.session_ending_codes)) return fail(kind.reauth_code, kind.reauth_message);
    if (transient) return fail(unavailable());
    // What is left is final, for example a 400, or a 200 whose failure code is not in the list.
    return fail(kind.rejected_code, errors::kRefreshRequestRejected);
  };
  auto result = judge();
  record_parsed(result ? Result<void>{} : Result<void>(std::unexpected(result.error())));
  return result;
}

template <class Record>
Result<Record> renew(const TransportSettings &settings, const RenewalKind &kind, const AuthConfig &config,
                     const DeviceMetadata &metadata, std::string_view token, const EnvelopeReader<Record> &read) {
  return trace_auth(std::nullopt, kind.stage, [&]() -> Result<Record> {
    auto client = make_client(settings, false);
    // The renewal token travels in a header and the body stays empty, hence no Content-Type.
    auto request = prepare(config, kind.path, metadata, TokenHeader{kind.token_header, token}, BodyKind::none, {});
    if (!request) return fail(request.error());
    auto response = send_login_request(client, *request);
    if (!response) return fail(response.error());
    return judge_renewal_answer(kind, *response, read);
  });
}

// Two random UUIDs without their dashes give 64 hexadecimal characters, which can go into a form
// body without escaping.
std::string nonce() {
  std::string text;
  for (int i = 0; i < 2; ++i) {
    for (char c : support::Uuid::random_v4().to_string()) {
      if (c != '-') text.push_back(c);
    }
  }
  return text;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // Reached only on overflow. Subtracting a negative number can only overflow upwards and a
  // positive one only downwards, so the sign of b picks the limit: 0 minus the smallest value
  // gives the largest.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The returned view points into the argument, so the caller's string must outlive the use of the
// header. No guest token means no header.
std::optional<TokenHeader> guest_token_header(const std::optional<std::string> &guest_access_token) {
  if (!guest_access_token) return std::nullopt;
  return TokenHeader{"x-g-token", *guest_access_token};
}

}  // namespace

// The parts are joined without separators, in this fixed order. With user agent "PC/1.2.0", device
// "d1", time 1000 and nonce "ab" the text is "PC/1.2.0d11000ab". The values must equal those sent
// in the headers and the form, or the signature does not match the request.
std::string guest_signed_text(const DeviceMetadata &metadata, std::int64_t timestamp_ms, std::string_view nonce_text) {
  std::string text = metadata.user_agent;
  text += metadata.device_id;
  text += std::to_string(timestamp_ms);
  text += nonce_text;
  return text;
}

std::string guest_signature(std::string_view key, std::string_view signed_text) {
  return lower_hex(hmac_sha256(key, signed_text));
}

// Last gate before tokens are handed out. A lifetime of 1 to 31,622,400 seconds passes, 0 or
// 31,622,401 does not. A missing display name is accepted, an overlong one is refused.
VoidResult validate_token_response(const TokenResponse &response) {
  bool valid = !response.access_token.empty() && !response.refresh_token.empty() && response.expires_in >= 1 &&
               response.expires_in <= kMaxExpiresInSeconds && !is_blank(response.account_id) &&
               response.account_id.size() <= kMaxAccountIdBytes &&
               (!response.display_name || response.display_name->size() <= kMaxDisplayNameBytes);
  if (!valid) return fail(errors::code_rejected(errors::kTokenResponseInvalid));
  return {};
}

Result<GuestTokenData> HttpAuthTransport::login_guest(const AuthConfig &config, const DeviceMetadata &metadata) const {
  return trace_auth(std::nullopt, stages::kHttpLoginGuest, [&]() -> Result<GuestTokenData> {
    // Tested first, so an installation without a signing key makes no request at all.
    if (!config.has_guest_signing_key()) {
      return fail(errors::kGuestAuthUnavailable, errors::kGuestUnavailableMessage);
    }
    auto now = storage::now_ms();
    if (!now) return fail(now.error());
    std::string nonce_text = nonce();
    // Signs the same time and nonce that the form below carries; reading the clock a second time
    // for the form would break the signature.
    std::string signature = guest_signature(config.guest_signing_key, guest_signed_text(metadata, *now, nonce_text));
    // Needs no percent-encoding: the values consist of digits and hexadecimal characters only.
    std::string form = "timestamp=" + std::to_string(*now) + "&nonceStr=" + nonce_text + "&sign=" + signature;
    auto client = make_client(settings_, false);
    auto request = prepare(config, kGuestLoginPath, metadata, std::nullopt, BodyKind::form, std::move(form));
    if (!request) return fail(request.error());
    auto response = send_login_request(client, *request);
    if (!response) return fail(response.error());
    auto record = judge_authorization_answer<GuestTokenData>(*response, read_guest_envelope);
    if (!record) return record;
    // The clock is read again because the request took time. The expiry is an absolute time in
    // milliseconds, and a token that expires exactly now already counts as expired.
    auto checked_at = storage::now_ms();
    if (!checked_at) return fail(checked_at.error());
    if (is_blank(record->guest_token) || is_blank(record->guest_refresh_token) ||
        *checked_at >= record->guest_token_expire) {
      return fail(errors::kGuestAuthRejected, errors::kGuestRejectedMessage);
    }
    return record;
  });
}

Result<CreateAuthorizationResponse> HttpAuthTransport::create_authorization(
    const AuthConfig &config, std::string_view state, std::string_view code_challenge, const DeviceMetadata &metadata,
    const std::optional<std::string> &guest_access_token) const {
  return trace_auth(std::nullopt, stages::kHttpCreateAuthorization, [&]() -> Result<CreateAuthorizationResponse> {
    // Carries only the challenge. The verifier itself is sent later, by exchange, which lets the
    // service link the two requests.
    json body = {{"clientId", config.client_id},
                 {"codeChallenge", code_challenge},
                 {"codeChallengeMethod", "S256"},
                 {"redirectUri", config.redirect_uri},
                 {"state", state}};
    auto client = make_client(settings_, false);
    auto request = prepare(config, kAuthorizationRequestsPath, metadata, guest_token_header(guest_access_token),
                           BodyKind::json, compact_json(body));
    if (!request) return fail(request.error());
    auto response = send_login_request(client, *request);
    if (!response) return fail(response.error());
    auto record = judge_authorization_answer<CreateAuthorizationResponse>(*response, read_authorization_envelope);
    if (!record) return record;
    // The page is meant for the system browser, so an address from the answer is accepted only
    // over https and on an origin the configuration allows.
    auto page = Url::parse(record->authorization_url);
    if (!page || page->scheme != "https" || !config.is_authorization_origin(*page)) {
      return fail(errors::auth_unavailable());
    }
    if (is_blank(record->request_id)) return fail(errors::code_rejected(errors::kResponseInvalid));
    auto now = storage::now_ms();
    if (!now) return fail(now.error());
    // An authorization that has already run out is refused here, before the user is sent to a page
    // that could not succeed.
    if (*now >= record->expires_at) return fail(errors::code_rejected(errors::kResponseInvalid));
    return record;
  });
}

Result<TokenResponse> HttpAuthTransport::exchange(const AuthConfig &config, std::string_view authorization_code,
                                                  std::string_view code_verifier, const DeviceMetadata &metadata,
                                                  const std::optional<std::string> &guest_access_token) const {
  return trace_auth(std::nullopt, stages::kHttpExchange, [&]() -> Result<TokenResponse> {
    json body = {{"authorizationCode", authorization_code},
                 {"clientId", config.client_id},
                 {"codeVerifier", code_verifier},
                 {"grantType", "authorization_code"},
                 {"redirectUri", config.redirect_uri}};
    auto client = make_client(settings_, false);
    auto request = prepare(config, kAuthorizationTokensPath, metadata, guest_token_header(guest_access_token),
                           BodyKind::json, compact_json(body));
    if (!request) return fail(request.error());
    auto response = send_login_request(client, *request);
    if (!response) return fail(response.error());
    // Handled ahead of the shared judge, which would turn any bad status into one general
    // rejection. Here a failed proof keeps its own error code; an unreadable body falls back to
    // the rejected code.
    if (!is_success_status(response->status)) {
      auto parsed = read_json_body(response->body);
      auto code = parsed ? read_error_code(*parsed) : std::nullopt;
      if (code && code_names(*code, {"PC_PKCE_VERIFY_FAILED", "AUTH_PKCE_FAILED"})) {
        return fail(errors::kAuthPkceFailed, errors::kPkceRejected);
      }
      return fail(errors::code_rejected(errors::kCodeRejected));
    }
    auto record = judge_authorization_answer<PcTokenData>(*response, read_pc_token_envelope);
    if (!record) return fail(record.error());
    // The expected status follows from whether a guest token was sent with this request. With one,
    // the guest's data must have been moved; without one, there was nothing to move. Anything else
    // is retryable and hands out no tokens.
    std::string_view expected = guest_access_token ? "COMPLETED" : "NOT_REQUIRED";
    if (record->guest_migration_status != expected) {
      return fail_retryable(errors::kGuestMigrationFailed, errors::kGuestMigrationMessage);
    }
    auto now = storage::now_ms();
    if (!now) return fail(now.error());
    // Turns the absolute expiry into a remaining lifetime in whole seconds, rounded towards zero:
    // 90,500 ms left gives 90. With 500 ms left it gives 0, which the validation below refuses. An
    // extreme expiry saturates in the subtraction and is refused there as well.
    TokenResponse tokens{.access_token = std::move(record->user_token),
                         .refresh_token = std::move(record->refresh_token),
                         .account_id = std::move(record->user_id),
                         .display_name = std::move(record->nickname),
                         .expires_in = saturating_sub(record->user_token_expire, *now) / 1000};
    if (auto valid = validate_token_response(tokens); !valid) return fail(valid.error());
    return tokens;
  });
}

Result<RefreshTokenData> HttpAuthTransport::refresh_user(const AuthConfig &config, const DeviceMetadata &metadata,
                                                         std::string_view refresh_token) const {
  // The record type is spelled out because it cannot be deduced from a plain function passed as
  // the reader.
  return renew<RefreshTokenData>(settings_, kAccountRenewal, config, metadata, refresh_token, read_refresh_envelope);
}

Result<GuestTokenData> HttpAuthTransport::refresh_guest(const AuthConfig &config, const DeviceMetadata &metadata,
                                                        std::string_view guest_refresh_token) const {
  return renew<GuestTokenData>(settings_, kGuestRenewal, config, metadata, guest_refresh_token, read_guest_envelope);
}

VoidResult HttpAuthTransport::logout(const AuthConfig &config, const DeviceMetadata &metadata,
                                     std::string_view access_token) const {
  return trace_auth(std::nullopt, stages::kHttpLogout, [&]() -> VoidResult {
    // Selects the logout timeouts, which are configured apart from those of the other requests.
    auto client = make_client(settings_, true);
    auto request = prepare(config, kLogoutPath, metadata, TokenHeader{"x-token", access_token}, BodyKind::none, {});
    if (!request) return fail(request.error());
    if (!http::validate_request(*request)) return fail(errors::network_failed());
    // Sent directly rather than through send_login_request, so a logout records no completed event
    // from there.
    auto response = client.send(*request);
    if (!response) return fail(errors::network_failed());
    if (!is_success_status(response->status)) {
      return fail_retryable(errors::kAuthLogoutFailed, errors::kLogoutNotRevoked);
    }
    // A 2xx status alone is not enough: the body must be a readable envelope with a success code
    // before the session counts as revoked. Failures from the status check on are retryable, so
    // the caller can try the logout again.
    auto body = read_json_body(response->body);
    auto envelope = body ? read_any_envelope(*body) : std::nullopt;
    if (!envelope) return fail_retryable(errors::kAuthLogoutFailed, errors::kLogoutResponseInvalid);
    if (!response_code_is_success(envelope->code)) {
      return fail_retryable(errors::kAuthLogoutFailed, errors::kLogoutNotRevoked);
    }
    return {};
  });
}

}  // namespace auth
