// Sign-in tracing: every step of the sign-in road runs inside a named stage whose records share
// the flow id of the operation (one browser sign-in, one renewal, one logout). Records go to the
// session log under the module "auth"; tracing never changes the traced result.
//
// The trace context is per thread: a stage must start and end on the same thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "diagnostics/session_log.h"
#include "error/native_error.h"
#include "models/records.h"

namespace auth {

// Stage names.
namespace stages {
inline constexpr std::string_view kStart = "start";
inline constexpr std::string_view kCreateAuthorization = "create_authorization";
inline constexpr std::string_view kBrowserOpen = "browser_open";
inline constexpr std::string_view kWaitingCallback = "waiting_callback";
inline constexpr std::string_view kCancel = "cancel";
inline constexpr std::string_view kSessionRestore = "session_restore";
inline constexpr std::string_view kCallback = "callback";
inline constexpr std::string_view kExchange = "exchange";
inline constexpr std::string_view kActivate = "activate";
inline constexpr std::string_view kCredentialsStore = "credentials_store";
inline constexpr std::string_view kActivateProfile = "activate_profile";
inline constexpr std::string_view kGuestRenewal = "guest_renewal";
inline constexpr std::string_view kRefreshGuest = "refresh_guest";
inline constexpr std::string_view kLoginGuest = "login_guest";
inline constexpr std::string_view kAccountRenewal = "account_renewal";
inline constexpr std::string_view kRefreshUser = "refresh_user";
inline constexpr std::string_view kLogout = "logout";
inline constexpr std::string_view kServerLogout = "server_logout";
inline constexpr std::string_view kHttpLoginGuest = "http_login_guest";
inline constexpr std::string_view kHttpRefreshUser = "http_refresh_user";
inline constexpr std::string_view kHttpRefreshGuest = "http_refresh_guest";
inline constexpr std::string_view kHttpCreateAuthorization = "http_create_authorization";
inline constexpr std::string_view kHttpLogout = "http_logout";
inline constexpr std::string_view kHttpExchange = "http_exchange";
}  // namespace stages

// Event names.
namespace events {
inline constexpr std::string_view kStage = "auth.stage";
inline constexpr std::string_view kResult = "auth.result";
inline constexpr std::string_view kStateChanged = "auth.state.changed";
inline constexpr std::string_view kCallbackReceived = "auth.callback.received";
inline constexpr std::string_view kCallbackValidated = "auth.callback.validated";
inline constexpr std::string_view kCredentialsSaved = "auth.credentials.saved";
inline constexpr std::string_view kHttpCompleted = "auth.http.completed";
inline constexpr std::string_view kHttpParsed = "auth.http.parsed";
}  // namespace events

// Writes one record (module "auth"): adds `authFlowId` and `stage` of the stage in force on this
// thread, level "error" when `status` is "failed", else "info". Never fails.
void auth_event(std::string_view event, nlohmann::json metadata);

// The flow id of the innermost stage running on this thread.
std::optional<std::string> current_flow_id();

// Every record `auth_event` writes is also handed to the observer (tests); null removes it.
using AuthEventObserver = std::function<void(diagnostics::Level, std::string_view event, const nlohmann::json &)>;
void set_auth_event_observer(AuthEventObserver observer);

// Holds the (flow id, stage) pair in force before a stage began and puts it back when
// destroyed, also when the stage's body unwinds.
class AuthTraceGuard {
 public:
  AuthTraceGuard(std::string flow_id, std::string_view stage);
  ~AuthTraceGuard();
  AuthTraceGuard(const AuthTraceGuard &) = delete;
  AuthTraceGuard &operator=(const AuthTraceGuard &) = delete;

 private:
  std::optional<std::pair<std::string, std::string>> previous_;
};

namespace detail {
// One running stage: sets the context and writes "started" when made; `close_*` write the
// closing record.
class StageScope {
 public:
  StageScope(const std::optional<std::string> &flow_id, std::string_view stage);
  void close_succeeded() const;
  void close_failed(const std::string &code, bool retryable) const;
  void close_summary(const models::AuthSessionSummary &summary) const;

 private:
  std::int64_t elapsed_ms() const;
  AuthTraceGuard guard_;
  std::chrono::steady_clock::time_point start_;
};
std::string resolve_flow_id(const std::optional<std::string> &flow_id);
}  // namespace detail

// Runs `body` (returning Result<T>) as the stage `stage` of the flow `flow_id` (else of the
// enclosing stage's flow, else of a new one) and returns its result unchanged.
template <class Body>
auto trace_auth(const std::optional<std::string> &flow_id, std::string_view stage, Body &&body) -> decltype(body()) {
  detail::StageScope scope(flow_id, stage);
  auto result = std::forward<Body>(body)();
  if (result) {
    scope.close_succeeded();
  } else {
    scope.close_failed(result.error().code, result.error().retryable);
  }
  return result;
}

// The same for a body that gives a sign-in summary: a summary carrying an error closes the stage
// as "failed" with that error's code, though the body succeeded.
template <class Body>
Result<models::AuthSessionSummary> trace_auth_summary(const std::optional<std::string> &flow_id, std::string_view stage,
                                                      Body &&body) {
  detail::StageScope scope(flow_id, stage);
  Result<models::AuthSessionSummary> result = std::forward<Body>(body)();
  if (result) {
    scope.close_summary(*result);
  } else {
    scope.close_failed(result.error().code, result.error().retryable);
  }
  return result;
}

}  // namespace auth
