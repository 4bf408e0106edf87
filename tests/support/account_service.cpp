/*
 * Plays the account service in memory for tests. The HTTPS server hands a request to
 * State::answer, which runs a script if the path has one and otherwise dispatches to a built-in
 * endpoint under the state's mutex. Sign-in passes through three steps that share State's maps: a
 * request stores its challenge, approval attaches a user and issues a code, and the exchange
 * checks the verifier against the challenge before issuing tokens. The public methods take the
 * same mutex, so a test can approve or issue tokens while the server is answering.
 */
#include "support/account_service.h"

#include <cctype>
#include <map>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <nlohmann/json.hpp>

#include "support/clock.h"
#include "support/uuid.h"

namespace test_support {
namespace {

using json = nlohmann::json;

// Falls back to 0 when the clock's time has no millisecond value.
std::int64_t now_ms() { return support::unix_ms(support::system_now()).value_or(0); }

std::string hex(const unsigned char *bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

// SHA-256 gives 32 bytes, hence 64 lowercase digits. The signature is compared as text, so a
// client sending uppercase hex is refused.
std::string hmac_hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(message.data()),
       message.size(), digest, &length);
  return hex(digest, length);
}

// The 32-byte digest encodes to 44 base64 characters, which fit the buffer together with the
// terminating zero. Swapping two characters for their URL forms and dropping the single padding
// sign leaves 43.
std::string s256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[64];
  int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  std::string text(reinterpret_cast<char *>(encoded), static_cast<std::size_t>(written));
  for (char &c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An incomplete or invalid escape is copied as it stands: "%41" becomes "A", while "%4" at the end
// stays "%4".
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      // Skips the two digits; the loop itself steps over the percent sign.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  // Unsigned, because a negative char would be invalid for isalnum and would spoil the shift used
  // as an index.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 0x0f];
    }
  }
  return out;
}

// Splits before decoding, so an escaped & or = inside a value survives. Parts without = are
// dropped and the first of several equal names wins: "a=1&b&a=2" yields only a = 1.
std::map<std::string, std::string> parse_form(std::string_view text) {
  std::map<std::string, std::string> fields;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto pair = text.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) fields.emplace(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return fields;
}

std::string random_token(std::string_view prefix) { return std::string(prefix) + support::new_uuid_text(); }

Reply envelope(json data) { return Reply::json(json{{"code", 0}, {"data", std::move(data)}}.dump()); }

// A missing member and one of another type both give an empty string, so callers need a single
// comparison to reject either.
std::string text_member(const json &object, const char *name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Everything the service remembers. Apart from answer, which locks for itself, the methods here
// expect the caller to hold the mutex; it is not recursive, so locking again inside them would
// deadlock.
struct AccountService::State {
  struct Authorization {
    std::string state;
    std::string challenge;
    std::string user_id;
    std::string nickname;
  };

  AccountServiceOptions options;
  std::string origin;
  mutable std::mutex mutex;
  std::map<std::string, Handler> scripts;
  // Entries stay after the exchange, so approving the same id again issues another code.
  std::map<std::string, Authorization> authorizations;     // by request id
  std::map<std::string, std::string> codes;                // code -> request id
  std::map<std::string, std::string> user_refresh_tokens;  // refresh token -> user id
  std::map<std::string, std::string> user_access_tokens;   // access token -> user id
  // Being present is what makes a guest token valid; the stored value is not read.
  std::map<std::string, bool> guest_refresh_tokens;
  std::map<std::string, bool> guest_access_tokens;
  std::vector<std::string> refusals;

  // The code is JSON rather than text because some refusals carry a number and others a name.
  // Scripted replies do not pass through here and so do not appear among the refusals.
  Reply refuse(const RecordedRequest &request, int status, json code) {
    refusals.push_back(request.target);
    return Reply::json(json{{"code", std::move(code)}}.dump(), status);
  }

  // Registers both tokens before returning them, so they work at once. The expiry times are only
  // reported to the client: a token stays in its map until something erases it.
  json guest_set() {
    std::string access = random_token("g-access-");
    std::string refresh = random_token("g-refresh-");
    guest_access_tokens[access] = true;
    guest_refresh_tokens[refresh] = true;
    std::int64_t now = now_ms();
    return {{"guestToken", access},
            {"guestRefreshToken", refresh},
            {"guestTokenExpire", now + options.guest_token_lifetime_ms},
            {"guestRefreshTokenExpire", now + 30LL * 24 * 3600 * 1000}};
  }

  json user_set(const std::string &user_id) {
    std::string access = random_token("u-access-");
    std::string refresh = random_token("u-refresh-");
    user_access_tokens[access] = user_id;
    user_refresh_tokens[refresh] = user_id;
    std::int64_t now = now_ms();
    return {{"userToken", access},
            {"refreshToken", refresh},
            {"userTokenExpire", now + options.user_token_lifetime_ms},
            {"refreshTokenExpire", now + 30LL * 24 * 3600 * 1000}};
  }

  // The signed text is joined without separators in exactly this order. Missing form fields read
  // as empty, so a request without a nonce fails the length test, and a service set up without a
  // signing key refuses every unscripted guest login.
  Reply guest_login(const RecordedRequest &request) {
    auto form = parse_form(request.body);
    std::string signed_text = request.header("x-user-agent").value_or("") + request.header("x-device-id").value_or("") +
                              form["timestamp"] + form["nonceStr"];
    if (options.guest_signing_key.empty() || form["nonceStr"].size() != 64 ||
        form["sign"] != hmac_hex(options.guest_signing_key, signed_text)) {
      return refuse(request, 401, "GUEST_SIGN_INVALID");
    }
    return envelope(guest_set());
  }

  Reply guest_tokens(const RecordedRequest &request) {
    auto token = request.header("x-g-refresh-token");
    // erase both checks and consumes the token, so a refresh token renews once and a repeat gets
    // the 400.
    if (!token || guest_refresh_tokens.erase(*token) == 0) return refuse(request, 400, "INVALID_GUEST_REFRESH_TOKEN");
    return envelope(guest_set());
  }

  Reply authorization_request(const RecordedRequest &request) {
    // With exceptions turned off, malformed JSON yields a discarded value, which the is_object
    // test then rejects along with arrays and plain values.
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || text_member(body, "clientId") != "palvex-pc" ||
        text_member(body, "codeChallengeMethod") != "S256" ||
        text_member(body, "redirectUri") != "quorvel://auth/callback" || text_member(body, "state").empty() ||
        text_member(body, "codeChallenge").empty()) {
      return refuse(request, 400, "PC_AUTH_REQUEST_INVALID");
    }
    auto guest = request.header("x-g-token");
    // The guest header is optional, but if sent it must name a token issued here.
    if (guest && !guest_access_tokens.contains(*guest)) return refuse(request, 401, "INVALID_GUEST_TOKEN");
    std::string id = random_token("req-");
    authorizations[id] = Authorization{.state = text_member(body, "state"),
                                       .challenge = text_member(body, "codeChallenge"),
                                       .user_id = {},
                                       .nickname = {}};
    return envelope({{"requestId", id},
                     {"authorizationUrl", origin + "/pc-auth/authorize?requestId=" + form_encode(id)},
                     {"expiresAt", now_ms() + options.authorization_lifetime_ms}});
  }

  // Shared by the public method and the test endpoint. The state text is returned just as the
  // client sent it, apart from the escaping.
  std::optional<std::string> approve(std::string_view request_id, std::string_view user_id, std::string_view nickname) {
    auto it = authorizations.find(std::string(request_id));
    if (it == authorizations.end()) return std::nullopt;
    std::string code = random_token("code-");
    it->second.user_id = std::string(user_id);
    it->second.nickname = std::string(nickname);
    // The code leads to the request id rather than to a user, so the exchange can find the
    // challenge too.
    codes[code] = it->first;
    return "quorvel://auth/callback?code=" + form_encode(code) + "&state=" + form_encode(it->second.state);
  }

  Reply approve_endpoint(const RecordedRequest &request) {
    auto question = request.target.find('?');
    // Without a question mark the query is empty, the request id is too, and the answer becomes
    // the 404 below. The views passed to approve stay valid because its string temporaries live
    // until the call's full expression ends.
    auto query = parse_form(question == std::string::npos ? "" : std::string_view(request.target).substr(question + 1));
    auto link = approve(query["requestId"], query.contains("userId") ? query["userId"] : "user-1",
                        query.contains("nickname") ? query["nickname"] : "Reader");
    if (!link) return refuse(request, 404, "PC_AUTH_REQUEST_UNKNOWN");
    return Reply::redirect(*link);
  }

  Reply exchange(const RecordedRequest &request) {
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || text_member(body, "grantType") != "authorization_code" ||
        text_member(body, "clientId") != "palvex-pc" || text_member(body, "redirectUri") != "quorvel://auth/callback") {
      return refuse(request, 400, "PC_AUTH_EXCHANGE_INVALID");
    }
    auto code = codes.find(text_member(body, "authorizationCode"));
    if (code == codes.end()) return refuse(request, 400, "PC_AUTH_CODE_INVALID");
    // The code is erased only after this proof succeeds, so a wrong verifier gets a 400 and the
    // same code can still be exchanged with the right one.
    const Authorization authorization = authorizations[code->second];
    if (s256(text_member(body, "codeVerifier")) != authorization.challenge) {
      return refuse(request, 400, "PC_PKCE_VERIFY_FAILED");
    }
    codes.erase(code);
    // Only the header's presence decides the migration status; its value is not looked up.
    bool with_guest = request.header("x-g-token").has_value();
    json data = user_set(authorization.user_id);
    data["userId"] = authorization.user_id;
    data["nickname"] = authorization.nickname;
    data["guestMigrationStatus"] = with_guest ? "COMPLETED" : "NOT_REQUIRED";
    return envelope(std::move(data));
  }

  Reply user_tokens(const RecordedRequest &request) {
    auto token = request.header("x-refresh-token");
    // A missing header takes the same path as an unknown token.
    auto it = token ? user_refresh_tokens.find(*token) : user_refresh_tokens.end();
    if (it == user_refresh_tokens.end()) return refuse(request, 401, 200001);
    // Copied first, because erasing the entry destroys the string the iterator points to.
    std::string user_id = it->second;
    user_refresh_tokens.erase(it);
    return envelope(user_set(user_id));
  }

  Reply logout(const RecordedRequest &request) {
    auto token = request.header("x-token");
    // A second logout with the same token erases nothing and is refused.
    if (!token || user_access_tokens.erase(*token) == 0) return refuse(request, 401, 200001);
    return Reply::json(R"({"code":0})");
  }

  Reply answer(const RecordedRequest &request) {
    // Scripts and endpoints match on the path alone; without a query, find returns npos and the
    // whole target is kept.
    std::string path = request.target.substr(0, request.target.find('?'));
    Handler script;
    {
      std::lock_guard lock(mutex);
      // The handler is copied under the lock and run after its release. A script may thus call
      // back into the service without deadlock, and clear_script cannot destroy it while it runs.
      // Being looked up first, it also answers methods other than POST.
      if (auto it = scripts.find(path); it != scripts.end()) script = it->second;
    }
    if (script) return script(request);
    // Held for the whole built-in answer, so checking and consuming a token or code is one step
    // even with parallel requests.
    std::lock_guard lock(mutex);
    if (request.method != "POST") return refuse(request, 405, "METHOD_NOT_ALLOWED");
    if (path == "/api/guests/login") return guest_login(request);
    if (path == "/api/guests/tokens") return guest_tokens(request);
    if (path == "/api/users/pc-auth/requests") return authorization_request(request);
    if (path == "/api/users/pc-auth/tokens") return exchange(request);
    if (path == "/api/users/tokens") return user_tokens(request);
    if (path == "/api/users/logout") return logout(request);
    if (path == "/test/approve") return approve_endpoint(request);
    return refuse(request, 404, "NOT_FOUND");
  }
};

AccountService::AccountService(const TestCa &ca, AccountServiceOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  auto identity = state_->options.tls.value_or(ca.localhost());
  // The handler holds the state weakly, so the server does not prolong its life; a request
  // arriving after it has gone gets the 503. Exceptions become a 500 here instead of leaving the
  // handler.
  std::weak_ptr<State> weak = state_;
  server_ =
      std::make_unique<HttpsServer>(ServerOptions{.tls = identity, .handler = [weak](const RecordedRequest &request) {
                                                    auto state = weak.lock();
                                                    if (!state) return Reply::text(503, "stopping");
                                                    try {
                                                      return state->answer(request);
                                                    } catch (const std::exception &) {
                                                      return Reply::text(500, "stand-in failure");
                                                    }
                                                  }});
  // Known only once the server exists, and needed before the first authorization request, which
  // builds its page address from it.
  state_->origin = server_->origin();
}

// Stops the server while all members still exist.
AccountService::~AccountService() { server_->stop(); }

std::string AccountService::origin() const { return state_->origin; }

// Wraps the fixed reply in a handler that hands out a fresh copy for each request.
void AccountService::script(std::string path, Reply reply) {
  script(std::move(path), [reply](const RecordedRequest &) { return reply; });
}

// A later script for the same path replaces the earlier one. Give the path without a query, since
// that is how requests are looked up.
void AccountService::script(std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[std::move(path)] = std::move(handler);
}

void AccountService::clear_script(const std::string &path) {
  std::lock_guard lock(state_->mutex);
  state_->scripts.erase(path);
}

std::optional<std::string> AccountService::approve(std::string_view request_id, std::string_view user_id,
                                                   std::string_view nickname) {
  std::lock_guard lock(state_->mutex);
  return state_->approve(request_id, user_id, nickname);
}

// The tokens are registered exactly as after a real sign-in, so the endpoints accept them without
// one.
IssuedTokens AccountService::issue_user_tokens(std::string_view user_id) {
  std::lock_guard lock(state_->mutex);
  auto set = state_->user_set(std::string(user_id));
  return {set["userToken"].get<std::string>(), set["refreshToken"].get<std::string>()};
}

IssuedTokens AccountService::issue_guest_tokens() {
  std::lock_guard lock(state_->mutex);
  auto set = state_->guest_set();
  return {set["guestToken"].get<std::string>(), set["guestRefreshToken"].get<std::string>()};
}

// True from issue until logout; an expiry time that has passed does not change it.
bool AccountService::user_session_active(std::string_view access_token) const {
  std::lock_guard lock(state_->mutex);
  return state_->user_access_tokens.contains(std::string(access_token));
}

std::vector<RecordedRequest> AccountService::requests() const { return server_->requests(); }
std::size_t AccountService::request_count() const { return server_->request_count(); }

// Returns a copy, so the caller can read it while further requests are being refused.
std::vector<std::string> AccountService::refusals() const {
  std::lock_guard lock(state_->mutex);
  return state_->refusals;
}

}  // namespace test_support
