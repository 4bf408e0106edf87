// The bodies of the sign-in commands and of the sign-in callback's driver, written against small
// seams so the shell can wire them to its dispatcher, its window events, the system browser and
// the update manager. Each body blocks: run it on the blocking pool. A body whose blocking work
// ends by an exception answers the command's retryable "task stopped" error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/session_manager.h"
#include "error/native_error.h"
#include "models/records.h"

namespace auth {

inline constexpr std::string_view kAuthStateChangedEvent = "quorvel://auth-state-changed";

struct AuthCommandContext {
  std::shared_ptr<AuthSessionManager> manager;
  // True while a mandatory update blocks online features.
  std::function<bool()> mandatory_blocked;
  // Broadcasts a window event; a null payload means none. Failures are the emitter's own.
  std::function<void(std::string_view event, const nlohmann::ordered_json &payload)> emit;
  // Opens a URL in the system browser; false when it could not be opened.
  std::function<bool(std::string_view url)> open_browser;
  // Runs the callback-wait timer's task later (may be null: no timer).
  DelayScheduler scheduler;
  // Brings the main window forward after a sign-in callback (may be null).
  std::function<void()> bring_forward;
};

NativeError update_required();

Result<models::AuthSessionSummary> ensure_desktop_guest(const AuthCommandContext &context,
                                                        std::optional<std::string> operation_id);
Result<WebviewRequestContext> get_webview_request_context(const AuthCommandContext &context,
                                                          std::string_view profile_id, std::uint64_t generation,
                                                          const std::optional<std::string> &rejected_version,
                                                          bool invalidate);
Result<models::AuthSessionSummary> start_desktop_auth(const AuthCommandContext &context,
                                                      std::optional<std::string> operation_id);
Result<models::AuthSessionSummary> cancel_desktop_auth(const AuthCommandContext &context);
Result<models::AuthSessionSummary> logout_account(const AuthCommandContext &context,
                                                  std::optional<std::string> operation_id, bool session_expired);

// For the sign-in callback "quorvel://auth/callback", the link's text as the URL standard
// serialises it, which is what the callback's work is handed; nullopt for any other link. The
// scheme, host and path are compared as that standard's parser gives them (`Url::parse_link`):
// scheme "quorvel" in any case, host "auth" byte for byte, path "/callback" after its dot
// segments are resolved; user information, port, query and fragment are not looked at.
std::optional<std::string> auth_callback_text(std::string_view link);
bool is_auth_callback(std::string_view link);

// Delivers a "quorvel://auth/callback" link: refused under a mandatory update, run as operation
// "auth.callback"; a duplicate or unverifiable callback is dropped without effect (nullopt);
// otherwise the outcome is published, the API session invalidated and the window brought forward.
std::optional<models::AuthSessionSummary> drive_callback(const AuthCommandContext &context,
                                                         std::string_view callback_url);

}  // namespace auth
