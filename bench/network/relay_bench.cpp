// The loopback SOCKS5 relay against a direct connection to the same local source, in one run:
// throughput of a 1 GiB stream and the connect latency the handshake adds, without
// authentication and with the credentials the application gives its relay. Each figure is the
// best of three rounds (direct and relay in turn), so that a busy machine disturbs it less.
// Prints the ratios.
//
//   relay_bench [MiB to stream, default 1024] [connections for the latency, default 300]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "network/direct_proxy.h"

namespace {

using Clock = std::chrono::steady_clock;

// Binds to port 0, since `address` starts zeroed and sin_port is not set, so the kernel picks a
// free port. getsockname then reads the choice back into `port` in host byte order.
int listen_loopback(std::uint16_t &port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 512) != 0) std::abort();
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Without TCP_NODELAY the small handshake writes could be held back until earlier data is
  // acknowledged, and that delay would be counted as connect latency.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) std::abort();
  return fd;
}

// One recv may return only part of a message, so this loops until `size` bytes have arrived. A
// peer that closes early gives 0 and ends the program, as an error does.
void read_exactly(int fd, void *buffer, std::size_t size) {
  auto *bytes = static_cast<char *>(buffer);
  while (size > 0) {
    const ssize_t got = ::recv(fd, bytes, size, 0);
    if (got <= 0) std::abort();
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
}

// The source: each connection first reads one byte naming the job ('B' bulk, 'P' ping), then
// gets `bulk_bytes` or one byte, and is closed.
class Source {
 public:
  explicit Source(std::uint64_t bulk_bytes) : bulk_bytes_(bulk_bytes), listener_(listen_loopback(port_)) {
    thread_ = std::thread([this] { run(); });
  }
  // The flag must be set before the connection is made. That connection only wakes the blocked
  // accept; if run() still saw the flag unset, it would read no job, go back to accept and the
  // join would never return.
  ~Source() {
    stopping_ = true;
    ::close(connect_loopback(port_));
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    std::vector<char> chunk(1 << 20, 'x');
    while (true) {
      // Connections are served one after another on this thread: the next accept waits until the
      // current job has been sent and its socket closed. Later arrivals wait in the listen
      // backlog.
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      char job = 0;
      if (::recv(fd, &job, 1, 0) == 1) {
        std::uint64_t left = job == 'B' ? bulk_bytes_ : 1;
        while (left > 0) {
          // The last piece may be shorter than the chunk. With 2.5 MiB left, the pieces offered
          // are 1 MiB, 1 MiB and 0.5 MiB if each send takes all it is given; `left` drops by what
          // was really sent.
          const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
          // MSG_NOSIGNAL turns a closed peer into an error return, which ends the loop; otherwise
          // SIGPIPE would kill the benchmark.
          const ssize_t sent = ::send(fd, chunk.data(), piece, MSG_NOSIGNAL);
          if (sent <= 0) break;
          left -= static_cast<std::uint64_t>(sent);
        }
      }
      ::close(fd);
    }
  }

  std::uint64_t bulk_bytes_;
  // Must stay declared before listener_. Members are initialised in declaration order, and
  // listener_'s initialiser writes the chosen port here; in the other order the `= 0` would wipe
  // it out.
  std::uint16_t port_ = 0;
  int listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// How a stream reaches the source: directly (no relay port), or through the relay, with the
// credentials when it requires them.
struct Road {
  std::optional<std::uint16_t> relay_port;
  // Looked at only when relay_port is set; a direct road ignores it.
  std::optional<direct_proxy::Credentials> credentials;
};

// Opens a stream to the source along `road` (handshake included).
int open_stream(std::uint16_t source_port, const Road &road) {
  // The caller owns the returned socket and must close it. On either road the next byte it sends
  // is the job byte for the source.
  if (!road.relay_port) return connect_loopback(source_port);
  const int fd = connect_loopback(*road.relay_port);
  // SOCKS version 5 offering a single method: 2 is username and password, 0 is no authentication.
  // Offering just one leaves the relay nothing else to pick.
  std::string greeting = {0x05, 0x01, static_cast<char>(road.credentials ? 0x02 : 0x00)};
  ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
  unsigned char method[2];
  read_exactly(fd, method, 2);
  if (road.credentials) {
    // Username/password message: version 1, then each field after a one-byte length, so neither
    // may exceed 255 bytes. User "ab" with password "xyz" becomes 01 02 'a' 'b' 03 'x' 'y' 'z',
    // eight bytes.
    std::string auth = {0x01, static_cast<char>(road.credentials->username.size())};
    auth += road.credentials->username;
    auth += static_cast<char>(road.credentials->password.size());
    auth += road.credentials->password;
    ::send(fd, auth.data(), auth.size(), MSG_NOSIGNAL);
    unsigned char status[2];
    read_exactly(fd, status, 2);
    if (status[1] != 0x00) std::abort();
  }
  const unsigned char request[] = {0x05,
                                   0x01,
                                   0x00,
                                   0x01,
                                   127,
                                   0,
                                   0,
                                   1,
                                   static_cast<unsigned char>(source_port >> 8),
                                   static_cast<unsigned char>(source_port & 0xff)};
  ::send(fd, request, sizeof request, MSG_NOSIGNAL);
  // Four header bytes, a four-byte IPv4 address and a two-byte port. Reading exactly ten leaves
  // the stream positioned at the source's first byte; the size holds only for an IPv4 reply.
  unsigned char reply[10];
  read_exactly(fd, reply, 10);
  if (reply[1] != 0x00) std::abort();
  return fd;
}

// The clock starts before the stream is opened, so the handshake is part of the time. On a large
// stream it hardly weighs.
double stream_seconds(std::uint16_t source_port, const Road &road, std::uint64_t expected) {
  const auto start = Clock::now();
  const int fd = open_stream(source_port, road);
  ::send(fd, "B", 1, MSG_NOSIGNAL);
  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  // The source closes the socket after its last byte, which makes recv return 0 and ends the loop.
  // An error ends it too, so the total is compared below to reject a cut-off stream.
  for (ssize_t got; (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += static_cast<std::uint64_t>(got);
  ::close(fd);
  if (total != expected) {
    std::fprintf(stderr, "received %llu of %llu bytes\n", static_cast<unsigned long long>(total),
                 static_cast<unsigned long long>(expected));
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Mean seconds for one open, ping and close. Waiting for the answer byte proves that the path
// reaches the source's accept loop, not just the relay or the listen backlog. `rounds` divides the
// total, so it must be above zero.
double connect_seconds(std::uint16_t source_port, const Road &road, int rounds) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    const int fd = open_stream(source_port, road);
    ::send(fd, "P", 1, MSG_NOSIGNAL);
    char byte;
    read_exactly(fd, &byte, 1);
    ::close(fd);
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

// The best of three rounds of `direct` and `relay`, run in turn.
template <class Measure>
std::pair<double, double> best_of_three(Measure measure, const Road &direct, const Road &relay) {
  double best_direct = 1e9;
  double best_relay = 1e9;
  for (int round = 0; round < 3; ++round) {
    best_direct = std::min(best_direct, measure(direct));
    best_relay = std::min(best_relay, measure(relay));
  }
  return {best_direct, best_relay};
}

}  // namespace

int main(int argc, char **argv) {
  const std::uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 300;
  const std::uint64_t bytes = mebibytes << 20;

  // As the application runs it: four workers.
  asio::io_context io;
  // Keeps io.run() from returning in the workers while no handler is pending, as is the case
  // before the first relay starts.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  auto open = direct_proxy::Relay::start(io.get_executor());
  direct_proxy::RelayOptions guarded;
  guarded.credentials = direct_proxy::random_credentials();
  auto locked = direct_proxy::Relay::start(io.get_executor(), guarded);
  if (!open || !locked) {
    // If `open` started, the failure must be that of `locked`; otherwise the error of `open` is
    // printed.
    std::fprintf(stderr, "relay: %s\n", (open ? locked : open).error().message.c_str());
    return 1;
  }
  Source source(bytes);
  const Road direct;
  const Road relay{(*open)->port(), std::nullopt};
  // These must be the same credentials that were given to `locked` above, or the handshake in
  // open_stream aborts.
  const Road with_credentials{(*locked)->port(), guarded.credentials};

  // One warm-up of each, then the measured runs.
  for (const Road *road : {&direct, &relay, &with_credentials}) connect_seconds(source.port(), *road, 10);
  const auto [direct_stream, relay_stream] =
      best_of_three([&](const Road &road) { return stream_seconds(source.port(), road, bytes); }, direct, relay);
  const auto connect = [&](const Road &road) { return connect_seconds(source.port(), road, rounds); };
  const auto [direct_connect, relay_connect] = best_of_three(connect, direct, relay);
  // The direct road is measured again here, so that the figure the credentials are compared with
  // comes from the same alternating rounds.
  const auto [direct_connect_2, locked_connect] = best_of_three(connect, direct, with_credentials);

  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("stream %.0f MiB: direct %.3f s (%.0f MiB/s), relay %.3f s (%.0f MiB/s), relay/direct time ratio %.2f\n",
              mib, direct_stream, mib / direct_stream, relay_stream, mib / relay_stream, relay_stream / direct_stream);
  std::printf("connect (%d rounds): direct %.1f us, relay %.1f us, added %.1f us, relay/direct ratio %.2f\n", rounds,
              direct_connect * 1e6, relay_connect * 1e6, (relay_connect - direct_connect) * 1e6,
              relay_connect / direct_connect);
  std::printf(
      "connect with credentials (%d rounds): direct %.1f us, relay %.1f us, added %.1f us, relay/direct ratio %.2f\n",
      rounds, direct_connect_2 * 1e6, locked_connect * 1e6, (locked_connect - direct_connect_2) * 1e6,
      locked_connect / direct_connect_2);

  (*open)->stop();
  (*locked)->stop();
  // Dropping the guard lets run() finish once it is out of work, and stop() makes it return even
  // with handlers still pending. Both come before the joins, which wait for the workers to leave
  // run().
  work.reset();
  io.stop();
  for (auto &thread : threads) thread.join();
  return 0;
}
