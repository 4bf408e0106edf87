// The desktop sign-in through the whole application on the headless backend: the commands as the
// page calls them, the callback as the system hands it to a second launch, against the loopback
// account service with the real store, the file vault and the HTTPS transport.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "auth/http_transport.h"
#include "auth/session_manager.h"
#include "auth/url.h"
#include "desktop_window/reveal.h"
#include "menu_subtitle/menu_subtitle.h"
#include "network/direct_proxy.h"
#include "shell_harness.h"
#include "support/account_service.h"
#include "support/clock.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using platform::Response;
using shell_test::LogTail;
using shell_test::Shell;

constexpr const char *kSigningKey = "shell-signing-key";

// The service's transport, except that the code exchange's work is lost: it throws, as work that
// panics or is cancelled ends without a result.
class LosingExchange final : public auth::AuthTransport {
 public:
  explicit LosingExchange(std::shared_ptr<auth::AuthTransport> inner) : inner_(std::move(inner)) {}
  Result<auth::GuestTokenData> login_guest(const auth::AuthConfig &config,
                                           const auth::DeviceMetadata &metadata) const override {
    return inner_->login_guest(config, metadata);
  }
  Result<auth::CreateAuthorizationResponse> create_authorization(
      const auth::AuthConfig &config, std::string_view state, std::string_view challenge,
      const auth::DeviceMetadata &metadata, const std::optional<std::string> &guest) const override {
    return inner_->create_authorization(config, state, challenge, metadata, guest);
  }
  Result<auth::TokenResponse> exchange(const auth::AuthConfig &, std::string_view, std::string_view,
                                       const auth::DeviceMetadata &,
                                       const std::optional<std::string> &) const override {
    throw std::runtime_error("the exchange's work was lost");
  }
  Result<auth::RefreshTokenData> refresh_user(const auth::AuthConfig &config, const auth::DeviceMetadata &metadata,
                                              std::string_view token) const override {
    return inner_->refresh_user(config, metadata, token);
  }
  Result<auth::GuestTokenData> refresh_guest(const auth::AuthConfig &config, const auth::DeviceMetadata &metadata,
                                             std::string_view token) const override {
    return inner_->refresh_guest(config, metadata, token);
  }
  VoidResult logout(const auth::AuthConfig &config, const auth::DeviceMetadata &metadata,
                    std::string_view token) const override {
    return inner_->logout(config, metadata, token);
  }

 private:
  std::shared_ptr<auth::AuthTransport> inner_;
};

class SignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = &test_support::process_ca(); }

  void SetUp() override {
    test_support::AccountServiceOptions options;
    options.guest_signing_key = kSigningKey;
    service = std::make_unique<test_support::AccountService>(*ca_, options);
  }

  // The application against the stand-in. `mandatory` leaves a forced update on record first;
  // `lose_exchange` makes the code exchange's work end without a result.
  std::unique_ptr<Shell> launch(std::vector<std::string> arguments = {"quorvel"}, bool mandatory = false,
                                bool lose_exchange = false) {
    lib::LaunchOptions launch;
    launch.make_state = [this, mandatory, lose_exchange](std::filesystem::path dir, asio::any_io_executor executor) {
      if (mandatory) {
        std::filesystem::create_directories(dir / "updates" / "stable");
        std::ofstream(dir / "updates" / "stable" / "mandatory.json") << R"({"channel":"stable","inner_version":99})";
      }
      lib::AuthServices services;
      services.secrets = std::make_shared<credentials::MemorySecretStore>();
      auth::TransportSettings settings;
      settings.ca_file = ca_->ca_file().string();
      services.transport = std::make_shared<auth::HttpAuthTransport>(settings);
      if (lose_exchange) services.transport = std::make_shared<LosingExchange>(services.transport);
      services.config = auth::AuthConfig::from_region(service->origin(), "GLOBAL", {service->origin()});
      services.config->guest_signing_key = kSigningKey;
      return lib::AppState::make_with(std::move(dir), std::move(executor), proxy_cell, std::move(services));
    };
    auto shell = std::make_unique<Shell>(std::move(launch), std::move(arguments));
    EXPECT_TRUE(shell->started) << shell->started.error();
    return shell;
  }

  static std::string error_code(const Response &response) {
    if (response.kind != Response::Kind::Error) return "";
    auto error = nlohmann::json::parse(response.json, nullptr, false);
    return error.is_object() ? error.value("code", "") : response.json;
  }

  // Waits until the sign-in state has `status` (the callback runs on a task of its own).
  static nlohmann::json await_status(Shell &shell, std::string_view status) {
    nlohmann::json state;
    for (int i = 0; i < 200; ++i) {
      state = shell.json("get_auth_state");
      if (state.value("status", "") == status) break;
      std::this_thread::sleep_for(25ms);
    }
    return state;
  }

  static std::vector<std::string> operations(const LogTail &tail, std::string_view event) {
    std::vector<std::string> out;
    for (const auto &record : tail.records()) {
      if (record.value("event", "") != event || !record["metadata"].is_object()) continue;
      std::string line = record["metadata"].value("status", "");
      if (record["metadata"].contains("errorCode")) line += " " + record["metadata"]["errorCode"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  static inline const test_support::TestCa *ca_ = nullptr;
  network::ProxyBypass proxy_cell;
  std::unique_ptr<test_support::AccountService> service;
};

// Standard error of the process while it lives (also when the test stops early).
class StderrCapture {
 public:
  StderrCapture() { testing::internal::CaptureStderr(); }
  ~StderrCapture() { (void)take(); }
  std::string take() {
    if (taken_) return "";
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

std::size_t count_requests(const test_support::AccountService &service, std::string_view target) {
  std::size_t count = 0;
  for (const auto &request : service.requests()) count += request.target == target;
  return count;
}

TEST_F(SignIn, FromGuestThroughTheBrowserAndASecondLaunchToLogout) {
  LogTail tail;
  StderrCapture captured;
  auto shell = launch();
  auto state = shell->app->state().get<lib::AppState>();
  ASSERT_TRUE(state && state->auth);

  auto guest = shell->json("ensure_desktop_guest");
  ASSERT_EQ(guest.value("status", ""), "idle") << guest.dump();
  const std::string anonymous = guest["profile"]["id"];
  auto session = shell->json("get_api_session");
  auto guest_context =
      shell->json("get_webview_request_context",
                  nlohmann::json{{"profileId", anonymous}, {"generation", session["generation"]}}.dump());
  ASSERT_TRUE(guest_context.contains("headers")) << guest_context.dump();
  const std::string guest_token = guest_context["headers"]["x-g-token"];

  // The browser sign-in: the page opens in the system browser, the service approves it, and
  // the system hands the callback to a second launch of the program.
  auto authorizing = shell->json("start_desktop_auth");
  ASSERT_EQ(authorizing.value("status", ""), "authorizing") << authorizing.dump();
  const auto opened = shell->app->recording().opened;
  ASSERT_EQ(opened.size(), 1u);
  const auto page = auth::Url::parse(opened[0]).value();
  const std::string link = service->approve(auth::query_value(page, "requestId").value()).value();
  const std::string verifier = state->auth->read_pending_auth().value().value().code_verifier;
  const auto callback = auth::Url::parse(link).value();
  const std::string code = auth::query_value(callback, "code").value();
  const std::string signin_state = auth::query_value(callback, "state").value();

  const auto events_before = shell->event_names().size();
  const auto window_calls_before = shell->app->recording().window_calls.size();
  // As a standard URL parser reads it: leading white space and a "." segment change nothing.
  ASSERT_TRUE(link.starts_with("quorvel://auth/callback?"));
  const std::string dotted =
      " \t quorvel://auth/./callback" + link.substr(std::string_view("quorvel://auth/callback").size());
  shell->app->deliver_second_launch({"quorvel", dotted}, shell->root.string());
  auto signed_in = await_status(*shell, "authenticated");
  ASSERT_EQ(signed_in.value("status", ""), "authenticated") << signed_in.dump();
  EXPECT_EQ(signed_in["accountId"], "user-1");
  auto account = shell->json("get_current_profile");
  EXPECT_EQ(account["kind"], "account");
  EXPECT_EQ(account["id"], signed_in["profile"]["id"]);
  EXPECT_TRUE(shell->app->settle());
  const auto names = shell->event_names();
  std::vector<std::string> callback_events;
  std::copy_if(names.begin() + static_cast<std::ptrdiff_t>(events_before), names.end(),
               std::back_inserter(callback_events),
               [](const std::string &name) { return name != "quorvel://external-files"; });
  EXPECT_EQ(callback_events, (std::vector<std::string>{"quorvel://auth-state-changed", "quorvel://api-session-changed",
                                                       "quorvel://auth-state-changed"}));
  const auto window_calls = shell->app->recording().window_calls;
  EXPECT_NE(std::find(window_calls.begin() + static_cast<std::ptrdiff_t>(window_calls_before), window_calls.end(),
                      "main set_focus"),
            window_calls.end());
  EXPECT_EQ(operations(tail, "auth.callback"), (std::vector<std::string>{"started", "succeeded"}));

  // The page's request context carries the account's token, which the service accepts.
  session = shell->json("get_api_session");
  const nlohmann::json request{{"profileId", account["id"]}, {"generation", session["generation"]}};
  auto context = shell->json("get_webview_request_context", request.dump());
  ASSERT_TRUE(context.contains("headers")) << context.dump();
  const std::string access = context["headers"]["x-token"];
  EXPECT_TRUE(service->user_session_active(access));

  // Expired: eight concurrent page calls cause one renewal and all get the new token.
  ASSERT_TRUE(auth::save_account_session(state->storage->root(), account["id"].get<std::string>(), "authenticated",
                                         *support::unix_ms(support::system_now()) - 1, {}));
  std::vector<nlohmann::json> contexts(8);
  {
    std::vector<std::jthread> callers;
    for (auto &result : contexts)
      callers.emplace_back([&] { result = shell->json("get_webview_request_context", request.dump()); });
  }
  EXPECT_EQ(count_requests(*service, auth::kUserTokensPath), 1u);
  const std::string renewed = contexts[0]["headers"].value("x-token", "");
  EXPECT_NE(renewed, access);
  for (const auto &result : contexts) EXPECT_EQ(result["headers"].value("x-token", "?"), renewed);

  // Logout revokes the server session and leaves the hand-shake to the page.
  auto logged_out = shell->json("logout_account");
  ASSERT_TRUE(logged_out.is_object()) << logged_out.dump();
  EXPECT_FALSE(service->user_session_active(renewed));
  auto mark = shell->json("get_pending_logout");
  ASSERT_TRUE(mark.is_object()) << mark.dump();
  EXPECT_EQ(shell->call("acknowledge_logout").json, "null");
  EXPECT_TRUE(shell->json("get_pending_logout").is_null());
  EXPECT_EQ(shell->json("get_current_profile")["kind"], "anonymous");

  // No secret of the road reached the session log or standard error.
  const std::string standard_error = captured.take();
  for (const std::string &secret : {guest_token, code, signin_state, verifier, access, renewed}) {
    EXPECT_EQ(standard_error.find(secret), std::string::npos);
    for (const auto &record : tail.records()) EXPECT_EQ(record.dump().find(secret), std::string::npos) << record.dump();
  }
}

TEST_F(SignIn, CallbacksThatCannotBeVerifiedAndOtherLinksChangeNothing) {
  // The launch's own link: no sign-in is pending in a new process, so it is refused quietly.
  LogTail tail;
  auto shell = launch({"quorvel", "quorvel://auth/callback?code=c&state=" + std::string(64, 'a')});
  ASSERT_TRUE(shell->started);
  for (int i = 0; i < 200 && operations(tail, "auth.callback").size() < 2; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(operations(tail, "auth.callback"), (std::vector<std::string>{"started", "failed AUTH_STATE_INVALID"}));

  // A replay of a used callback is dropped after its record; other links have none.
  ASSERT_EQ(shell->json("start_desktop_auth").value("status", ""), "authorizing");
  const auto page = auth::Url::parse(shell->app->recording().opened.at(0)).value();
  const std::string link = service->approve(auth::query_value(page, "requestId").value()).value();
  const auto window_calls_before = shell->app->recording().window_calls.size();
  shell->app->deliver_deep_links({link});
  ASSERT_EQ(await_status(*shell, "authenticated").value("status", ""), "authenticated");
  // The state reads as signed in before the callback's work has told the page; that work ends by
  // bringing the window forward, after its events.
  const auto brought_forward = [&] {
    const auto calls = shell->app->recording().window_calls;
    return std::find(calls.begin() + static_cast<std::ptrdiff_t>(window_calls_before), calls.end(), "main set_focus") !=
           calls.end();
  };
  for (int i = 0; i < 200 && !brought_forward(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(brought_forward());
  EXPECT_TRUE(shell->app->settle());
  const auto events = shell->event_names().size();
  shell->app->deliver_deep_links({link, "quorvel://auth/other", "QUORVEL://auth/callback/", "file:///tmp/book.epub"});
  for (int i = 0; i < 200 && operations(tail, "auth.callback").size() < 6; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(shell->app->settle());
  EXPECT_EQ(operations(tail, "auth.callback"),
            (std::vector<std::string>{"started", "failed AUTH_STATE_INVALID", "started", "succeeded", "started",
                                      "failed AUTH_CALLBACK_DUPLICATE"}));
  EXPECT_EQ(shell->event_names().size(), events);
  EXPECT_EQ(count_requests(*service, auth::kAuthorizationTokensPath), 1u);
}

TEST_F(SignIn, ACallbackWhoseWorkIsLostIsInterruptedAndReportedAsRetryable) {
  LogTail tail;
  auto shell = launch({"quorvel"}, false, true);
  ASSERT_EQ(shell->json("start_desktop_auth").value("status", ""), "authorizing");
  const auto page = auth::Url::parse(shell->app->recording().opened.at(0)).value();
  shell->app->deliver_deep_links({service->approve(auth::query_value(page, "requestId").value()).value()});
  auto failed = await_status(*shell, "failed");
  ASSERT_EQ(failed.value("status", ""), "failed") << failed.dump();
  EXPECT_EQ(failed["error"]["code"], "AUTH_NETWORK_FAILED");
  EXPECT_EQ(failed["error"]["message"], "The authorization callback task stopped unexpectedly.");
  EXPECT_EQ(failed["error"]["retryable"], true);
  for (int i = 0; i < 200 && operations(tail, "auth.callback").size() < 2; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(operations(tail, "auth.callback"), (std::vector<std::string>{"started", "interrupted"}));
}

TEST_F(SignIn, MandatoryUpdateGatesTheOnlineCommandsAndTheCallbackButNotLogout) {
  LogTail tail;
  auto shell = launch({"quorvel"}, true);
  EXPECT_EQ(error_code(shell->call("ensure_desktop_guest")), "UPDATE_REQUIRED");
  EXPECT_EQ(error_code(shell->call("start_desktop_auth")), "UPDATE_REQUIRED");
  auto session = shell->json("get_api_session");
  const nlohmann::json request{{"profileId", session["profileId"]}, {"generation", session["generation"]}};
  EXPECT_EQ(error_code(shell->call("get_webview_request_context", request.dump())), "UPDATE_REQUIRED");
  EXPECT_EQ(operations(tail, "auth.ensure_desktop_guest"),
            (std::vector<std::string>{"started", "failed UPDATE_REQUIRED"}));

  // A callback is dropped before any work: no record, no event, no activation.
  const auto events = shell->event_names().size();
  const auto window_calls = shell->app->recording().window_calls.size();
  shell->app->deliver_deep_links({"quorvel://auth/callback?code=c&state=" + std::string(64, 'b')});
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(shell->app->settle());
  EXPECT_TRUE(operations(tail, "auth.callback").empty());
  EXPECT_EQ(shell->event_names().size(), events);
  EXPECT_EQ(shell->app->recording().window_calls.size(), window_calls);

  // The update check moves the API session once while the flag is set, whatever its outcome.
  const auto generation = shell->json("get_api_session")["generation"].get<std::uint64_t>();
  (void)shell->call("check_update");
  EXPECT_EQ(shell->json("get_api_session")["generation"].get<std::uint64_t>(), generation + 1);

  // Logout still runs (nobody is signed in: it ends at the anonymous profile).
  auto logged_out = shell->call("logout_account", R"({"sessionExpired":true})");
  EXPECT_EQ(logged_out.kind, Response::Kind::Json) << logged_out.json;
  EXPECT_EQ(service->request_count(), 0u);
}

TEST_F(SignIn, SwitchingProfilesMovesTheApiSessionBeforeAndAfter) {
  auto shell = launch();
  const auto before = shell->json("get_api_session");
  auto created = shell->json("create_account_profile", R"({"accountId":"reader-9","displayName":null})");
  ASSERT_TRUE(created.is_object()) << created.dump();
  (void)shell->json("switch_profile", nlohmann::json{{"profileId", created["id"]}}.dump());
  const auto after = shell->json("get_api_session");
  EXPECT_EQ(after["profileId"], created["id"]);
  EXPECT_EQ(after["generation"].get<std::uint64_t>(), before["generation"].get<std::uint64_t>() + 2);
  // A refused switch still moved it once.
  (void)shell->call("switch_profile", R"({"profileId":"../x"})");
  EXPECT_EQ(shell->json("get_api_session")["generation"].get<std::uint64_t>(),
            before["generation"].get<std::uint64_t>() + 3);
}

TEST_F(SignIn, ArgumentsAreCheckedBeforeAnyWork) {
  auto shell = launch();
  struct Case {
    const char *command;
    const char *payload;
    const char *error;
  };
  const Case cases[] = {
      {"get_webview_request_context", R"({"generation":0})",
       "command get_webview_request_context missing required key profileId"},
      {"get_webview_request_context", R"({"profileId":"p","generation":-1})", nullptr},
      {"logout_account", R"({"sessionExpired":"yes"})", nullptr},
      {"ensure_desktop_guest", R"({"operationId":7})", nullptr},
      {"logout_account", R"({"sessionExpired":tru)",
       "invalid args for command `logout_account`: the payload is not a JSON object"},
  };
  for (const auto &c : cases) {
    auto response = shell->call(c.command, c.payload);
    ASSERT_EQ(response.kind, Response::Kind::Error) << c.command << " " << c.payload;
    if (c.error) {
      EXPECT_EQ(nlohmann::json::parse(response.json), c.error);
    }
    // The bridge's own refusals are plain texts, not NativeError objects.
    EXPECT_TRUE(nlohmann::json::parse(response.json).is_string()) << response.json;
  }
  EXPECT_EQ(service->request_count(), 0u);
}

// A door the test keeps shut: every request that reaches it waits (bounded) until it opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::size_t waiting = 0;
  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait_for(lock, 60s, [this] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool reached() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [this] { return waiting > 0; });
  }
};

// A SOCKS5 client of the relay (with its credentials) that fetches `target` from the plain
// HTTP server on `port` and returns every byte it got after the relay's answers until the server
// closed; empty when the relay did not answer as it should.
std::string fetch_through_relay(const direct_proxy::Relay &relay, std::uint16_t port, const std::string &target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(relay.port());
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return got;
  const auto &credentials = *relay.options().credentials;
  std::string hello = {0x05, 0x01, 0x02, 0x01, static_cast<char>(credentials.username.size())};
  hello += credentials.username;
  hello += static_cast<char>(credentials.password.size());
  hello += credentials.password;
  hello +=
      std::string{0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  hello += "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";  // sent before the replies came
  (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<char> buffer(1 << 16);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Method 02 chosen, authenticated, connected.
  const std::string answers = {0x05, 0x02, 0x01, 0x00, 0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  return got.starts_with(answers) ? got.substr(answers.size()) : std::string();
}

// Eight asynchronous commands whose work waits for the account service (held by the test) take
// no worker of the run time: while they wait, the relay streams through the workers, the menu
// subtitle's 30 Hz clock ticks and the reveal fallback fires; once the service answers, each
// is answered once.
TEST_F(SignIn, LongAsynchronousCommandsLeaveTheRunTimesWorkersFree) {
  auto gate = std::make_shared<Gate>();
  const auto held = [gate](const test_support::RecordedRequest &) {
    gate->pass();
    return test_support::Reply::json(R"({"code":503,"message":"held"})", 503);
  };
  service->script("/api/guests/login", held);
  service->script("/api/users/pc-auth/requests", held);
  struct ReleaseAtEnd {
    std::shared_ptr<Gate> gate;
    ~ReleaseAtEnd() { gate->release(); }
  } release_at_end{gate};

  auto shell = launch();
  ASSERT_TRUE(shell->started);
  platform::Runtime &runtime = shell->app->runtime();
  const std::string anonymous = shell->json("get_current_profile")["id"];
  const auto generation = shell->json("get_api_session")["generation"];
  const std::string context_request = nlohmann::json{{"profileId", anonymous}, {"generation", generation}}.dump();
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"ensure_desktop_guest", "{}"},
      {"ensure_desktop_guest", "{}"},
      {"ensure_desktop_guest", "{}"},
      {"get_webview_request_context", context_request},
      {"get_webview_request_context", context_request},
      {"get_webview_request_context", context_request},
      {"start_desktop_auth", "{}"},
      {"start_desktop_auth", "{}"},
  };
  auto answers = std::make_shared<std::vector<std::atomic<int>>>(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    shell->app->invoke_async("main", calls[i].first, calls[i].second,
                             [answers, i](const Response &) { ++(*answers)[i]; });
  }
  ASSERT_TRUE(gate->reached());
  // All eight are under way at once, each on a thread of the blocking pool.
  for (int i = 0; i < 500 && runtime.busy_blocking_threads() < calls.size(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(runtime.busy_blocking_threads(), calls.size());

  // The reveal fallback's timer.
  auto startup = shell->app->state().get<desktop_window::Startup>();
  auto window = shell->app->window(platform::kMainWindowLabel);
  ASSERT_TRUE(startup && window);
  ASSERT_FALSE(startup->shown());
  desktop_window::schedule_reveal_fallback(*shell->app, startup, window, 50ms);
  for (int i = 0; i < 200 && !startup->shown(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(startup->shown()) << "the reveal fallback did not fire";

  // The menu subtitle's audio clock, 30 ticks a second.
  const auto ticks = [&] {
    shell->app->settle();
    const auto evaluations = shell->app->recording().evaluations;
    return std::count_if(evaluations.begin(), evaluations.end(),
                         [](const auto &evaluation) { return evaluation.script == menu_subtitle::kAudioClockScript; });
  };
  ASSERT_EQ(shell->call("update_menu_subtitle", R"({"enabled":true,"paused":false,"text":"Hello","rate":1})").json,
            "null");
  std::this_thread::sleep_for(100ms);
  const auto ticks_before = ticks();
  std::this_thread::sleep_for(1s);
  EXPECT_GE(ticks() - ticks_before, 20) << "the audio clock fell behind";

  // The relay, started on the run time as the set-up starts it, streams 8 MiB.
  direct_proxy::RelayOptions options;
  options.credentials = direct_proxy::random_credentials();
  auto relay = direct_proxy::Relay::start(runtime.io().get_executor(), options);
  ASSERT_TRUE(relay);
  const std::string piece(64 * 1024, 'x');
  test_support::HttpsServer source([&piece](const test_support::RecordedRequest &) {
    auto reply = test_support::Reply::text(200, piece, "application/octet-stream");
    reply.body_repeat = 128;
    reply.mode = test_support::Reply::Mode::no_length;
    return reply;
  });
  const std::string streamed = fetch_through_relay(**relay, source.port(), "/stream");
  EXPECT_TRUE(streamed.starts_with("HTTP/1.1 200 OK")) << streamed.substr(0, 100);
  EXPECT_TRUE(streamed.ends_with(piece));
  EXPECT_GE(streamed.size(), 128 * piece.size());
  (*relay)->stop();

  for (const auto &count : *answers) EXPECT_EQ(count.load(), 0) << "answered while its work still waits";
  gate->release();
  for (int i = 0; i < 2000; ++i) {
    if (std::all_of(answers->begin(), answers->end(), [](const auto &count) { return count.load() > 0; })) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(shell->app->settle());
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ((*answers)[i].load(), 1) << calls[i].first;
  (void)shell->call("update_menu_subtitle", R"({"enabled":false,"paused":true,"text":"","rate":1})");
}

}  // namespace
