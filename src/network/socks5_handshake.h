// The server side of the SOCKS5 handshake (RFC 1928, with RFC 1929 username/password
// authentication when credentials are required) as a pure state machine without I/O, so that
// it can be tested and fuzzed byte by byte.
//
// Use: read exactly `want()` bytes, hand them to `consume`, send `reply` when not empty, then
// stop on `Outcome::fail`, connect on `Outcome::connect`, else read again. After a connect the
// caller sends `connect_reply(true/false)`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace direct_proxy {

inline constexpr std::uint8_t kVersion = 0x05;

// REP values of the 10-byte reply; the relay sends no others.
enum class Rep : std::uint8_t {
  succeeded = 0x00,
  connection_refused = 0x05,
  command_not_supported = 0x07,
  address_type_not_supported = 0x08,
};

// 05 REP 00 01 00 00 00 00 00 00: the bound address is never reported.
std::array<std::uint8_t, 10> reply_bytes(Rep rep);

struct Credentials {
  std::string username;  // 1 to 255 bytes
  std::string password;  // 1 to 255 bytes
};

struct Destination {
  std::string host;  // dotted IPv4, IPv6 text, or the domain name as received
  std::uint16_t port = 0;
  bool is_address = false;  // host is an address literal (no name resolution)
};

class HandshakeParser {
 public:
  enum class Outcome { more, fail, connect };

  // With credentials, only method 0x02 is accepted and the client must present them.
  explicit HandshakeParser(std::optional<Credentials> required = std::nullopt);

  // Bytes to read next (always at least 1 while the outcome is `more`).
  std::size_t want() const { return want_; }
  // Consumes exactly `want()` bytes.
  Outcome consume(std::span<const std::uint8_t> bytes);
  // Bytes to send after the last `consume` (empty: nothing).
  const std::vector<std::uint8_t> &reply() const { return reply_; }
  // Set when `consume` returned `connect`.
  const Destination &destination() const { return destination_; }

 private:
  enum class State {
    greeting,
    methods,
    auth_head,
    auth_user,
    auth_password_length,
    auth_password,
    request,
    ipv4,
    domain_length,
    domain,
    ipv6,
    port,
    done,
  };
  Outcome next(State state, std::size_t want);
  Outcome fail_with(std::vector<std::uint8_t> reply = {});

  std::optional<Credentials> required_;
  State state_ = State::greeting;
  std::size_t want_ = 2;
  std::vector<std::uint8_t> reply_;
  std::string offered_user_;
  Destination destination_;
};

}  // namespace direct_proxy
