// The loopback SOCKS5 relay: the webview's proxy while the system-proxy bypass is in force. It
// listens on 127.0.0.1 (port chosen by the system), accepts SOCKS5 CONNECT requests, connects
// directly to each destination (name resolution included) and copies bytes both ways,
// half-closes included. It never logs. Each direction copies through a buffer of its own of
// 64 KiB that grows to 1 MiB for a bulk stream; reads and writes are tried before any wait, so
// a busy stream costs no wake-ups.
//
// Only our webview may use it: `start` with credentials (the default for the application, see
// `random_credentials`) accepts only username/password authentication with exactly those;
// without credentials it accepts only "no authentication". Limits: `max_connections` client
// connections at once (a further one is closed at once without a byte), and the handshake
// (greeting to reply, destination connect included) must end within `handshake_limit`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "error/native_error.h"
#include "network/socks5_handshake.h"

namespace direct_proxy {

struct RelayOptions {
  std::size_t max_connections = 128;
  std::chrono::milliseconds handshake_limit{std::chrono::seconds(15)};
  std::optional<Credentials> credentials;
  // Pause after a failed accept (for example when the process is out of descriptors).
  std::chrono::milliseconds accept_backoff{100};
};

// A user name and password of 32 random hexadecimal digits each, made for one run.
Credentials random_credentials();

class Relay {
 public:
  // Binds 127.0.0.1 port 0 and starts the accept loop on `executor` (tasks run on its threads;
  // each connection on its own strand). Returns at once. Errors: the bind or local-address
  // failure as FILE_OPERATION_FAILED (an I/O error).
  static Result<std::shared_ptr<Relay>> start(asio::any_io_executor executor, RelayOptions options = {});

  std::uint16_t port() const { return port_; }
  // "socks5://127.0.0.1:PORT", with "user:password@" when credentials are required.
  std::string proxy_url() const;
  const RelayOptions &options() const { return options_; }
  // Client connections holding a slot right now, and all given a slot so far.
  std::size_t active_connections() const;
  std::size_t served_connections() const;
  // Stops accepting and closes every connection. Idempotent; thread-safe.
  void stop();

  struct Impl;
  Relay(std::shared_ptr<Impl> impl, std::uint16_t port, RelayOptions options)
      : impl_(std::move(impl)), port_(port), options_(std::move(options)) {}
  ~Relay();

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_;
  RelayOptions options_;
};

}  // namespace direct_proxy
