#include "network/direct_proxy.h"

#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <semaphore>

#include <openssl/rand.h>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace direct_proxy {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kCopyBufferBytes = 8192;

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

struct Connection {
  tcp::socket client;
  tcp::socket destination;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  Permit permit;
  bool handshake_done = false;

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

asio::awaitable<void> send(tcp::socket &socket, const std::uint8_t *data, std::size_t size) {
  co_await asio::async_write(socket, asio::buffer(data, size), asio::use_awaitable);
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
// reply sent.
asio::awaitable<bool> handshake(Connection &connection, const std::optional<Credentials> &credentials) {
  HandshakeParser parser(credentials);
  std::array<std::uint8_t, 255> buffer{};
  for (;;) {
    const std::size_t want = parser.want();
    co_await asio::async_read(connection.client, asio::buffer(buffer.data(), want), asio::use_awaitable);
    const auto outcome = parser.consume(std::span(buffer.data(), want));
    if (!parser.reply().empty()) co_await send(connection.client, parser.reply().data(), parser.reply().size());
    if (outcome == HandshakeParser::Outcome::fail) co_return false;
    if (outcome == HandshakeParser::Outcome::connect) break;
  }
  const asio::error_code error = co_await connect(connection, parser.destination());
  const auto reply = reply_bytes(error ? Rep::connection_refused : Rep::succeeded);
  co_await send(connection.client, reply.data(), reply.size());
  co_return !error;
}

// Copies one direction; at its end of stream, half-closes the other side.
asio::awaitable<void> pump(tcp::socket &from, tcp::socket &to) {
  std::array<char, kCopyBufferBytes> buffer;
  for (;;) {
    asio::error_code error;
    const std::size_t got =
        co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send);
      co_return;
    }
    if (error) throw asio::system_error(error);
    co_await asio::async_write(to, asio::buffer(buffer.data(), got), asio::use_awaitable);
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
    if (co_await handshake(*connection, credentials)) {
      connection->handshake_done = true;
      connection->deadline.cancel();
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
      asio::error_code error;
      tcp::socket socket = co_await self->acceptor.async_accept(asio::make_strand(self->io_executor),
                                                                asio::redirect_error(asio::use_awaitable, error));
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
