// A loopback HTTP/1.1 server for tests, with TLS when given an identity (see test_ca.h). It
// listens on 127.0.0.1 with a port the system picks, answers every request with the reply its
// handler scripts, and records each request as received: method, target, header lines in
// order, body. Connections are kept alive until the client closes them or the server stops.
//
//   test_support::HttpsServer server(ca.localhost(), [](const test_support::RecordedRequest &) {
//     return test_support::Reply::text(200, "hello");
//   });                                      // HttpsServer(handler) serves plain HTTP
//   client.send(Request::get(server.url("/path")));
//   server.requests()[0].header("x-lang");
//
// Replies can be delayed, sent slowly, sent chunked without Content-Length, never sent
// (`silent`: the connection stays open until the server stops) or replaced by a close. A
// CONNECT request (a client using this server as its proxy) is recorded like any other.
// Stopping (or destroying) the server ends every connection at once, also silent ones.
// Thread-safe; the handler runs on the connection's own thread. SIGPIPE is ignored in the
// process from the first server on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace test_support {

struct RecordedRequest {
  std::string method;
  std::string target;                     // as on the request line: "/path?query", or "host:port" for CONNECT
  std::string version;                    // "HTTP/1.1"
  std::vector<std::string> header_lines;  // raw "Name: value" lines, in order
  std::vector<std::pair<std::string, std::string>> headers;  // the same, split and trimmed
  std::string body;
  // First value of a header, name compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  enum class Mode {
    normal,     // Content-Length and the body
    chunked,    // Transfer-Encoding: chunked, no Content-Length
    silent,     // nothing is ever sent; the connection stays open until the server stops
    close,      // the connection is closed without an answer
    no_length,  // no Content-Length and no chunking: the body ends with the connection
  };
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  std::uint64_t body_repeat = 1;  // the body is sent this many times (large bodies)
  Mode mode = Mode::normal;
  std::chrono::milliseconds delay{0};  // before the status line
  // Slow answers: the body goes out in pieces of `slow_chunk` bytes with `slow_interval`
  // between them (0: all at once).
  std::size_t slow_chunk = 0;
  std::chrono::milliseconds slow_interval{0};

  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply json(std::string body, int status = 200);
  static Reply redirect(std::string location, int status = 302);
};

using Handler = std::function<Reply(const RecordedRequest &)>;

struct ServerOptions {
  std::optional<TlsIdentity> tls;  // none: plain HTTP
  Handler handler;                 // none: 404 for everything
};

class HttpsServer {
 public:
  explicit HttpsServer(ServerOptions options);
  explicit HttpsServer(Handler handler = {}) : HttpsServer(ServerOptions{std::nullopt, std::move(handler)}) {}
  explicit HttpsServer(TlsIdentity tls, Handler handler = {})
      : HttpsServer(ServerOptions{std::move(tls), std::move(handler)}) {}
  ~HttpsServer();
  HttpsServer(const HttpsServer &) = delete;
  HttpsServer &operator=(const HttpsServer &) = delete;

  std::uint16_t port() const;
  // "https://localhost:PORT" with TLS, "http://127.0.0.1:PORT" without.
  std::string origin() const;
  std::string url(std::string_view path) const { return origin() + std::string(path); }

  void set_handler(Handler handler);
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const;  // connections accepted so far
  // Waits until `count` requests were recorded or `timeout` passed; true when they were.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace test_support
