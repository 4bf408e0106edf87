/*
 * Runs a small blocking HTTP/1.1 server on the loopback address, with one thread accepting
 * connections and one thread per connection. The constructor binds the socket and starts the
 * acceptor; each connection thread does the TLS handshake if there is one, then loops reading a
 * request, recording it, asking the handler and writing the reply. One mutex guards the stop flag,
 * the recordings, the handler and the open sockets, and one condition variable announces both new
 * requests and stopping. The threads hold plain pointers into the shared state, so stopping joins
 * them all before that state can go.
 */
#include "support/https_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace test_support {
namespace {

// Setup failures abort the whole test process, since no test could go on without its server.
[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "test server: %s failed\n", what);
  std::abort();
}

// The sizes are compared first because std::equal takes its length from the first range alone and
// would read past a shorter second one. The casts matter because tolower is undefined for negative
// char values.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// One accepted connection, plain or TLS.
class Stream {
 public:
  // Takes over the SSL object, which the destructor frees, but not the descriptor, which finish()
  // closes later. A null SSL pointer means plain TCP.
  Stream(int fd, SSL *ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_ != nullptr) {
      // Sends the TLS close notice, so the socket must still be open here; serve() ends the
      // stream's scope before it calls finish() for this reason.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  // Bytes read, 0 at the end or on an error.
  std::size_t read(char *buffer, std::size_t size) {
    if (ssl_ != nullptr) {
      const int got = SSL_read(ssl_, buffer, static_cast<int>(size));
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, size, 0);
      // A signal can interrupt the call without any data being lost, so it is retried rather than
      // taken as the end of the connection.
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
  }
  bool write(std::string_view data) {
    // One send may take only part of the data, so the view shrinks by what was sent until nothing
    // is left.
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        const int sent = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
      } else {
        const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
      }
    }
    return true;
  }

 private:
  int fd_;
  SSL *ssl_;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Headers are searched in the order received, so with duplicates the first one wins.
  for (const auto &[key, value] : headers) {
    if (iequal(key, name)) return value;
  }
  return std::nullopt;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.reason = status == 200   ? "OK"
                 : status == 404 ? "Not Found"
                 : status == 500 ? "Internal Server Error"
                                 : "Status";
  reply.headers = {{"Content-Type", std::move(content_type)}};
  reply.body = std::move(body);
  return reply;
}

Reply Reply::json(std::string body, int status) { return text(status, std::move(body), "application/json"); }

// The reason stays "Found" whatever the status. The body is empty, so in normal mode the reply
// goes out with a Content-Length of 0.
Reply Reply::redirect(std::string location, int status) {
  Reply reply;
  reply.status = status;
  reply.reason = "Found";
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

struct HttpsServer::State {
  ServerOptions options;
  SSL_CTX *tls = nullptr;
  int listener = -1;
  // An eventfd that stop() writes to, so that the acceptor wakes from a poll that has no timeout.
  int wake = -1;
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::vector<RecordedRequest> recorded;
  std::size_t connections = 0;
  // Sockets that stop() must shut down. A descriptor is in the set from its accept until finish()
  // closes it.
  std::set<int> open_fds;
  std::vector<std::thread> workers;

  ~State() {
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  // Sleeps up to `duration`; false when the server is stopping.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // wait_for returns the value of the predicate, so true means stopping and the result is
    // negated. A notification for a new request only rechecks the flag and does not shorten the
    // pause.
    return !changed.wait_for(lock, duration, [&] { return stopping; });
  }

  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listener, so a stop wins over a connection that arrives at the same
      // moment.
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex);
      // stop() may have set the flag after the poll returned. It has then already gone through the
      // open sockets and would miss this one, so the socket is closed here and no worker starts.
      if (stopping) {
        ::close(fd);
        return;
      }
      // Counted before the TLS handshake, so connections whose handshake fails are included.
      ++connections;
      open_fds.insert(fd);
      // Started under the lock, so the thread is in the list before its own finish() can take the
      // mutex.
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL *ssl = nullptr;
    if (tls != nullptr) {
      ssl = SSL_new(tls);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
        finish(fd);
        return;
      }
    }
    {
      // The inner scope destroys the stream, and with it the TLS session, while the descriptor is
      // still open.
      Stream stream(fd, ssl);
      converse(stream);
    }
    finish(fd);
  }

  void finish(int fd) {
    std::lock_guard lock(mutex);
    // Removal and close happen under one lock. Otherwise the system could reuse the number for
    // another socket while it is still in the set, and stop() would shut down the wrong one.
    open_fds.erase(fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  void converse(Stream &stream) {
    // Lives across requests, because a read may bring the start of the next request along with the
    // end of this one.
    std::string buffer;
    char chunk[16384];
    for (;;) {
      std::size_t header_end;
      // The head can arrive in pieces, so the whole buffer is searched again after each read until
      // the blank line shows up.
      while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const std::size_t got = stream.read(chunk, sizeof chunk);
        if (got == 0) return;
        buffer.append(chunk, got);
      }
      RecordedRequest request = parse_head(std::string_view(buffer).substr(0, header_end));
      buffer.erase(0, header_end + 4);
      std::size_t body_length = 0;
      // Only Content-Length gives a body its size; without it the length stays 0 and the request
      // is taken to have no body.
      if (auto length = request.header("Content-Length")) body_length = std::strtoull(length->c_str(), nullptr, 10);
      while (buffer.size() < body_length) {
        const std::size_t got = stream.read(chunk, sizeof chunk);
        if (got == 0) return;
        buffer.append(chunk, got);
      }
      request.body = buffer.substr(0, body_length);
      // Removes just this request's body. With a length of 5 and "helloGET /" in the buffer, "GET
      // /" stays for the next round.
      buffer.erase(0, body_length);

      Handler handler;
      {
        std::lock_guard lock(mutex);
        // Recorded before the handler runs, so wait_for_requests() can return while the reply is
        // still being prepared.
        recorded.push_back(request);
        // The copy lets the handler run outside the lock, where it may itself call requests() or
        // set_handler(). A replaced handler takes effect from the next request.
        handler = options.handler;
      }
      changed.notify_all();
      Reply reply = handler ? handler(request) : Reply::text(404, "not found");
      if (!answer(stream, reply)) return;
    }
  }

  // Expects the head without its closing blank line. A request line with no headers after it has
  // no line break, so the header loop is skipped.
  static RecordedRequest parse_head(std::string_view head) {
    RecordedRequest request;
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    const auto first = request_line.find(' ');
    // The target lies between the first and the last space: "GET /a b HTTP/1.1" gives "/a b". With
    // a single space both positions are equal, and target and version stay empty.
    const auto last = request_line.rfind(' ');
    request.method = std::string(request_line.substr(0, first));
    if (first != std::string_view::npos && last != first) {
      request.target = std::string(request_line.substr(first + 1, last - first - 1));
      request.version = std::string(request_line.substr(last + 1));
    }
    while (line_end != std::string_view::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view line =
          head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
      request.header_lines.emplace_back(line);
      // The first colon splits the line, so "Host: localhost:80" keeps "localhost:80" as its
      // value. A line without a colon appears only among the raw lines.
      const auto colon = line.find(':');
      if (colon != std::string_view::npos)
        request.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return request;
  }

  // False when the connection must end.
  bool answer(Stream &stream, const Reply &reply) {
    if (reply.delay.count() > 0 && !pause(reply.delay)) return false;
    if (reply.mode == Reply::Mode::close) return false;
    if (reply.mode == Reply::Mode::silent) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return stopping; });
      return false;
    }
    // Widened to 64 bits before multiplying, so large repeated bodies are counted fully: 1000
    // bytes sent 3 times announce 3000.
    const std::uint64_t total = static_cast<std::uint64_t>(reply.body.size()) * reply.body_repeat;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto &[name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.mode == Reply::Mode::normal) head += "Content-Length: " + std::to_string(total) + "\r\n";
    if (reply.mode == Reply::Mode::chunked) head += "Transfer-Encoding: chunked\r\n";
    if (reply.mode == Reply::Mode::no_length) head += "Connection: close\r\n";
    head += "\r\n";
    if (!stream.write(head)) return false;

    const bool chunked = reply.mode == Reply::Mode::chunked;
    // A body of 10 bytes with a slow chunk of 4 goes out as 4, 4 and 2. Without a slow chunk each
    // repetition is one piece.
    const std::size_t piece = reply.slow_chunk > 0 ? reply.slow_chunk : std::max<std::size_t>(reply.body.size(), 1);
    for (std::uint64_t round = 0; round < reply.body_repeat; ++round) {
      std::string_view rest = reply.body;
      while (!rest.empty()) {
        std::string_view part = rest.substr(0, piece);
        rest.remove_prefix(part.size());
        if (chunked) {
          char size_line[32];
          // Chunk sizes are hexadecimal, so 16 bytes are announced as "10". Pieces are never empty
          // here, which matters because a zero size would end the body.
          std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
          if (!stream.write(size_line) || !stream.write(part) || !stream.write("\r\n")) return false;
        } else if (!stream.write(part)) {
          return false;
        }
        // Also waits after the last piece, so the end of a chunked body is delayed as well.
        if (reply.slow_chunk > 0 && reply.slow_interval.count() > 0 && !pause(reply.slow_interval)) return false;
      }
    }
    if (chunked && !stream.write("0\r\n\r\n")) return false;
    // Without a length or chunks the client learns the end of the body only from the close, so the
    // connection cannot be reused.
    return reply.mode != Reply::Mode::no_length;
  }
};

HttpsServer::HttpsServer(ServerOptions options) : state_(std::make_shared<State>()) {
  // send() is told not to raise SIGPIPE, but OpenSSL's socket writes are not, and a client that
  // hangs up early would kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  State &state = *state_;
  state.options = std::move(options);
  if (state.options.tls) {
    state.tls = SSL_CTX_new(TLS_server_method());
    if (state.tls == nullptr) die("TLS context");
    if (SSL_CTX_use_certificate_chain_file(state.tls, state.options.tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(state.tls, state.options.tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      die("TLS identity");
    }
  }
  state.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state.listener < 0) die("socket");
  const int one = 1;
  ::setsockopt(state.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname() below reads back which one, so
  // parallel tests do not collide.
  address.sin_port = 0;
  if (::bind(state.listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) die("bind");
  if (::listen(state.listener, 512) != 0) die("listen");
  socklen_t length = sizeof address;
  ::getsockname(state.listener, reinterpret_cast<sockaddr *>(&address), &length);
  state.port = ntohs(address.sin_port);
  state.wake = ::eventfd(0, EFD_CLOEXEC);
  if (state.wake < 0) die("eventfd");
  // Started last, because the loop uses the listener and the eventfd without a lock.
  state.acceptor = std::thread([&state] { state.accept_loop(); });
}

HttpsServer::~HttpsServer() { stop(); }

// The order matters: set the flag, end the sockets, wake the waiting threads, join the acceptor,
// then the workers. A later call finds the flag set and returns.
void HttpsServer::stop() {
  State &state = *state_;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state.mutex);
    if (state.stopping) return;
    state.stopping = true;
    // Shutdown makes blocked reads and writes return, while each worker still closes its own
    // descriptor.
    for (int fd : state.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  state.changed.notify_all();
  const std::uint64_t one = 1;
  if (::write(state.wake, &one, sizeof one) < 0) die("wake");
  state.acceptor.join();
  {
    // With the acceptor joined no worker can be added. The list is moved out so that the joins run
    // without the mutex, which finishing workers need.
    std::lock_guard lock(state.mutex);
    workers.swap(state.workers);
  }
  for (auto &worker : workers) worker.join();
  ::close(state.listener);
  ::close(state.wake);
}

std::uint16_t HttpsServer::port() const { return state_->port; }

std::string HttpsServer::origin() const {
  return state_->tls != nullptr ? "https://localhost:" + std::to_string(port())
                                : "http://127.0.0.1:" + std::to_string(port());
}

void HttpsServer::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->options.handler = std::move(handler);
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

std::size_t HttpsServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded.size();
}

std::size_t HttpsServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

bool HttpsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Stopping does not end this wait early; only enough requests or the timeout does. Requests
  // recorded before the call count too.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->recorded.size() >= count; });
}

}  // namespace test_support
