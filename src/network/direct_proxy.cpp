#include "network/direct_proxy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <semaphore>

#include <openssl/rand.h>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace direct_proxy {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Once connected, each direction copies through a buffer of its own: the read takes what the
// socket holds, up to the buffer's size, and the write sends it on. Both are tried before any
// wait, and the relay waits for readiness only when a side would block, so a busy stream costs
// two system calls per chunk and no wake-up. A buffer starts small and grows to its largest
// size once a read fills it (a bulk stream), so that idle and chatty connections stay small.
// (splice(2) through a pipe was measured against this on loopback and did not pay: it moved no
// faster than the large buffer, at the price of two more descriptors per direction.)
constexpr std::size_t kFirstBufferBytes = 64 * 1024;
constexpr std::size_t kLargestBufferBytes = 1024 * 1024;
// A direction that could go on without waiting lets the other connections on its thread run
// after this many bytes.
constexpr std::size_t kTurnBytes = 4 * 1024 * 1024;
// The handshake's input buffer: the largest handshake (greeting, authentication, request) is
// 1,032 bytes; bytes a client sends after its request are kept for the destination.
constexpr std::size_t kHandshakeBytes = 2048;

// One slot of the connection limit, returned when the connection's task ends.
struct Permit {
  std::shared_ptr<std::counting_semaphore<>> slots;
  std::shared_ptr<std::atomic<std::size_t>> active;
  Permit(std::shared_ptr<std::counting_semaphore<>> s, std::shared_ptr<std::atomic<std::size_t>> a)
      : slots(std::move(s)), active(std::move(a)) {
    active->fetch_add(1);
  }
  Permit(const Permit &) = delete;
  Permit &operator=(const Permit &) = delete;
  ~Permit() {
    active->fetch_sub(1);
    slots->release();
  }
};

bool would_block(const asio::error_code &error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// What a direction waits for before it can go on.
enum class Next { read, write, turn, done };

// One direction of the relay: reads `from`, writes `to`; at `from`'s end of stream the sending
// half of `to` is shut down.
class Direction {
 public:
  Direction(tcp::socket &from, tcp::socket &to) : from_(from), to_(to) {}

  // Moves what can be moved without waiting. Throws on a read, write or shutdown error.
  Next step() {
    std::size_t moved = 0;
    for (;;) {
      asio::error_code error;
      if (begin_ == end_) {
        begin_ = end_ = 0;
        if (!buffer_) grow(kFirstBufferBytes);
        end_ = from_.read_some(asio::buffer(buffer_.get(), size_), error);
        if (error == asio::error::eof) {
          to_.shutdown(tcp::socket::shutdown_send);
          return Next::done;
        }
        if (would_block(error)) return Next::read;
        if (error) throw asio::system_error(error);
        full_read_ = end_ == size_;
      }
      const std::size_t sent = to_.write_some(asio::buffer(buffer_.get() + begin_, end_ - begin_), error);
      if (would_block(error)) return Next::write;
      if (error) throw asio::system_error(error);
      begin_ += sent;
      moved += sent;
      // Emptied after a read that filled it: the stream is a bulk one, give it the large buffer.
      if (begin_ == end_ && full_read_ && size_ < kLargestBufferBytes) grow(kLargestBufferBytes);
      if (moved >= kTurnBytes) return Next::turn;
    }
  }

 private:
  // Left uninitialised: only the bytes a read writes are ever touched.
  void grow(std::size_t size) {
    buffer_.reset(new char[size]);
    size_ = size;
  }

  tcp::socket &from_;
  tcp::socket &to_;
  std::unique_ptr<char[]> buffer_;  // [begin_, end_) read and not yet written
  std::size_t size_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool full_read_ = false;
};

struct Connection {
  tcp::socket client;
  tcp::socket destination;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  Permit permit;
  bool handshake_done = false;
  // Handshake input not yet consumed: after the request, the client's first bytes for the
  // destination.
  std::array<std::uint8_t, kHandshakeBytes> input{};
  std::size_t input_begin = 0;
  std::size_t input_end = 0;

  Connection(tcp::socket socket, std::shared_ptr<std::counting_semaphore<>> slots,
             std::shared_ptr<std::atomic<std::size_t>> active)
      : client(std::move(socket)),
        destination(client.get_executor()),
        resolver(client.get_executor()),
        deadline(client.get_executor()),
        permit(std::move(slots), std::move(active)) {}

  // Runs on the connection's strand.
  void close_all() {
    asio::error_code ignored;
    deadline.cancel();
    resolver.cancel();
    client.close(ignored);
    destination.close(ignored);
  }
};

// Both streams: no Nagle delay (the relay passes on what the peer wrote, when it wrote it) and
// non-blocking calls, since every wait is an explicit readiness wait.
void prepare(tcp::socket &socket) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);
}

// Reads at least one byte into `buffer`; 0 at the end of the stream.
asio::awaitable<std::size_t> receive(tcp::socket &socket, asio::mutable_buffer buffer) {
  for (;;) {
    asio::error_code error;
    const std::size_t got = socket.read_some(buffer, error);
    if (!error) co_return got;
    if (error == asio::error::eof) co_return 0;
    if (!would_block(error)) throw asio::system_error(error);
    co_await socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
  }
}

// Sends the whole buffer.
asio::awaitable<void> send(tcp::socket &socket, asio::const_buffer buffer) {
  while (buffer.size() > 0) {
    asio::error_code error;
    const std::size_t sent = socket.write_some(buffer, error);
    if (would_block(error)) {
      co_await socket.async_wait(tcp::socket::wait_write, asio::use_awaitable);
      continue;
    }
    if (error) throw asio::system_error(error);
    buffer += sent;
  }
}

asio::awaitable<void> send(tcp::socket &socket, const std::uint8_t *data, std::size_t size) {
  co_await send(socket, asio::buffer(data, size));
}

// Connects `connection.destination`; the error of the last attempt when none connects.
asio::awaitable<asio::error_code> connect(Connection &connection, const Destination &destination) {
  asio::error_code error;
  if (destination.is_address) {
    const auto address = asio::ip::make_address(destination.host, error);
    if (error) co_return error;
    co_await connection.destination.async_connect(tcp::endpoint(address, destination.port),
                                                  asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }
  auto results = co_await connection.resolver.async_resolve(destination.host, std::to_string(destination.port),
                                                            tcp::resolver::numeric_service,
                                                            asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return error;
  if (results.empty()) co_return asio::error::host_not_found;
  co_await asio::async_connect(connection.destination, results, asio::redirect_error(asio::use_awaitable, error));
  co_return error;
}

// The server side of the exchange; true when the destination is connected and the success
// reply sent. The client's bytes are read as they come (the parser takes them in the exact
// pieces it names); bytes after the request stay in the connection's input.
asio::awaitable<bool> handshake(Connection &connection, const std::optional<Credentials> &credentials) {
  HandshakeParser parser(credentials);
  auto &input = connection.input;
  for (;;) {
    const std::size_t want = parser.want();
    while (connection.input_end - connection.input_begin < want) {
      if (connection.input_begin > 0) {
        std::copy(input.begin() + static_cast<std::ptrdiff_t>(connection.input_begin),
                  input.begin() + static_cast<std::ptrdiff_t>(connection.input_end), input.begin());
        connection.input_end -= connection.input_begin;
        connection.input_begin = 0;
      }
      const std::size_t got = co_await receive(
          connection.client, asio::buffer(input.data() + connection.input_end, input.size() - connection.input_end));
      if (got == 0) co_return false;  // end of stream in the middle: no reply
      connection.input_end += got;
    }
    const auto outcome = parser.consume(std::span(input.data() + connection.input_begin, want));
    connection.input_begin += want;
    if (!parser.reply().empty()) co_await send(connection.client, parser.reply().data(), parser.reply().size());
    if (outcome == HandshakeParser::Outcome::fail) co_return false;
    if (outcome == HandshakeParser::Outcome::connect) break;
  }
  const asio::error_code error = co_await connect(connection, parser.destination());
  const auto reply = reply_bytes(error ? Rep::connection_refused : Rep::succeeded);
  co_await send(connection.client, reply.data(), reply.size());
  co_return !error;
}

// Copies one direction until its end (then the other side's sending half is shut down).
asio::awaitable<void> pump(tcp::socket &from, tcp::socket &to) {
  Direction direction(from, to);
  for (;;) {
    switch (direction.step()) {
      case Next::done:
        co_return;
      case Next::read:
        co_await from.async_wait(tcp::socket::wait_read, asio::use_awaitable);
        break;
      case Next::write:
        co_await to.async_wait(tcp::socket::wait_write, asio::use_awaitable);
        break;
      case Next::turn:
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        break;
    }
  }
}

asio::awaitable<void> serve(std::shared_ptr<Connection> connection, std::optional<Credentials> credentials,
                            std::chrono::milliseconds limit) {
  try {
    connection->deadline.expires_after(limit);
    connection->deadline.async_wait([weak = std::weak_ptr<Connection>(connection)](const asio::error_code &error) {
      auto live = weak.lock();
      if (error || !live || live->handshake_done) return;
      live->close_all();
    });
    prepare(connection->client);
    if (co_await handshake(*connection, credentials)) {
      connection->handshake_done = true;
      connection->deadline.cancel();
      prepare(connection->destination);
      if (connection->input_end > connection->input_begin) {
        co_await send(connection->destination, asio::buffer(connection->input.data() + connection->input_begin,
                                                            connection->input_end - connection->input_begin));
        connection->input_begin = connection->input_end = 0;
      }
      co_await (pump(connection->client, connection->destination) && pump(connection->destination, connection->client));
    }
  } catch (const std::exception &) {
    // Every failure ends only this connection, silently.
  }
  connection->close_all();
}

}  // namespace
Credentials random_credentials() {
  const auto hex = [] {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
      text += kDigits[byte >> 4];
      text += kDigits[byte & 15];
    }
    return text;
  };
  return Credentials{hex(), hex()};
}

struct Relay::Impl {
  asio::any_io_executor io_executor;  // connections get strands of their own on it
  asio::any_io_executor executor;     // the accept loop's strand
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  RelayOptions options;
  std::shared_ptr<std::counting_semaphore<>> slots;
  std::shared_ptr<std::atomic<std::size_t>> active = std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::size_t> served{0};
  std::mutex mutex;
  bool stopped = false;
  std::list<std::weak_ptr<Connection>> connections;

  explicit Impl(asio::any_io_executor ex)
      : io_executor(ex), executor(asio::make_strand(ex)), acceptor(executor), backoff(executor) {}

  // False when the relay stopped meanwhile.
  bool track(const std::shared_ptr<Connection> &connection) {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    connections.remove_if([](const std::weak_ptr<Connection> &weak) { return weak.expired(); });
    connections.push_back(connection);
    return true;
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      // Accepts without waiting while connections are queued (a page opens many at once); waits
      // for the listener only when none is.
      asio::error_code error;
      tcp::socket socket = self->acceptor.accept(asio::make_strand(self->io_executor), error);
      if (would_block(error)) {
        co_await self->acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, error));
        if (!self->acceptor.is_open()) co_return;
        if (!error) continue;
      }
      if (error) {
        if (!self->acceptor.is_open()) co_return;
        // One failed accept (out of descriptors, a connection reset while queued) must not end
        // the relay: pause briefly, then accept again.
        self->backoff.expires_after(self->options.accept_backoff);
        co_await self->backoff.async_wait(asio::redirect_error(asio::use_awaitable, error));
        if (!self->acceptor.is_open()) co_return;
        continue;
      }
      if (!self->slots->try_acquire()) {
        asio::error_code ignored;
        socket.close(ignored);
        continue;
      }
      auto connection = std::make_shared<Connection>(std::move(socket), self->slots, self->active);
      self->served.fetch_add(1);
      if (!self->track(connection)) {
        connection->close_all();
        co_return;
      }
      auto connection_executor = connection->client.get_executor();
      asio::co_spawn(connection_executor, serve(connection, self->options.credentials, self->options.handshake_limit),
                     asio::detached);
    }
  }
};

Result<std::shared_ptr<Relay>> Relay::start(asio::any_io_executor executor, RelayOptions options) {
  auto impl = std::make_shared<Impl>(executor);
  impl->options = options;
  impl->slots = std::make_shared<std::counting_semaphore<>>(static_cast<std::ptrdiff_t>(options.max_connections));
  asio::error_code error;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(loopback.protocol(), error);
  if (!error) impl->acceptor.bind(loopback, error);
  if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) impl->acceptor.non_blocking(true, error);
  if (error) return fail(NativeError::from_io(error));
  const tcp::endpoint local = impl->acceptor.local_endpoint(error);
  if (error) {
    asio::error_code ignored;
    impl->acceptor.close(ignored);
    return fail(NativeError::from_io(error));
  }
  asio::co_spawn(impl->executor, Impl::accept_loop(impl), asio::detached);
  return std::make_shared<Relay>(impl, local.port(), std::move(options));
}

std::string Relay::proxy_url() const {
  std::string url = "socks5://";
  if (options_.credentials) url += options_.credentials->username + ":" + options_.credentials->password + "@";
  return url + "127.0.0.1:" + std::to_string(port_);
}

std::size_t Relay::active_connections() const { return impl_->active->load(); }
std::size_t Relay::served_connections() const { return impl_->served.load(); }

void Relay::stop() {
  std::list<std::weak_ptr<Connection>> connections;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    connections.swap(impl_->connections);
  }
  asio::dispatch(impl_->executor, [impl = impl_] {
    asio::error_code ignored;
    impl->acceptor.close(ignored);
    impl->backoff.cancel();
  });
  for (auto &weak : connections) {
    if (auto connection = weak.lock()) {
      asio::dispatch(connection->client.get_executor(), [connection] { connection->close_all(); });
    }
  }
}

Relay::~Relay() { stop(); }

}  // namespace direct_proxy
