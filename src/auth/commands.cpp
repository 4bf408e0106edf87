/*
 * Runs the sign-in commands on top of the session manager and tells the window what changed. A
 * command body checks the mandatory-update block where it applies, calls the manager, emits the
 * resulting summary and returns it. Sign-in takes two steps: start_desktop_auth opens the browser
 * page, and drive_callback later finishes the attempt when the link comes back. The code keeps no
 * state of its own; everything shared between commands lives in the manager, which must be set in
 * the context, while most of the other hooks may be empty.
 */
#include "auth/commands.h"

#include <utility>

#include "auth/url.h"
#include "diagnostics/operation.h"
#include "diagnostics/session_log.h"

namespace auth {

using models::AuthSessionSummary;

namespace {

// A body that throws has lost its task: answer `stopped` instead.
template <class Body>
auto guarded(NativeError stopped, Body &&body) -> decltype(body()) {
  // Only exceptions are replaced here. An error that the body returns as a normal Result passes
  // through unchanged, so its own code reaches the caller.
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return std::unexpected(std::move(stopped));
  }
}

// Without a hook nothing counts as blocked.
bool blocked(const AuthCommandContext &context) { return context.mandatory_blocked && context.mandatory_blocked(); }

// Without an emitter the event is dropped silently, so commands need not check for one.
void emit(const AuthCommandContext &context, std::string_view event, const nlohmann::ordered_json &payload) {
  if (!context.emit) return;
  try {
    context.emit(event, payload);
  } catch (...) {
    // A failed broadcast changes nothing the command did.
  }
}

void emit_summary(const AuthCommandContext &context, const AuthSessionSummary &summary) {
  nlohmann::ordered_json payload;
  models::to_json(payload, summary);
  emit(context, kAuthStateChangedEvent, payload);
}

// The manager picks the event names; each goes out with a null payload, which tells listeners to
// look again rather than what changed.
void invalidate(const AuthCommandContext &context) {
  context.manager->invalidate_api_session(
      [&](std::string_view event) { emit(context, event, nlohmann::ordered_json(nullptr)); });
}

}  // namespace

NativeError update_required() {
  return NativeError::make("UPDATE_REQUIRED", "Update Quorvel to continue using online features.");
}

Result<AuthSessionSummary> ensure_desktop_guest(const AuthCommandContext &context,
                                                std::optional<std::string> operation_id) {
  auto operation = diagnostics::Operation::start("auth", "auth.ensure_desktop_guest", std::move(operation_id));
  // Starting from the update error lets a blocked command still reach finish, so the refusal is
  // recorded under the operation like any other outcome.
  Result<AuthSessionSummary> result = std::unexpected(update_required());
  if (!blocked(context)) {
    result =
        guarded(NativeError::retryable_error("GUEST_AUTH_UNAVAILABLE", "The desktop guest task stopped unexpectedly."),
                [&] { return context.manager->ensure_guest(); });
    if (result) emit_summary(context, *result);
  }
  operation.finish(result);
  return result;
}

Result<WebviewRequestContext> get_webview_request_context(const AuthCommandContext &context,
                                                          std::string_view profile_id, std::uint64_t generation,
                                                          const std::optional<std::string> &rejected_version,
                                                          bool invalidate_token) {
  if (blocked(context)) return std::unexpected(update_required());
  // State and API session are captured before the call because the call may change either one,
  // even when it ends in an error. Comparing afterwards decides which events are due.
  auto summary_before = context.manager->get_state();
  auto session_before = context.manager->api_session();
  // A thrown exception and an ordinary failure both come back as an error in the result. The flag
  // stays true only if the call never returned, which tells the two apart.
  bool stopped = false;
  auto result = guarded(NativeError::retryable_error("AUTH_UNAVAILABLE", "Authentication task stopped."), [&] {
    stopped = true;
    auto value = context.manager->webview_request_context(profile_id, generation, rejected_version, invalidate_token);
    stopped = false;
    return value;
  });
  if (stopped) return result;
  auto summary_after = context.manager->get_state();
  // Emits when the summary differs or when none could be read before; an unchanged one stays
  // quiet, so repeated requests do not flood the window.
  if (summary_after && (!summary_before || *summary_before != *summary_after)) emit_summary(context, *summary_after);
  auto session_after = context.manager->api_session();
  // If exactly one side has a session the first test is already true, so the second dereferences
  // both only when both exist.
  const bool session_changed =
      session_before.has_value() != session_after.has_value() || (session_before && *session_before != *session_after);
  if (session_changed) emit(context, kApiSessionChangedEvent, nlohmann::ordered_json(nullptr));
  return result;
}

Result<AuthSessionSummary> start_desktop_auth(const AuthCommandContext &context,
                                              std::optional<std::string> operation_id) {
  auto operation = diagnostics::Operation::start("auth", "auth.start_desktop_auth", std::move(operation_id));
  Result<AuthSessionSummary> result = std::unexpected(update_required());
  if (!blocked(context)) {
    auto page =
        guarded(NativeError::retryable_error("AUTH_UNAVAILABLE", "The authorization task stopped unexpectedly."),
                [&] { return context.manager->start(); });
    if (!page) {
      result = std::unexpected(page.error());
    } else {
      // A missing opener counts as a browser that did not open, and takes the same failure path.
      const bool opened = context.open_browser && context.open_browser(*page);
      context.manager->record_browser_result(opened);
      if (opened) {
        // The timer starts only once the page is open, since otherwise there is no callback to
        // wait for.
        context.manager->schedule_diagnostic_timeout(context.scheduler);
        result = context.manager->get_state();
      } else {
        (void)context.manager->cancel();
        // The attempt is cancelled first, then the failure is reported; the summary that
        // report_error returns becomes the command's result.
        result = context.manager->report_error(
            NativeError::retryable_error("AUTH_BROWSER_OPEN_FAILED", "The system browser could not be opened."));
      }
      if (result) {
        emit_summary(context, *result);
        // A summary can carry an error inside a successful result. The operation then finishes as
        // a success, so the failure gets its own log record under the same operation id.
        if (result->error) {
          diagnostics::record(diagnostics::Level::error, "auth", "auth.start_desktop_auth", operation.id(),
                              {{"status", "authorization_failed"}, {"errorCode", result->error->code}});
        }
      }
    }
  }
  operation.finish(result);
  return result;
}

// Unlike starting, cancelling does not ask about a mandatory update, so a pending sign-in can
// still be abandoned during one.
Result<AuthSessionSummary> cancel_desktop_auth(const AuthCommandContext &context) {
  auto result = context.manager->cancel();
  if (result) emit_summary(context, *result);
  return result;
}

Result<AuthSessionSummary> logout_account(const AuthCommandContext &context, std::optional<std::string> operation_id,
                                          bool session_expired) {
  auto operation = diagnostics::Operation::start("auth", "auth.logout_account", std::move(operation_id));
  // Dropped before the logout call blocks, so a slow or failing logout does not delay it.
  invalidate(context);
  auto result = guarded(NativeError::retryable_error("AUTH_LOGOUT_FAILED", "The logout task stopped unexpectedly."),
                        [&] { return context.manager->logout_with_reason(session_expired); });
  if (result) {
    // Repeated after success to cover an API session set up while the logout was running.
    invalidate(context);
    emit_summary(context, *result);
  }
  operation.finish(result);
  return result;
}

std::optional<std::string> auth_callback_text(std::string_view link) {
  auto url = Url::parse_link(link);
  if (!url || url->scheme != "quorvel" || !url->hierarchical || url->host != "auth" || url->path != "/callback") {
    return std::nullopt;
  }
  return url->to_string();
}

bool is_auth_callback(std::string_view link) { return auth_callback_text(link).has_value(); }

std::optional<AuthSessionSummary> drive_callback(const AuthCommandContext &context, std::string_view callback_url) {
  if (blocked(context)) return std::nullopt;
  // Work that stops without a result leaves its operation unfinished, which records it as
  // "interrupted"; the sign-in still hears of it as a retryable failure.
  std::optional<Result<AuthSessionSummary>> outcome;
  {
    auto operation = diagnostics::Operation::start("auth", "auth.callback");
    try {
      // Intermediate summaries are emitted as the manager reports them, before the final one
      // below.
      outcome = context.manager->handle_callback_with_progress(
          callback_url, [&](const AuthSessionSummary &summary) { emit_summary(context, summary); });
      operation.finish(*outcome);
    } catch (...) {
    }
  }
  Result<AuthSessionSummary> result =
      outcome ? std::move(*outcome)
              : std::unexpected(NativeError::retryable_error("AUTH_NETWORK_FAILED",
                                                             "The authorization callback task stopped unexpectedly."));
  if (!result) {
    const std::string_view code = result.error().code;
    // These two codes leave before report_error, so a stray or repeated link cannot put an error
    // on the current session state.
    if (code == "AUTH_STATE_INVALID" || code == "AUTH_CALLBACK_DUPLICATE") return std::nullopt;
    // Other failures become a summary, which is then published along the same path as a success.
    result = context.manager->report_error(result.error());
    if (!result) return std::nullopt;
  }
  // Invalidated before the summary goes out, so a listener reacting to the new state does not find
  // the old API session.
  invalidate(context);
  emit_summary(context, *result);
  if (context.bring_forward) context.bring_forward();
  return *result;
}

}  // namespace auth
