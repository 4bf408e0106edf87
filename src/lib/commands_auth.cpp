// Commands of the desktop sign-in: the guest set-up, the request context of the page's service
// calls, the browser sign-in, the logout and what the page reads of the sign-in state. The four
// that reach the network are asynchronous: their body runs on the blocking pool and answers from
// there.
#include "lib/command_groups.h"

#include "lib/sign_in.h"

#if QV_HAVE_AUTH_STATE
namespace lib {

namespace {

std::shared_ptr<AppState> auth_state(Call &call) { return call.state<AppState>("AppState"); }

// Answers `body(context)` from the blocking pool; `lost` when that work ends without a result.
template <class Body>
void answer_blocking(Call &call, Body body, NativeError lost) {
  auto state = auth_state(call);
  if (!state) return;
  reply_blocking(
      call, [context = auth_context(call.app(), state), body = std::move(body)] { return body(context); },
      std::move(lost));
}

void ensure_desktop_guest(Call &call) {
  auto operation_id = call.args().optional_text("operationId");
  if (call.answered_argument_error()) return;
  answer_blocking(
      call, [operation_id](const auto &context) { return auth::ensure_desktop_guest(context, operation_id); },
      NativeError::retryable_error("GUEST_AUTH_UNAVAILABLE", "The desktop guest task stopped unexpectedly."));
}

void get_webview_request_context(Call &call) {
  auto profile_id = call.args().text("profileId");
  auto generation = call.args().u64("generation");
  auto rejected_version = call.args().optional_text("rejectedVersion");
  auto invalidate = call.args().optional_boolean("invalidate").value_or(false);
  if (call.answered_argument_error()) return;
  answer_blocking(
      call,
      [profile_id, generation, rejected_version, invalidate](const auto &context) {
        return auth::get_webview_request_context(context, profile_id, generation, rejected_version, invalidate);
      },
      NativeError::retryable_error("AUTH_UNAVAILABLE", "Authentication task stopped."));
}

void start_desktop_auth(Call &call) {
  auto operation_id = call.args().optional_text("operationId");
  if (call.answered_argument_error()) return;
  answer_blocking(
      call, [operation_id](const auto &context) { return auth::start_desktop_auth(context, operation_id); },
      NativeError::retryable_error("AUTH_UNAVAILABLE", "The authorization task stopped unexpectedly."));
}

void logout_account(Call &call) {
  auto operation_id = call.args().optional_text("operationId");
  auto session_expired = call.args().optional_boolean("sessionExpired").value_or(false);
  if (call.answered_argument_error()) return;
  answer_blocking(
      call,
      [operation_id, session_expired](const auto &context) {
        return auth::logout_account(context, operation_id, session_expired);
      },
      NativeError::retryable_error("AUTH_LOGOUT_FAILED", "The logout task stopped unexpectedly."));
}

void get_auth_state(Call &call) {
  if (auto state = auth_state(call)) call.reply(state->auth->get_state());
}

void get_api_session(Call &call) {
  if (auto state = auth_state(call)) call.reply(state->auth->api_session());
}

void cancel_desktop_auth(Call &call) {
  if (auto state = auth_state(call)) call.reply(auth::cancel_desktop_auth(auth_context(call.app(), state)));
}

void acknowledge_logout(Call &call) {
  if (auto state = auth_state(call)) call.reply(state->auth->acknowledge_logout());
}

}  // namespace

void register_auth_commands(CommandTable &table) {
  table.add("ensure_desktop_guest", Mode::Async, ensure_desktop_guest);
  table.add("get_webview_request_context", Mode::Async, get_webview_request_context);
  table.add("start_desktop_auth", Mode::Async, start_desktop_auth);
  table.add("logout_account", Mode::Async, logout_account);
  table.add("get_auth_state", Mode::Sync, get_auth_state);
  table.add("get_api_session", Mode::Sync, get_api_session);
  table.add("cancel_desktop_auth", Mode::Sync, cancel_desktop_auth);
  table.add("acknowledge_logout", Mode::Sync, acknowledge_logout);
}

}  // namespace lib
#else
namespace lib {
// Without the accounts module (or the region it is configured from) sign-in is not offered.
void register_auth_commands(CommandTable &) {}
}  // namespace lib
#endif
