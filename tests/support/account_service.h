// A loopback stand-in of the account service's sign-in interface, over HTTPS with a test
// certificate authority (see test_ca.h, https_server.h). It speaks the six POST endpoints:
//
//   /api/guests/login            checks the guest signature itself (HMAC-SHA256 of x-user-agent,
//                                x-device-id, timestamp and nonceStr, keyed with the bytes of
//                                the signing key) and issues a guest token set
//   /api/guests/tokens           renews a guest set given as x-g-refresh-token
//   /api/users/pc-auth/requests  registers an authorization request (clientId, codeChallenge,
//                                "S256", redirectUri, state) and names its page on this origin
//   /api/users/pc-auth/tokens    exchanges an approved code after checking the PKCE proof
//                                itself (base64url(SHA-256(codeVerifier)) == codeChallenge)
//   /api/users/tokens            renews an account set given as x-refresh-token
//   /api/users/logout            revokes the session of the x-token access token
//
// and one test-only endpoint that plays the browser's approval of an authorization request:
//   POST /test/approve?requestId=ID[&userId=U][&nickname=N]
// answers 302 with Location "quorvel://auth/callback?code=CODE&state=STATE".
//
// Any endpoint can be scripted instead (`script`): a fixed reply, or a handler. Times come from
// support::system_now, so a test that holds the clock holds the service's clock too. Every
// request is recorded as it arrived. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/https_server.h"
#include "support/test_ca.h"

namespace test_support {

struct AccountServiceOptions {
  std::string guest_signing_key;
  std::optional<TlsIdentity> tls;  // none: the CA's localhost identity
  std::int64_t guest_token_lifetime_ms = 2 * 3600 * 1000;
  std::int64_t user_token_lifetime_ms = 3600 * 1000;
  std::int64_t authorization_lifetime_ms = 10 * 60 * 1000;
};

struct IssuedTokens {
  std::string access_token;
  std::string refresh_token;
};

class AccountService {
 public:
  AccountService(const TestCa &ca, AccountServiceOptions options);
  ~AccountService();
  AccountService(const AccountService &) = delete;
  AccountService &operator=(const AccountService &) = delete;

  std::string origin() const;  // "https://localhost:PORT"
  std::string url(std::string_view path) const { return origin() + std::string(path); }

  // Replaces the normal answer of `path` until `clear_script(path)`.
  void script(std::string path, Reply reply);
  void script(std::string path, Handler handler);
  void clear_script(const std::string &path);

  // The browser's approval of an authorization request: the callback link (code and state), or
  // nullopt when the request id is unknown.
  std::optional<std::string> approve(std::string_view request_id, std::string_view user_id = "user-1",
                                     std::string_view nickname = "Reader");

  // Token sets the service holds as valid (tests hand them to the transport).
  IssuedTokens issue_user_tokens(std::string_view user_id = "user-1");
  IssuedTokens issue_guest_tokens();
  bool user_session_active(std::string_view access_token) const;

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Targets of the requests the service's own checks refused (bad signature, bad proof, ...).
  std::vector<std::string> refusals() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpsServer> server_;
};

}  // namespace test_support
