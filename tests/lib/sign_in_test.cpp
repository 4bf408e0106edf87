// The desktop sign-in through the whole application on the headless backend: the commands as the
// page calls them, the callback as the system hands it to a second launch, against the loopback
// account service with the real store, the file vault and the HTTPS transport.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "auth/http_transport.h"
#include "auth/session_manager.h"
#include "auth/url.h"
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
  shell->app->deliver_deep_links({link});
  ASSERT_EQ(await_status(*shell, "authenticated").value("status", ""), "authenticated");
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

}  // namespace
