#include <gtest/gtest.h>

#include <filesystem>

#include <sstream>

#include <set>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "network/direct_proxy.h"
#include "support/https_server.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The relay's run time: an io_context on two threads for the test's lifetime.
class RelayRuntime {
 public:
  RelayRuntime() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~RelayRuntime() {
    work_.reset();
    io_.stop();
    for (auto &thread : threads_) thread.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A raw client socket with bounded waits, so that a fault fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient &) = delete;
  bool connected() const { return connected_; }
  void send(const Bytes &bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void send(std::string_view text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `count` bytes arrived, the peer closed, or `wait` passed without data.
  Bytes read(std::size_t count, std::chrono::milliseconds wait = 5s) {
    Bytes got;
    while (got.size() < count) {
      pollfd poll_fd{fd_, POLLIN, 0};
      if (::poll(&poll_fd, 1, static_cast<int>(wait.count())) <= 0) break;
      std::uint8_t buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - got.size()), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }
  // True when the peer closes (end of stream or reset) within `wait`, with no data before it.
  bool closed_without_data(std::chrono::milliseconds wait = 5s) {
    const Bytes extra = read(1, wait);
    return extra.empty() && closed_;
  }
  std::string read_all(std::chrono::milliseconds wait = 5s) {
    Bytes all = read(SIZE_MAX, wait);
    return std::string(all.begin(), all.end());
  }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

Bytes reply(std::uint8_t rep) { return {0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

// The method choice "no authentication" and the success reply.
Bytes join_reply() { return {0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

Bytes connect_request(std::uint16_t port) {
  return {0x05,
          0x01,
          0x00,
          0x01,
          127,
          0,
          0,
          1,
          static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port & 0xff)};
}

Bytes domain_request(std::string_view name, std::uint16_t port) {
  Bytes bytes = {0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(name.size())};
  bytes.insert(bytes.end(), name.begin(), name.end());
  bytes.push_back(static_cast<std::uint8_t>(port >> 8));
  bytes.push_back(static_cast<std::uint8_t>(port & 0xff));
  return bytes;
}

std::uint16_t closed_port() {
  test_support::HttpsServer gone;
  return gone.port();
}

class RelayTest : public ::testing::Test {
 protected:
  std::shared_ptr<direct_proxy::Relay> start(direct_proxy::RelayOptions options = {}) {
    auto relay = direct_proxy::Relay::start(runtime_.executor(), std::move(options));
    EXPECT_TRUE(relay);
    return relay ? *relay : nullptr;
  }
  RelayRuntime runtime_;
};

TEST_F(RelayTest, AnswersEachHandshakeByteForByte) {
  test_support::HttpsServer destination(
      [](const test_support::RecordedRequest &) { return test_support::Reply::text(200, "hi"); });
  const std::uint16_t refused = closed_port();
  auto relay = start();
  ASSERT_TRUE(relay);
  struct Case {
    const char *name;
    std::vector<Bytes> sends;  // sent one after the other
    Bytes expected;            // everything the relay sends
    bool closes;               // the relay then closes the connection
  };
  const Bytes no_auth_ok = {0x05, 0x00};
  const Bytes no_method = {0x05, 0xFF};
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const std::vector<Case> cases = {
      {"greeting 05 01 00", {{0x05, 0x01, 0x00}}, no_auth_ok, false},
      {"greeting 05 02 02 00", {{0x05, 0x02, 0x02, 0x00}}, no_auth_ok, false},
      {"greeting without method 00", {{0x05, 0x01, 0x02}}, no_method, true},
      {"greeting with no methods", {{0x05, 0x00}}, no_method, true},
      {"greeting of version 4", {{0x04, 0x01, 0x00}}, {}, true},
      {"command BIND, address not read",
       {{0x05, 0x01, 0x00}, {0x05, 0x02, 0x00, 0x01}},
       join({no_auth_ok, reply(0x07)}),
       true},
      {"reserved byte 01", {{0x05, 0x01, 0x00}, {0x05, 0x01, 0x01, 0x01, 127, 0, 0, 1, 0, 80}}, no_auth_ok, true},
      {"request of version 4", {{0x05, 0x01, 0x00}, {0x04, 0x01, 0x00, 0x01}}, no_auth_ok, true},
      {"address type 05", {{0x05, 0x01, 0x00}, {0x05, 0x01, 0x00, 0x05}}, join({no_auth_ok, reply(0x08)}), true},
      {"domain of length 0", {{0x05, 0x01, 0x00}, {0x05, 0x01, 0x00, 0x03, 0x00}}, no_auth_ok, true},
      {"domain not UTF-8", {{0x05, 0x01, 0x00}, {0x05, 0x01, 0x00, 0x03, 0x02, 0xC3, 0x28, 0, 80}}, no_auth_ok, true},
      {"domain with NUL",
       {{0x05, 0x01, 0x00}, domain_request(std::string("localhost\0.evil", 15), destination.port())},
       join({no_auth_ok, reply(0x05)}),
       true},
      {"nothing listens", {{0x05, 0x01, 0x00}, connect_request(refused)}, join({no_auth_ok, reply(0x05)}), true},
      {"name does not resolve",
       {{0x05, 0x01, 0x00}, domain_request("no-such-host.invalid", 80)},
       join({no_auth_ok, reply(0x05)}),
       true},
      {"IPv4 connect",
       {{0x05, 0x01, 0x00}, connect_request(destination.port())},
       join({no_auth_ok, reply(0x00)}),
       false},
      {"domain connect",
       {{0x05, 0x01, 0x00}, domain_request("localhost", destination.port())},
       join({no_auth_ok, reply(0x00)}),
       false},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    RawClient client(relay->port());
    ASSERT_TRUE(client.connected());
    for (const auto &bytes : test.sends) client.send(bytes);
    EXPECT_EQ(client.read(test.expected.size()), test.expected);
    if (test.closes) {
      EXPECT_TRUE(client.closed_without_data());
    } else {
      EXPECT_TRUE(client.read(1, 100ms).empty()) << "nothing more before the client goes on";
    }
  }
}

TEST_F(RelayTest, IPv6DestinationIsConnectedDirectly) {
  // Nothing listens on [::1] port `refused` (or IPv6 is off): either way the reply is 05.
  const std::uint16_t refused = closed_port();
  auto relay = start();
  ASSERT_TRUE(relay);
  RawClient client(relay->port());
  Bytes request = {0x05,
                   0x01,
                   0x00,
                   0x04,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   1,
                   static_cast<std::uint8_t>(refused >> 8),
                   static_cast<std::uint8_t>(refused & 0xff)};
  client.send(Bytes{0x05, 0x01, 0x00});
  client.send(request);
  Bytes expected = {0x05, 0x00};
  const Bytes refusal = reply(0x05);
  expected.insert(expected.end(), refusal.begin(), refusal.end());
  EXPECT_EQ(client.read(12), expected);
}

TEST_F(RelayTest, RequiredCredentialsAdmitOnlyTheirHolder) {
  test_support::HttpsServer destination(
      [](const test_support::RecordedRequest &) { return test_support::Reply::text(200, "hi"); });
  direct_proxy::RelayOptions options;
  options.credentials = direct_proxy::Credentials{"user", "secret"};
  auto relay = start(options);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->proxy_url(), "socks5://user:secret@127.0.0.1:" + std::to_string(relay->port()));
  auto auth = [](std::string_view user, std::string_view password) {
    Bytes bytes = {0x01, static_cast<std::uint8_t>(user.size())};
    bytes.insert(bytes.end(), user.begin(), user.end());
    bytes.push_back(static_cast<std::uint8_t>(password.size()));
    bytes.insert(bytes.end(), password.begin(), password.end());
    return bytes;
  };
  struct Case {
    const char *name;
    std::vector<Bytes> sends;
    Bytes expected;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"no authentication offered", {{0x05, 0x01, 0x00}}, {0x05, 0xFF}, true},
      {"wrong password", {{0x05, 0x02, 0x00, 0x02}, auth("user", "secreT")}, {0x05, 0x02, 0x01, 0x01}, true},
      {"wrong user", {{0x05, 0x01, 0x02}, auth("usr", "secret")}, {0x05, 0x02, 0x01, 0x01}, true},
      {"empty user", {{0x05, 0x01, 0x02}, {0x01, 0x00}}, {0x05, 0x02, 0x01, 0x01}, true},
      {"right pair",
       {{0x05, 0x01, 0x02}, auth("user", "secret"), connect_request(destination.port())},
       {0x05, 0x02, 0x01, 0x00, 0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
       false},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    RawClient client(relay->port());
    for (const auto &bytes : test.sends) client.send(bytes);
    EXPECT_EQ(client.read(test.expected.size()), test.expected);
    if (test.closes) {
      EXPECT_TRUE(client.closed_without_data());
    }
  }
  const auto made = direct_proxy::random_credentials();
  EXPECT_EQ(made.username.size(), 32u);
  EXPECT_EQ(made.password.size(), 32u);
  EXPECT_NE(made.username, direct_proxy::random_credentials().username);
}

TEST_F(RelayTest, HalfCloseStillDeliversTheDestinationsAnswer) {
  test_support::HttpsServer destination([](const test_support::RecordedRequest &request) {
    test_support::Reply reply = test_support::Reply::text(200, "body of " + request.target);
    reply.mode = test_support::Reply::Mode::no_length;  // ends with the connection
    reply.delay = 100ms;                                // answers after the client's half-close
    return reply;
  });
  auto relay = start();
  ASSERT_TRUE(relay);
  RawClient client(relay->port());
  client.send(Bytes{0x05, 0x01, 0x00});
  client.send(connect_request(destination.port()));
  ASSERT_EQ(client.read(12).size(), 12u);
  client.send(std::string_view("GET /half HTTP/1.1\r\nHost: x\r\n\r\n"));
  client.shutdown_send();
  const std::string answer = client.read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_TRUE(answer.ends_with("body of /half")) << answer;
}

std::string sha256_hex(const std::string &data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

TEST_F(RelayTest, CurlThroughTheRelayFetchesAFileUnchanged) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  std::string file(1 << 20, '\0');
  std::uint32_t state = 12345;
  for (char &c : file) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  test_support::HttpsServer destination([&](const test_support::RecordedRequest &) {
    test_support::Reply reply = test_support::Reply::text(200, file, "application/octet-stream");
    reply.slow_chunk = 64 * 1024;
    return reply;
  });
  auto relay = start();
  ASSERT_TRUE(relay);
  char directory[] = "/tmp/qv-relay-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string output = std::string(directory) + "/file";
  const std::string command =
      "curl -sS --fail --noproxy '' --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(relay->port()) +
      " -o " + output + " http://localhost:" + std::to_string(destination.port()) + "/file";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(output, std::ios::binary);
  const std::string fetched((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(directory);
  EXPECT_EQ(fetched.size(), file.size());
  EXPECT_EQ(sha256_hex(fetched), sha256_hex(file));
}

TEST_F(RelayTest, BytesSentTogetherWithTheHandshakeReachTheDestination) {
  test_support::HttpsServer destination([](const test_support::RecordedRequest &request) {
    test_support::Reply reply = test_support::Reply::text(200, "body of " + request.target);
    reply.mode = test_support::Reply::Mode::no_length;
    return reply;
  });
  const direct_proxy::Credentials credentials{"user", "secret"};
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const Bytes auth = {0x01, 4, 'u', 's', 'e', 'r', 6, 's', 'e', 'c', 'r', 'e', 't'};
  const std::string_view get = "GET /early HTTP/1.1\r\nHost: x\r\n\r\n";
  const Bytes request_bytes(get.begin(), get.end());
  struct Case {
    const char *name;
    bool with_credentials;
    Bytes prelude;  // greeting (and authentication) and request, in one send with the request
    Bytes answers;  // what the relay answers before the destination's bytes
  };
  const std::vector<Case> cases = {
      {"no authentication", false, join({{0x05, 0x01, 0x00}}), join({{0x05, 0x00}, reply(0x00)})},
      {"with credentials", true, join({{0x05, 0x01, 0x02}, auth}), join({{0x05, 0x02, 0x01, 0x00}, reply(0x00)})},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    direct_proxy::RelayOptions options;
    if (test.with_credentials) options.credentials = credentials;
    auto relay = start(options);
    ASSERT_TRUE(relay);
    RawClient client(relay->port());
    client.send(join({test.prelude, connect_request(destination.port()), request_bytes}));
    EXPECT_EQ(client.read(test.answers.size()), test.answers);
    const std::string answer = client.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(answer.ends_with("body of /early")) << answer;
  }
}

// A destination that sends back what it receives, until the client's end of stream.
class EchoServer {
 public:
  EchoServer() : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0)
      std::abort();
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::vector<char> buffer(1 << 16);
      for (ssize_t got; (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t n = ::send(fd, buffer.data() + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += n;
        }
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(RelayTest, LargeStreamsCrossBothWaysUnchangedWhileTheReaderLagsBehind) {
  EchoServer echo;
  auto relay = start();
  ASSERT_TRUE(relay);
  RawClient client(relay->port());
  client.send(Bytes{0x05, 0x01, 0x00});
  client.send(connect_request(echo.port()));
  ASSERT_EQ(client.read(12), join_reply());
  // 24 MiB of a pseudo-random stream, written in pieces of varying size while the reader takes
  // its time, so that every buffer on the way fills and the relay has to wait for the writer.
  constexpr std::size_t kTotal = 24u << 20;
  std::string data(kTotal, '\0');
  std::uint32_t state = 99;
  for (char &c : data) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  std::thread writer([&] {
    std::size_t offset = 0;
    std::size_t piece = 1;
    while (offset < data.size()) {
      const std::size_t size = std::min(piece, data.size() - offset);
      client.send(std::string_view(data).substr(offset, size));
      offset += size;
      piece = piece * 7 % 300'000 + 1;
    }
    client.shutdown_send();
  });
  std::string echoed;
  echoed.reserve(kTotal);
  while (echoed.size() < kTotal) {
    const Bytes got = client.read(std::min<std::size_t>(1 << 20, kTotal - echoed.size()), 10s);
    if (got.empty()) break;
    echoed.append(got.begin(), got.end());
    if (echoed.size() < (4u << 20)) std::this_thread::sleep_for(2ms);  // lags at first
  }
  writer.join();
  EXPECT_EQ(echoed.size(), kTotal);
  EXPECT_EQ(sha256_hex(echoed), sha256_hex(data));
  EXPECT_TRUE(client.closed_without_data());
}

// Waits (bounded) until the relay holds `count` connections.
bool wait_for_active(const direct_proxy::Relay &relay, std::size_t count) {
  for (int i = 0; i < 500 && relay.active_connections() != count; ++i) std::this_thread::sleep_for(10ms);
  return relay.active_connections() == count;
}

TEST_F(RelayTest, ConnectionBeyondTheLimitIsClosedAtOnceAndServedAfterASlotFrees) {
  direct_proxy::RelayOptions options;
  options.max_connections = 128;
  auto relay = start(options);
  ASSERT_TRUE(relay);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 128; ++i) {
    held.push_back(std::make_unique<RawClient>(relay->port()));
    ASSERT_TRUE(held.back()->connected());
  }
  ASSERT_TRUE(wait_for_active(*relay, 128));
  {
    RawClient extra(relay->port());
    extra.send(Bytes{0x05, 0x01, 0x00});
    EXPECT_TRUE(extra.closed_without_data());
  }
  held.pop_back();
  ASSERT_TRUE(wait_for_active(*relay, 127));
  RawClient again(relay->port());
  again.send(Bytes{0x05, 0x01, 0x00});
  EXPECT_EQ(again.read(2), (Bytes{0x05, 0x00}));
}

TEST_F(RelayTest, SilentOrStalledClientIsClosedAtTheHandshakeLimit) {
  direct_proxy::RelayOptions options;
  options.handshake_limit = 200ms;
  auto relay = start(options);
  ASSERT_TRUE(relay);
  RawClient silent(relay->port());
  RawClient stalled(relay->port());
  stalled.send(Bytes{0x05, 0x01, 0x00});
  stalled.send(Bytes{0x05, 0x01, 0x00, 0x01, 127});  // stops in the middle of the address
  EXPECT_TRUE(silent.closed_without_data(10s));
  EXPECT_EQ(stalled.read(2), (Bytes{0x05, 0x00}));
  EXPECT_TRUE(stalled.closed_without_data(10s));
  EXPECT_TRUE(wait_for_active(*relay, 0));
}

TEST_F(RelayTest, FailedAcceptDoesNotEndTheRelay) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime checks need descriptors of their own (a pipe probes whether memory
  // is readable), which this test takes away from the process.
  GTEST_SKIP() << "runs only without sanitizers: the descriptor limit starves their checks";
#endif
  direct_proxy::RelayOptions options;
  options.accept_backoff = 20ms;
  auto relay = start(options);
  ASSERT_TRUE(relay);
  // The client's socket exists before the limit drops, so only the relay's accept runs out of
  // descriptors.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(relay->port());
  const int connected = ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address);
  std::this_thread::sleep_for(100ms);  // lets a few accepts fail
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(connected, 0);
  const std::uint8_t greeting[] = {0x05, 0x01, 0x00};
  ASSERT_EQ(::send(client, greeting, sizeof greeting, MSG_NOSIGNAL), 3);
  pollfd poll_fd{client, POLLIN, 0};
  ASSERT_EQ(::poll(&poll_fd, 1, 5000), 1);
  std::uint8_t answer[2] = {};
  EXPECT_EQ(::recv(client, answer, 2, 0), 2);
  EXPECT_EQ(answer[0], 0x05);
  EXPECT_EQ(answer[1], 0x00);
  ::close(client);
  RawClient later(relay->port());
  later.send(Bytes{0x05, 0x01, 0x00});
  EXPECT_EQ(later.read(2), (Bytes{0x05, 0x00}));
}

// True when a socket of this process listens on TCP `port` (from /proc: the process's socket
// inodes, and the kernel's table of IPv4 sockets in state LISTEN).
bool process_listens_on(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    auto colon = local.find(':');
    if (state == "0A" && colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port &&
        inodes.count(inode))
      return true;
  }
  return false;
}

TEST_F(RelayTest, StopClosesTheListenerAndEveryConnection) {
  auto relay = start();
  ASSERT_TRUE(relay);
  RawClient open(relay->port());
  ASSERT_TRUE(wait_for_active(*relay, 1));
  relay->stop();
  EXPECT_TRUE(open.closed_without_data());
  // Another test running at the same time may be given the freed port number, so a refused
  // connection proves nothing; ask whether this process still listens on it. The listener is
  // closed on the relay's executor, an instant after `stop` returns.
  bool listening = true;
  for (int i = 0; i < 200 && listening; ++i) {
    listening = process_listens_on(relay->port());
    if (listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(listening);
}

}  // namespace
