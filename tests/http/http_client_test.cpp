/*
 * Runs the blocking and the asynchronous HTTP client against servers started inside the test
 * process, and compares what the caller receives with what the server recorded. A test starts a
 * server with a handler that maps a recorded request to a reply, sends through a client built from
 * the fixture's options, then checks the result or the error code. Several handlers leave the
 * answer out or slow it down, so that time limits, cancel flags and client destruction have a
 * transfer in flight to end. Where a second thread triggers the cancel, it first waits for the
 * server to see the request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "support/http_client.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using support::http::AsyncClient;
using support::http::BodySink;
using support::http::Client;
using support::http::ClientOptions;
using support::http::Header;
using support::http::ProxyPolicy;
using support::http::Request;
using support::http::Response;
using test_support::HttpsServer;
using test_support::RecordedRequest;
using test_support::Reply;

// The CA is shared by the whole suite. gtest calls SetUpTestSuite before the first test, so ca_ is
// set by the time a test body asks for a certificate, and it stays null until then.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = &test_support::process_ca(); }

  // Overwrites ca_file and proxy in whatever is passed in, so a proxy configured on the
  // developer's machine cannot divert a test. A test that wants a proxy has to set the policy on
  // the returned options, not on the argument.
  static ClientOptions trusting(ClientOptions options = {}) {
    options.ca_file = ca_->ca_file().string();
    options.proxy = ProxyPolicy::none;
    return options;
  }

  static const test_support::TestCa *ca_;
};
const test_support::TestCa *HttpClientTest::ca_ = nullptr;

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // Keeps the name as a bare pointer until the destructor runs, so the name must outlive the
  // object; the tests here pass string literals. The value is free to go away once the constructor
  // returns.
  ScopedEnv(const char *name, const char *value) : name_(name) {
    // The old value is copied before the variable is changed, because the pointer from getenv may
    // no longer be valid after setenv or unsetenv.
    if (const char *old = std::getenv(name)) old_ = old;
    // A null value means the variable is absent while the object lives, which is not the same as
    // set to an empty text.
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again rather than left empty, since code that
  // reads it may tell the two apart.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char *name_;
  std::optional<std::string> old_;
};

TEST_F(HttpClientTest, SendsHeadersInOrderAndReturnsTheAnswerAsReceived) {
  // The handler runs in the server for a received request. Set-Cookie appears twice and X-B comes
  // before X-A, so a client that merged or sorted headers would be noticed.
  HttpsServer server(ca_->localhost(), [](const RecordedRequest &) {
    Reply reply = Reply::text(201, "made");
    reply.reason = "Created";
    reply.headers = {{"X-B", "2"}, {"X-A", "1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    return reply;
  });
  Client client(trusting());
  Request request{"POST", server.url("/v1/login?x=1"), {{"x-z", "last?"}, {"x-a", "first"}, {"x-lang", ""}}, "a=b"};
  auto response = client.send(request);
  ASSERT_TRUE(response) << response.error().debug();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->reason, "Created");
  EXPECT_EQ(response->body, "made");
  EXPECT_EQ(response->content_length(), 4u);
  const std::vector<Header> expected_tail = {{"X-B", "2"}, {"X-A", "1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
  // Stops the test before begin() + 4 below could pass the end of the vector. Further headers may
  // follow the four, and their content is left open.
  ASSERT_GE(response->headers.size(), 4u);
  EXPECT_EQ(std::vector<Header>(response->headers.begin(), response->headers.begin() + 4), expected_tail);
  // The lookup ignores case and returns the first of several equal names: a=1, not b=2.
  EXPECT_EQ(response->header("set-cookie"), "a=1");

  ASSERT_EQ(server.request_count(), 1u);
  const RecordedRequest recorded = server.requests()[0];
  EXPECT_EQ(recorded.method, "POST");
  EXPECT_EQ(recorded.target, "/v1/login?x=1");
  EXPECT_EQ(recorded.body, "a=b");
  // Headers that an HTTP library may add by itself must not reach the server unless the caller
  // gave them.
  EXPECT_FALSE(recorded.header("User-Agent"));
  EXPECT_FALSE(recorded.header("Expect"));
  // A header with an empty value must be sent as an empty header, not dropped. Were it missing,
  // the lookup would not equal an empty text.
  EXPECT_EQ(recorded.header("x-lang"), "");
  // Our headers keep their relative order.
  std::vector<std::string> ours;
  // Filtering on the lower-case prefix ignores what the client has to add, such as the host. The
  // comparison below also shows that names arrive in the case the caller wrote, and unsorted: x-z
  // stays ahead of x-a.
  for (const auto &[name, value] : recorded.headers) {
    if (name.starts_with("x-")) ours.push_back(name);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"x-z", "x-a", "x-lang"}));
}

TEST_F(HttpClientTest, RefusesUntrustedCertificatesAndWrongHostNames) {
  struct Case {
    const char *name;
    test_support::TlsIdentity identity;
    bool use_test_ca;
  };
  const Case cases[] = {
      {"self-signed", ca_->untrusted(), true},
      {"other host name", ca_->other_host(), true},
      {"system trust store only", ca_->localhost(), false},
  };
  for (const auto &test : cases) {
    HttpsServer server(test.identity, [](const RecordedRequest &) { return Reply::text(200, "x"); });
    ClientOptions options = trusting();
    // The certificate here is right for localhost, but its issuer is the test CA, so without that
    // file the verification has to fail.
    if (!test.use_test_ca) options.ca_file.clear();
    // Both URLs reach the same server, once by host name and once by address. With three
    // identities this makes six attempts, and none may succeed.
    for (const std::string &url : {server.url("/"), "https://127.0.0.1:" + std::to_string(server.port()) + "/"}) {
      auto response = Client(options).send(Request::get(url));
      ASSERT_FALSE(response) << test.name << " " << url;
      // The codes are C strings, so STREQ compares their text; EXPECT_EQ would compare pointers.
      EXPECT_STREQ(response.error().code, support::http::codes::kTlsFailed) << test.name << response.error().debug();
    }
    // The TLS handshake fails before any HTTP is exchanged, so the handler must not have seen a
    // request, nor the server any header or body.
    EXPECT_EQ(server.request_count(), 0u) << test.name;
  }
}

TEST_F(HttpClientTest, RedirectIsTheAnswerUnlessTheCallerAsks) {
  HttpsServer server(ca_->localhost(), [](const RecordedRequest &request) {
    if (request.target == "/old") return Reply::redirect("/new");
    return Reply::text(200, "arrived");
  });
  auto plain = Client(trusting()).send(Request::get(server.url("/old")));
  ASSERT_TRUE(plain);
  // By default a redirect is an ordinary successful result that carries the 302 and its Location,
  // not an error. The request count of 1 below proves that /new was not fetched.
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->header("Location"), "/new");
  EXPECT_EQ(server.request_count(), 1u);

  ClientOptions following = trusting();
  // One hop is needed, from /old to /new, so a limit of 3 leaves room and the limit itself is not
  // what this checks.
  following.max_redirects = 3;
  auto followed = Client(following).send(Request::get(server.url("/old")));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(followed->effective_url, server.url("/new"));
  // Only the final answer's headers are kept.
  EXPECT_FALSE(followed->header("Location"));
}

TEST_F(HttpClientTest, TimeLimitsEndSilentAndStalledAnswers) {
  HttpsServer server(ca_->localhost(), [](const RecordedRequest &request) {
    Reply reply = Reply::text(200, "abcdef");
    if (request.target == "/silent") reply.mode = Reply::Mode::silent;
    if (request.target == "/stall") {
      // One byte every 2.5 seconds is 0.4 bytes a second, below the minimum of 1 set for the stall
      // case. The six bytes would take more than ten seconds to arrive, so the stall limit of 1
      // second has time to act.
      reply.slow_chunk = 1;
      reply.slow_interval = 2500ms;
    }
    return reply;
  });
  ClientOptions total = trusting();
  total.total_timeout = 300ms;
  ClientOptions stall = trusting();
  // Zero switches the total limit off, which leaves the stall rule as what must end this transfer.
  // Otherwise a passing test would not show which limit had acted.
  stall.total_timeout = 0ms;
  stall.stall_time = 1s;
  stall.stall_min_bytes_per_second = 1;
  struct Case {
    const char *path;
    ClientOptions options;
  };
  for (const auto &test : {Case{"/silent", total}, Case{"/stall", stall}}) {
    auto response = Client(test.options).send(Request::get(server.url(test.path)));
    ASSERT_FALSE(response) << test.path;
    EXPECT_TRUE(support::http::is_timeout(response.error())) << test.path << response.error().debug();
    EXPECT_TRUE(response.error().retryable);
  }
}

TEST_F(HttpClientTest, ConnectionRefusedIsAConnectFailure) {
  std::string url;
  {
    // The server lives just long enough to obtain a port. Its URL is copied out, and when the
    // block ends nothing listens there any more, so connecting is refused.
    HttpsServer gone;
    url = gone.url("/");
  }
  auto response = Client(trusting()).send(Request::get(url));
  ASSERT_FALSE(response);
  EXPECT_STREQ(response.error().code, support::http::codes::kConnectFailed);
}

TEST_F(HttpClientTest, HeaderValuesWithLineBreaksOrNulAreRefusedBeforeSending) {
  HttpsServer server(ca_->localhost());
  // The first four have a good name and a value with CR, LF or NUL; the last three have a good
  // value and a name with a space, no characters, or a colon. The NUL case needs the explicit
  // length 3, because a plain literal would end at "a" and be valid.
  const std::vector<Header> bad = {
      {"x-device", "a\r\nInjected: 1"},
      {"x-device", "a\nb"},
      {"x-device", "a\rb"},
      {"x-device", std::string("a\0b", 3)},
      {"bad name", "v"},
      {"", "v"},
      {"x:y", "v"},
  };
  Client client(trusting());
  for (const auto &header : bad) {
    auto response = client.send(Request{"GET", server.url("/"), {header}, {}});
    ASSERT_FALSE(response) << header.name;
    EXPECT_STREQ(response.error().code, support::http::codes::kRequestInvalid);
    // Sending the same request again cannot help, so unlike a timeout this error must not invite a
    // retry.
    EXPECT_FALSE(response.error().retryable);
  }
  auto bad_method = client.send(Request{"GE T", server.url("/"), {}, {}});
  EXPECT_FALSE(bad_method);
  auto bad_url = client.send(Request{"GET", server.url("/a\r\nb"), {}, {}});
  EXPECT_FALSE(bad_url);
  // Counts connections, not requests: a refusal has to come before the client even opens a socket.
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(HttpClientTest, EnvironmentProxyIsUsedByDefaultAndNeverWhenProxyIsOff) {
  HttpsServer target(ca_->localhost(), [](const RecordedRequest &) { return Reply::text(200, "direct"); });
  // Stands in for a proxy that refuses the tunnel. The CONNECT is recorded and answered with 403,
  // so nothing can get through to the target.
  HttpsServer proxy([](const RecordedRequest &) { return Reply::text(403, "no tunnel"); });
  ScopedEnv https_proxy("https_proxy", proxy.origin().c_str());
  // The other variables are removed because a value from the surrounding environment could name a
  // different proxy or exempt localhost from proxying.
  ScopedEnv upper("HTTPS_PROXY", nullptr);
  ScopedEnv all("ALL_PROXY", nullptr);
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv upper_no_proxy("NO_PROXY", nullptr);

  ClientOptions by_default = trusting();
  by_default.proxy = ProxyPolicy::system_default;
  auto proxied = Client(by_default).send(Request::get(target.url("/")));
  EXPECT_FALSE(proxied);
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  // CONNECT names host and port, not a URL. The path of the request would travel inside the
  // tunnel, which never opens here.
  EXPECT_EQ(proxy.requests()[0].target, "localhost:" + std::to_string(target.port()));
  EXPECT_EQ(target.request_count(), 0u);

  auto direct = Client(trusting()).send(Request::get(target.url("/")));
  ASSERT_TRUE(direct) << direct.error().debug();
  EXPECT_EQ(direct->body, "direct");
  // Still 1 from the earlier request, although https_proxy is set all along: the policy none from
  // trusting() overrides the environment.
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST_F(HttpClientTest, FollowBypassReadsTheProcessFlagAtEachRequest) {
  // The flag is set once for the process: this test sets it to true and must be the only one
  // that relies on `follow_bypass` reaching the environment proxy.
  HttpsServer target(ca_->localhost(), [](const RecordedRequest &) { return Reply::text(200, "direct"); });
  HttpsServer proxy([](const RecordedRequest &) { return Reply::text(403, "no tunnel"); });
  ScopedEnv https_proxy("https_proxy", proxy.origin().c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv upper_no_proxy("NO_PROXY", nullptr);
  ClientOptions follow = trusting();
  follow.proxy = ProxyPolicy::follow_bypass;
  auto &bypass = support::http::proxy_bypass();
  // The flag outlives the test. If it is already set, as when the test is repeated in one process,
  // the half that goes through the proxy can no longer be shown and is skipped.
  if (!bypass.get()) {
    EXPECT_FALSE(Client(follow).send(Request::get(target.url("/"))));
    EXPECT_EQ(proxy.request_count(), 1u);
    ASSERT_TRUE(bypass.set(true));
  }
  ASSERT_TRUE(bypass.in_force());
  // A second set is refused and the first value stays, so true cannot be turned back to false.
  EXPECT_FALSE(bypass.set(false));
  EXPECT_EQ(bypass.get(), true);
  // Is 1 when the block above ran and 0 when it was skipped, so the check at the end compares with
  // this count instead of a fixed number.
  const auto before = proxy.request_count();
  auto direct = Client(follow).send(Request::get(target.url("/")));
  ASSERT_TRUE(direct) << direct.error().debug();
  EXPECT_EQ(proxy.request_count(), before);
}

TEST_F(HttpClientTest, StreamsChunksWithTheAnnouncedLengthAndEnforcesTheCap) {
  const std::string piece(1000, 'q');
  HttpsServer server(ca_->localhost(), [&](const RecordedRequest &request) {
    Reply reply = Reply::text(200, piece);
    // 50 repeats of 1000 bytes give the 50000 that both cases expect to receive.
    reply.body_repeat = 50;
    if (request.target == "/chunked") reply.mode = Reply::Mode::chunked;
    return reply;
  });
  struct Case {
    const char *path;
    // Holds no value for the chunked reply, because that framing carries no Content-Length; the
    // head must report the length as unknown, not as 0.
    std::optional<std::uint64_t> announced;
  };
  for (const auto &test : {Case{"/sized", 50000}, Case{"/chunked", std::nullopt}}) {
    std::optional<std::uint64_t> total;
    int heads = 0;
    std::uint64_t received = 0;
    BodySink sink{[&](const support::http::ResponseHead &head) {
                    ++heads;
                    total = head.content_length();
                  },
                  [&](std::string_view chunk) {
                    received += chunk.size();
                    // True asks for more. Returning false ends the transfer, as the last part of
                    // this test shows.
                    return true;
                  }};
    auto response = Client(trusting()).send(Request::get(server.url(test.path)), &sink);
    ASSERT_TRUE(response) << response.error().debug();
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(total, test.announced) << test.path;
    EXPECT_EQ(received, 50000u);
    // With a sink the bytes go to it alone, so a large download is not also held in memory.
    EXPECT_TRUE(response->body.empty());
  }

  ClientOptions capped = trusting();
  // 10000 is below the 50000 sent. The sized reply announces its length, whereas the chunked one
  // can be found too large only while it arrives; both must end with the same code.
  capped.max_body_bytes = 10000;
  for (const char *path : {"/sized", "/chunked"}) {
    auto response = Client(capped).send(Request::get(server.url(path)));
    ASSERT_FALSE(response);
    EXPECT_STREQ(response.error().code, support::http::codes::kBodyTooLarge) << path;
  }
  // The head callback may be null when the caller wants just the chunks. Stopping from the sink is
  // reported like a cancel, as aborted.
  BodySink stop_early{nullptr, [](std::string_view) { return false; }};
  auto stopped = Client(trusting()).send(Request::get(server.url("/sized")), &stop_early);
  ASSERT_FALSE(stopped);
  EXPECT_STREQ(stopped.error().code, support::http::codes::kAborted);
}

TEST_F(HttpClientTest, CancelFlagAbandonsABlockingTransfer) {
  HttpsServer server(ca_->localhost(), [](const RecordedRequest &) {
    Reply reply;
    reply.mode = Reply::Mode::silent;
    return reply;
  });
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([&] {
    // Waits until the request has reached the server, so the flag interrupts a transfer in flight
    // and not one that has yet to start. The result is ignored: after 5 seconds the flag is set
    // regardless, and send is not left waiting.
    server.wait_for_requests(1, 5s);
    flag->store(true);
  });
  auto response = Client(trusting()).send(Request::get(server.url("/")), nullptr, flag);
  // Joined ahead of the ASSERT below, which returns on failure; destroying a thread that is still
  // joinable would terminate the process.
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_STREQ(response.error().code, support::http::codes::kAborted);
}

TEST_F(HttpClientTest, AsyncClientCompletesOnTheGivenExecutor) {
  HttpsServer server(ca_->localhost(), [](const RecordedRequest &request) {
    if (request.target == "/silent") {
      Reply reply;
      reply.mode = Reply::Mode::silent;
      return reply;
    }
    return Reply::text(200, "async " + request.target);
  });
  asio::io_context io;
  auto client = AsyncClient::make(io.get_executor(), trusting());
  ASSERT_TRUE(client);

  std::vector<std::string> bodies;
  std::thread::id completion_thread;
  for (const char *path : {"/a", "/b", "/c"}) {
    // These handlers run on the thread inside io.run(), so bodies needs no lock.
    client->async_send(Request::get(server.url(path)), [&](Result<Response> response) {
      completion_thread = std::this_thread::get_id();
      bodies.push_back(response ? response->body : response.error().debug());
    });
  }
  std::optional<Result<Response>> cancelled;
  // Keeps io.run() from returning while the silent request is pending, until the posted handler
  // below releases it.
  auto work = asio::make_work_guard(io);
  const auto id = client->start(Request::get(server.url("/silent")), std::nullopt, [&](Result<Response> response) {
    // The callback given to start is not relied on to run on the executor, so it moves the result
    // over to io before it touches cancelled and work.
    asio::post(io, [&, response = std::move(response)] {
      cancelled = response;
      work.reset();
    });
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto response = co_await client->async_send(Request::get(server.url("/d")), asio::use_awaitable);
        bodies.push_back(response ? response->body : response.error().debug());
        // The five are /a, /b, /c, /silent and /d. Waiting for them means that the server has seen
        // /silent before it is cancelled. This blocks the thread that runs io, for up to 5
        // seconds.
        server.wait_for_requests(5, 5s);
        client->cancel(id);
      },
      asio::detached);
  io.run();
  // The transfers overlap and may finish in a different order on each run.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"async /a", "async /b", "async /c", "async /d"}));
  EXPECT_EQ(completion_thread, std::this_thread::get_id());
  ASSERT_TRUE(cancelled);
  ASSERT_FALSE(*cancelled);
  EXPECT_STREQ(cancelled->error().code, support::http::codes::kAborted);
}

TEST_F(HttpClientTest, AsyncSendHonoursPerOperationCancellation) {
  HttpsServer server(ca_->localhost(), [](const RecordedRequest &) {
    Reply reply;
    reply.mode = Reply::Mode::silent;
    return reply;
  });
  asio::io_context io;
  ClientOptions patient = trusting();
  patient.total_timeout = 0ms;  // only the cancellation can end the transfer
  auto client = AsyncClient::make(io.get_executor(), patient);
  ASSERT_TRUE(client);
  asio::cancellation_signal signal;
  std::optional<Result<Response>> outcome;
  client->async_send(
      Request::get(server.url("/")),
      asio::bind_cancellation_slot(signal.slot(), [&](Result<Response> response) { outcome = std::move(response); }));
  std::thread waiter([&] {
    server.wait_for_requests(1, 10s);
    // The signal is not thread-safe, so emit is posted to io and runs on the same thread as the
    // operation it cancels.
    asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
  });
  // There is no work guard here: the pending async_send itself has to keep run() going until its
  // handler has been called.
  io.run();
  waiter.join();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_STREQ(outcome->error().code, support::http::codes::kAborted);
}

TEST_F(HttpClientTest, AsyncClientGoneAbortsWhatIsLeftAndRefusesBadHeaders) {
  HttpsServer server(ca_->localhost(), [](const RecordedRequest &) {
    Reply reply;
    reply.mode = Reply::Mode::silent;
    return reply;
  });
  // Never run in this test. Both outcomes must therefore arrive through start without the help of
  // the executor.
  asio::io_context io;
  std::promise<const char *> silent_outcome;
  std::promise<const char *> invalid_outcome;
  {
    auto client = AsyncClient::make(io.get_executor(), trusting());
    ASSERT_TRUE(client);
    client->start(Request::get(server.url("/")), std::nullopt, [&](Result<Response> response) {
      // The promise carries the bare pointer past the life of the response, so it depends on error
      // codes being constant text that outlives the error.
      silent_outcome.set_value(response ? "ok" : response.error().code);
    });
    client->start(Request{"GET", server.url("/"), {{"x", "a\nb"}}, {}}, std::nullopt, [&](Result<Response> response) {
      invalid_outcome.set_value(response ? "ok" : response.error().code);
    });
    // The valid request must be on its way before the block ends and destroys the client; that
    // destruction is what aborts it.
    ASSERT_TRUE(server.wait_for_requests(1, 5s));
  }
  // get() blocks until the callback has run, whichever thread runs it.
  EXPECT_STREQ(silent_outcome.get_future().get(), support::http::codes::kAborted);
  EXPECT_STREQ(invalid_outcome.get_future().get(), support::http::codes::kRequestInvalid);
  // The request with the line break in its header never reached the server, so only the silent one
  // counts.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
