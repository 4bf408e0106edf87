/*
 * Drives the server side of a SOCKS5 handshake, one read of known size at a time. Each accepted
 * message before the port picks the next state and its byte count through `next`, so the caller's
 * reads and the parser's state move together. The credentials given at construction decide which
 * method is chosen and whether the password states are visited. The request then fills
 * `destination_`, the host first and the port last. Failures go through `fail_with`, which is
 * final: later input fails too.
 */
#include "network/socks5_handshake.h"

#include <algorithm>
#include <cstdio>

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include "support/utf8.h"

namespace direct_proxy {
namespace {

constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kUsernamePassword = 0x02;
constexpr std::uint8_t kNoAcceptableMethod = 0xFF;
constexpr std::uint8_t kAuthVersion = 0x01;
constexpr std::uint8_t kConnect = 0x01;

bool same_secret(const std::string &expected, std::span<const std::uint8_t> offered) {
  // Compared in constant time for equal lengths; the length itself is not secret.
  return expected.size() == offered.size() && CRYPTO_memcmp(expected.data(), offered.data(), offered.size()) == 0;
}

}  // namespace

std::array<std::uint8_t, 10> reply_bytes(Rep rep) {
  return {kVersion, static_cast<std::uint8_t>(rep), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

HandshakeParser::HandshakeParser(std::optional<Credentials> required) : required_(std::move(required)) {}

// `want` must be at least 1, because the caller reads that many bytes before it calls again. This
// is why zero lengths are refused before they get here.
HandshakeParser::Outcome HandshakeParser::next(State state, std::size_t want) {
  state_ = state;
  want_ = want;
  return Outcome::more;
}

HandshakeParser::Outcome HandshakeParser::fail_with(std::vector<std::uint8_t> reply) {
  reply_ = std::move(reply);
  state_ = State::done;
  want_ = 0;
  return Outcome::fail;
}

HandshakeParser::Outcome HandshakeParser::consume(std::span<const std::uint8_t> bytes) {
  // A reply belongs to one call; kept longer, the method choice would be sent again after the next
  // message.
  reply_.clear();
  // The exact size also makes the fixed indexes below valid, such as `bytes[3]` in a request.
  if (state_ == State::done || bytes.size() != want_) return fail_with();
  const auto rep = [](Rep value) {
    auto bytes = reply_bytes(value);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  switch (state_) {
    case State::greeting:
      if (bytes[0] != kVersion) return fail_with();
      if (bytes[1] == 0) return fail_with({kVersion, kNoAcceptableMethod});
      // The greeting 05 02 announces two method bytes, so two are read next.
      return next(State::methods, bytes[1]);
    case State::methods: {
      const std::uint8_t method = required_ ? kUsernamePassword : kNoAuthentication;
      if (std::find(bytes.begin(), bytes.end(), method) == bytes.end())
        return fail_with({kVersion, kNoAcceptableMethod});
      reply_ = {kVersion, method};
      // Two bytes for VER ULEN, or four for VER CMD RSV ATYP.
      return required_ ? next(State::auth_head, 2) : next(State::request, 4);
    }
    case State::auth_head:
      // VER ULEN; an empty user name is not allowed.
      if (bytes[0] != kAuthVersion || bytes[1] == 0) return fail_with({kAuthVersion, 0x01});
      return next(State::auth_user, bytes[1]);
    case State::auth_user:
      offered_user_.assign(bytes.begin(), bytes.end());
      return next(State::auth_password_length, 1);
    case State::auth_password_length:
      if (bytes[0] == 0) return fail_with({kAuthVersion, 0x01});
      return next(State::auth_password, bytes[0]);
    case State::auth_password: {
      const auto user = std::span(reinterpret_cast<const std::uint8_t *>(offered_user_.data()), offered_user_.size());
      // Both are compared whatever the first outcome, so the time does not tell which failed.
      const bool user_ok = same_secret(required_->username, user);
      const bool password_ok = same_secret(required_->password, bytes);
      // A wrong name and a wrong password get the same answer.
      if (!(user_ok && password_ok)) return fail_with({kAuthVersion, 0x01});
      reply_ = {kAuthVersion, 0x00};
      return next(State::request, 4);
    }
    case State::request:
      if (bytes[0] != kVersion || bytes[2] != 0x00) return fail_with();
      if (bytes[1] != kConnect) return fail_with(rep(Rep::command_not_supported));
      switch (bytes[3]) {
        case 0x01:
          return next(State::ipv4, 4);
        case 0x03:
          return next(State::domain_length, 1);
        case 0x04:
          return next(State::ipv6, 16);
        default:
          return fail_with(rep(Rep::address_type_not_supported));
      }
    case State::ipv4: {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, bytes.data(), text, sizeof text);
      // The port stays 0 until the next two bytes supply it.
      destination_ = {text, 0, true};
      return next(State::port, 2);
    }
    case State::ipv6: {
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
      destination_ = {text, 0, true};
      return next(State::port, 2);
    }
    case State::domain_length:
      if (bytes[0] == 0) return fail_with();
      return next(State::domain, bytes[0]);
    case State::domain: {
      std::string name(bytes.begin(), bytes.end());
      if (!support::is_valid_utf8(name)) return fail_with();
      // A NUL would end the name early inside the resolver, which would then connect to
      // another host than the one asked for.
      if (name.find('\0') != std::string::npos) return fail_with(rep(Rep::connection_refused));
      destination_ = {std::move(name), 0, false};
      return next(State::port, 2);
    }
    case State::port:
      // The high byte comes first: 0x01 0xBB gives 1 * 256 + 187 = 443.
      destination_.port = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
      state_ = State::done;
      want_ = 0;
      return Outcome::connect;
    case State::done:
      break;
  }
  // A finished parser is already turned away on entry, so no normal path through the switch ends
  // here.
  return fail_with();
}

}  // namespace direct_proxy
