// HTTP client on libcurl: one blocking client and one asynchronous client with the same options.
//
// What every request gets, whoever builds it:
// - TLS with certificate and host-name verification (TLS 1.2 or later); `ca_file` replaces the
//   system trust store (tests point it at their own authority).
// - No redirects unless `max_redirects` > 0; a 3xx answer is then the answer.
// - Only the http and https schemes, also for redirects.
// - The proxy policy: `ProxyPolicy::follow_bypass` (the default) reads the process-wide bypass
//   flag (`proxy_bypass()`) when the request starts: while the bypass is in force no proxy is
//   used at all, otherwise libcurl's default handling, which takes a proxy only from the usual
//   proxy environment variables (http_proxy, https_proxy, all_proxy, no_proxy).
// - Header names must be tokens and header values must not hold CR, LF or NUL; such a request
//   fails with HTTP_REQUEST_INVALID before anything is sent.
// - No User-Agent header unless `user_agent` is set; no "Expect: 100-continue".
// - Response headers are kept in the order received, for the final response only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include "error/native_error.h"

namespace support::http {

// Error codes of the client. The message is libcurl's text with its detail.
namespace codes {
inline constexpr const char *kRequestInvalid = "HTTP_REQUEST_INVALID";    // nothing was sent
inline constexpr const char *kTimeout = "HTTP_TIMEOUT";                   // connect, total or stall limit
inline constexpr const char *kConnectFailed = "HTTP_CONNECT_FAILED";      // resolve or connect
inline constexpr const char *kTlsFailed = "HTTP_TLS_FAILED";              // handshake or verification
inline constexpr const char *kTransportFailed = "HTTP_TRANSPORT_FAILED";  // any other transfer fault
inline constexpr const char *kBodyTooLarge = "HTTP_BODY_TOO_LARGE";       // over `max_body_bytes`
inline constexpr const char *kAborted = "HTTP_ABORTED";                   // cancelled or sink said stop
inline constexpr const char *kClientUnavailable = "HTTP_CLIENT_UNAVAILABLE";
}  // namespace codes

// True when `error` came from a time limit (connect, total or stall).
bool is_timeout(const NativeError &error);

// The process-wide system-proxy bypass: unset until set once, then fixed for the process.
// Thread-safe; reads take no lock.
class ProxyBypass {
 public:
  // Sets the value; false (and the cell unchanged) when it was already set.
  bool set(bool value);
  // The value when set.
  std::optional<bool> get() const;
  // True exactly when set and true.
  bool in_force() const { return get().value_or(false); }

 private:
  // 0 unset, 1 being set, 2 false, 3 true.
  std::atomic<int> state_{0};
};
ProxyBypass &proxy_bypass();

enum class ProxyPolicy {
  follow_bypass,   // none while `proxy_bypass()` is in force, else libcurl's default handling
  system_default,  // libcurl's default handling (proxy environment variables)
  none,            // never a proxy, from any source
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};  // 0: libcurl's default
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};    // 0: none
  // Stall limit: the transfer fails when it moves fewer than `stall_min_bytes_per_second` for
  // `stall_time` (whole seconds, 0: off).
  std::chrono::seconds stall_time{0};
  long stall_min_bytes_per_second = 1;
  long max_redirects = 0;  // 0: redirects are not followed
  ProxyPolicy proxy = ProxyPolicy::follow_bypass;
  std::string ca_file;     // PEM bundle replacing the system trust store; empty: system store
  std::string user_agent;  // empty: no User-Agent header
  // Largest body accepted, buffered or streamed; 0: no limit.
  std::uint64_t max_body_bytes = 256ull * 1024 * 1024;
};

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header &) const = default;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order after libcurl's own
  std::string body;             // sent when not empty, or always for POST/PUT/PATCH

  static Request get(std::string url) { return Request{"GET", std::move(url), {}, {}}; }
};

// Status line and headers of the final response.
struct ResponseHead {
  long status = 0;
  std::string reason;           // reason phrase of the status line ("" on HTTP/2)
  std::vector<Header> headers;  // in order received
  // First value of a header, name compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // "Content-Length" when present and a valid unsigned decimal number.
  std::optional<std::uint64_t> content_length() const;
};

struct Response : ResponseHead {
  std::string body;  // empty when the body went to a sink
  std::string effective_url;
  // From sending until the status and headers arrived.
  std::chrono::milliseconds elapsed_to_headers{0};
};

// Streaming receipt of the body. Both are called on the thread that runs the transfer (the
// caller's for `Client`, the client's worker for `AsyncClient`); they must not block for long.
struct BodySink {
  // Once, before the first chunk (or at the end when the body is empty).
  std::function<void(const ResponseHead &)> on_head;
  // For every received chunk; returning false aborts the transfer with HTTP_ABORTED.
  std::function<bool(std::string_view chunk)> on_chunk;
};

// A flag the caller sets to abandon a transfer; checked by the transfer at least once a second
// (the asynchronous client also reacts at once to `AsyncClient::cancel`).
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Blocking client. Each `send` runs one transfer on the calling thread with a fresh connection.
// Safe to use from several threads at once.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  Result<Response> send(const Request &request, const BodySink *sink = nullptr,
                        const CancelFlag &cancel = nullptr) const;
  const ClientOptions &options() const { return options_; }

 private:
  ClientOptions options_;
};

// Asynchronous client: one worker thread drives every transfer of the client (libcurl's multi
// interface); each completion is posted to the handler's associated executor, or to the
// executor given at construction. Copies share the same worker; the worker stops, failing
// unfinished transfers with HTTP_ABORTED, when the last copy is gone. Thread-safe.
class AsyncClient {
 public:
  using Completion = std::function<void(Result<Response>)>;
  using TransferId = std::uint64_t;

  // Fails with HTTP_CLIENT_UNAVAILABLE when the worker cannot be started.
  static Result<AsyncClient> make(asio::any_io_executor executor, ClientOptions options = {});

  // Starts a transfer; `done` runs on the worker thread exactly once (also after `cancel`).
  // `sink`, when given, is copied.
  TransferId start(Request request, std::optional<BodySink> sink, Completion done) const;
  // Abandons a transfer: it completes with HTTP_ABORTED unless it already finished.
  void cancel(TransferId id) const;

  // Asio form: completion signature void(Result<Response>), with per-operation cancellation
  // (any cancellation type abandons the transfer). Works with callbacks, use_awaitable,
  // use_future and deferred.
  template <class Token>
  auto async_send(Request request, Token &&token) const {
    return async_send(std::move(request), std::nullopt, std::forward<Token>(token));
  }
  template <class Token>
  auto async_send(Request request, std::optional<BodySink> sink, Token &&token) const {
    return asio::async_initiate<Token, void(Result<Response>)>(
        [self = *this](auto handler, Request request, std::optional<BodySink> sink) {
          // Like Asio's own operations, a pending transfer keeps the handler's executor busy
          // (io_context::run does not return before the completion).
          auto executor = asio::prefer(asio::get_associated_executor(handler, self.executor_),
                                       asio::execution::outstanding_work.tracked);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto id =
              self.start(std::move(request), std::move(sink), [shared, executor](Result<Response> result) mutable {
                asio::post(executor, [shared, result = std::move(result)]() mutable {
                  auto slot = asio::get_associated_cancellation_slot(*shared);
                  if (slot.is_connected()) slot.clear();
                  std::move (*shared)(std::move(result));
                });
              });
          if (slot.is_connected()) {
            slot.assign([engine = self.engine_, id](asio::cancellation_type) { cancel_on(engine, id); });
          }
        },
        token, std::move(request), std::move(sink));
  }

  const ClientOptions &options() const;
  const asio::any_io_executor &executor() const { return executor_; }

  struct Engine;

 private:
  AsyncClient(std::shared_ptr<Engine> engine, asio::any_io_executor executor)
      : engine_(std::move(engine)), executor_(std::move(executor)) {}
  static void cancel_on(const std::shared_ptr<Engine> &engine, TransferId id);

  std::shared_ptr<Engine> engine_;
  asio::any_io_executor executor_;
};

// Checks a request the way `send` does before sending (header names and values, method).
VoidResult validate_request(const Request &request);

}  // namespace support::http
