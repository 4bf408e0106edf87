// AuthSessionManager: the one owner of the desktop sign-in state — the cached sign-in summary,
// the API-session generation, the token provider, the webview request context and the logout
// hand-shake. Built once from the shared store, vault and transport and shared by reference
// count; lives as long as the application.
//
// Every operation blocks (store, vault, network): run it on the blocking pool or on the thread
// that delivers a synchronous command. All operations are safe to call concurrently.
//
// Locks, always taken in this order: session lock, then token lock. The summary lock is a leaf
// held only to read or replace the cached value. A lock whose holder failed by an exception is
// broken for the rest of the run; taking it then fails with "AUTH_UNAVAILABLE".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/auth_config.h"
#include "auth/transport.h"
#include "auth/url.h"
#include "credentials/credential_vault.h"
#include "error/native_error.h"
#include "models/records.h"
#include "storage/storage_manager.h"

namespace auth {

// Shared error values of the sign-in road.
NativeError auth_required();  // AUTH_REAUTH_REQUIRED, not retryable
NativeError invalid_state();  // AUTH_STATE_INVALID, not retryable
models::AuthSessionError session_error(std::string code, std::string message, bool retryable);
models::AuthSessionSummary authenticated_summary(const models::ProfileSummary &profile,
                                                 std::optional<std::int64_t> access_expires_at);

inline constexpr std::string_view kApiSessionChangedEvent = "quorvel://api-session-changed";
inline constexpr std::string_view kProfileKeyHeader = "x-quorvel-profile";
inline constexpr std::string_view kGenerationKeyHeader = "x-quorvel-generation";
inline constexpr std::int64_t kRenewalMarginMs = 180'000;

using ApiSessionKey = std::map<std::string, std::string>;
// Broadcasts a payload-less window event; the result is ignored by the manager.
using EventEmitter = std::function<void(std::string_view event)>;

// What the page needs to call the account service for the current profile.
struct WebviewRequestContext {
  std::int64_t refresh_after = 0;
  std::string base_url;
  std::map<std::string, std::string> headers;  // serialised in ascending key order
  std::string credential_version;
  bool account = false;

  // Compact JSON: refreshAfter, baseUrl, headers, credentialVersion, account.
  nlohmann::ordered_json to_json() const;
};

// Unpadded URL-safe Base64 of SHA-256 of the token's bytes (43 characters).
std::string credential_version(std::string_view token);

// Opens the catalog of `data_root` and reads the account session's access expiry.
Result<std::optional<std::int64_t>> load_access_expiry(const std::filesystem::path &data_root,
                                                       std::string_view profile_id);
// Upserts the profile's `account_sessions` row (`last_authenticated_at` moves only for
// "authenticated").
VoidResult save_account_session(const std::filesystem::path &data_root, std::string_view profile_id,
                                std::string_view auth_state, std::optional<std::int64_t> access_expires_at,
                                std::optional<std::string_view> last_error_code);

// The browser sign-in waiting for its callback; in memory only.
struct PendingAuthorization {
  std::string flow_id;
  std::string state;          // 64 lower-case hex characters
  std::string code_verifier;  // 64 lower-case hex characters
  std::string request_id;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
};

inline constexpr std::int64_t kCallbackWaitMs = 600'000;
inline constexpr std::size_t kMaxAuthorizationCodeBytes = 4096;
inline constexpr std::string_view kConsumedStateKey = "auth.lastConsumedStateHash";

// Runs `task` once after `delay` on the caller's run time.
using DelayScheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

class AuthSessionManager : public std::enable_shared_from_this<AuthSessionManager> {
 public:
  AuthSessionManager(std::shared_ptr<storage::StorageManager> storage,
                     std::shared_ptr<credentials::CredentialVault> vault, std::shared_ptr<AuthTransport> transport,
                     AuthConfig config);

  const AuthConfig &config() const { return config_; }

  // --- summary ---
  // The summary to show the page. While a logout clean-up is pending: a "reauthRequired"
  // summary with AUTH_CLEANUP_REQUIRED that is not cached.
  Result<models::AuthSessionSummary> get_state();
  // A freshly derived summary; the cache is untouched.
  Result<models::AuthSessionSummary> summary_for_profile(const models::ProfileSummary &profile);
  // Replaces the cached summary and records the transition.
  VoidResult set_summary(const models::AuthSessionSummary &summary);
  Result<models::AuthSessionSummary> report_error(const NativeError &error);
  Result<models::AuthSessionSummary> fail(std::string code, std::string message, bool retryable);

  // --- API session ---
  std::uint64_t generation() const { return generation_.load(); }
  // Increments the generation, then broadcasts "quorvel://api-session-changed" (when given).
  void invalidate_api_session(const EventEmitter &emitter);
  // {profileId, database, generation} of the current profile.
  Result<nlohmann::ordered_json> api_session();
  // Fails with AUTH_REAUTH_REQUIRED while a logout is pending and with API_SESSION_CHANGED when
  // the key's profile or generation is stale. Absent entries are not compared.
  VoidResult check_api_session(const ApiSessionKey &key, std::string_view profile_id);
  // Ends the account session of `profile` when it is the current one; otherwise does nothing.
  VoidResult invalidate_account_session(const models::ProfileSummary &profile);

  // --- token provider ---
  Result<std::string> guest_access_token(const models::ProfileSummary &profile,
                                         const std::optional<std::string> &rejected);
  Result<std::string> account_access_token(const models::ProfileSummary &profile,
                                           const std::optional<std::string> &rejected);
  // Gives the current anonymous profile a guest token; returns the current summary.
  Result<models::AuthSessionSummary> ensure_guest();
  Result<std::string> save_guest_token(std::string_view profile_id, const GuestTokenData &data);
  Result<std::optional<std::int64_t>> load_guest_expiry();
  // The "auth.pendingLogout" mark; a stored JSON null is none.
  Result<std::optional<nlohmann::json>> pending_logout();

  // --- request context ---
  Result<WebviewRequestContext> webview_request_context(std::string_view profile_id, std::uint64_t generation,
                                                        const std::optional<std::string> &rejected_version,
                                                        bool invalidate);

  // --- browser sign-in ---
  VoidResult set_pending_auth(std::optional<PendingAuthorization> pending);
  Result<std::optional<PendingAuthorization>> read_pending_auth();
  std::optional<std::string> diagnostic_flow_id();
  // The pending sign-in's flow id when the URL's "state" is the pending one.
  std::optional<std::string> callback_flow_id(std::string_view callback_url);
  // Registers a PKCE authorization request and publishes "authorizing"; returns the page to open.
  Result<std::string> start();
  Result<models::AuthSessionSummary> cancel();
  void record_browser_result(bool opened);
  // Only records that the callback did not arrive in time; keeps a weak reference.
  void schedule_diagnostic_timeout(const DelayScheduler &scheduler);
  // Validates the callback against the pending sign-in (state, not consumed, not expired),
  // exchanges the code and activates the account. `progress` sees the "exchanging" summary.
  Result<models::AuthSessionSummary> handle_callback_with_progress(
      std::string_view callback_url, const std::function<void(const models::AuthSessionSummary &)> &progress);
  VoidResult consume_state(std::string_view state);
  bool callback_was_consumed(const Url &callback);
  // Requires the session lock.
  Result<models::AuthSessionSummary> activate_token(TokenResponse tokens);

  // --- logout hand-shake ---
  // Increments the generation; writes the mark unless one exists (the first one wins).
  VoidResult mark_logout(const models::ProfileSummary &profile, std::string_view reason);
  // Resumable: each run continues a mark left by an earlier, failed run.
  Result<models::AuthSessionSummary> logout_with_reason(bool session_expired);
  // Ends the mark once the native half is complete (or its profile is gone).
  VoidResult acknowledge_logout();

  // Tests: run under the summary lock in `set_summary` and under the token lock before a
  // renewal; an exception thrown there breaks that lock.
  void set_summary_hook_for_tests(std::function<void()> hook) { summary_hook_ = std::move(hook); }
  void set_renewal_hook_for_tests(std::function<void()> hook) { renewal_hook_ = std::move(hook); }

 private:
  struct GuardedLock {
    std::mutex mutex;
    bool broken = false;  // guarded by mutex
  };
  template <class Body>
  static auto locked(GuardedLock &lock, NativeError (*unusable)(), Body &&body) -> decltype(body());

  using ExpiryReader = std::function<Result<std::optional<std::int64_t>>()>;
  using Renewal = std::function<Result<std::string>(const std::optional<std::string> &current,
                                                    std::optional<std::int64_t> expiry, std::int64_t now)>;
  // The road both token kinds share: the stored token while it is comfortably valid; otherwise
  // the same test again under the token lock (a pending logout, when `recheck_mark`, once more
  // just before), then `renew`.
  Result<std::string> stored_or_renewed(const models::ProfileSummary &profile, models::CredentialKind kind,
                                        const std::optional<std::string> &rejected, const ExpiryReader &load_expiry,
                                        bool recheck_mark, const Renewal &renew);
  Result<std::string> guest_renewal(const models::ProfileSummary &profile, const std::optional<std::string> &current,
                                    const std::optional<std::string> &rejected, std::optional<std::int64_t> expiry,
                                    std::int64_t now);
  Result<std::string> account_renewal(const models::ProfileSummary &profile, const std::optional<std::string> &current,
                                      const std::optional<std::string> &rejected, std::optional<std::int64_t> expiry,
                                      std::int64_t now);
  Result<std::optional<std::string>> read_token(std::string_view profile_id, models::CredentialKind kind);
  Result<DeviceMetadata> metadata();
  Result<models::AuthSessionSummary> publish_error(const models::ProfileSummary &profile,
                                                   models::AuthSessionStatus status, models::AuthSessionError error);
  Result<models::AuthSessionSummary> logout_locked(bool session_expired);

  std::shared_ptr<storage::StorageManager> storage_;
  std::shared_ptr<credentials::CredentialVault> vault_;
  std::shared_ptr<AuthTransport> transport_;
  AuthConfig config_;
  std::mutex summary_mutex_;
  bool summary_broken_ = false;  // guarded by summary_mutex_
  std::optional<models::AuthSessionSummary> summary_;
  GuardedLock token_lock_;
  GuardedLock session_lock_;
  GuardedLock callback_lock_;
  std::mutex pending_mutex_;
  bool pending_broken_ = false;  // guarded by pending_mutex_
  std::optional<PendingAuthorization> pending_;
  std::atomic<std::uint64_t> generation_{0};
  std::function<void()> summary_hook_;
  std::function<void()> renewal_hook_;
};

}  // namespace auth
