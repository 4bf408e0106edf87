// The account-session manager's summary, API session, account-session rows and logout
// hand-shake. Token renewal and the request context live in token_provider.cpp and
// request_context.cpp.
#include "auth/session_manager.h"

#include <charconv>
#include <iostream>
#include <utility>
#include <vector>

#include "auth/errors.h"
#include "auth/session_manager_internal.h"
#include "auth/trace.h"
#include "migrations/migrations.h"
#include "support/sqlite.h"

namespace auth {

using models::AuthSessionStatus;
using models::AuthSessionSummary;
using models::ProfileKind;
using models::ProfileSummary;

namespace {

constexpr const char *kCleanupRequired = "AUTH_CLEANUP_REQUIRED";
constexpr const char *kApiSessionChanged = "API_SESSION_CHANGED";

NativeError summary_unavailable() {
  return NativeError::make(errors::kAuthUnavailable, "Authorization state is unavailable.");
}
NativeError api_session_changed() { return NativeError::make(kApiSessionChanged, "The API session changed."); }

nlohmann::json code_or_null(const std::optional<models::AuthSessionError> &error) {
  return error ? nlohmann::json(error->code) : nlohmann::json(nullptr);
}

// "+digits" or "digits", no overflow.
std::optional<std::uint64_t> parse_generation(std::string_view text) {
  // One leading plus is dropped, so "+7" and "7" both give 7, while "+" alone and the empty text
  // give no value.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The sign is already gone, so "++7", "-1" and "7 " are refused here.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With digits alone left, the remaining failure is a number too large: 18446744073709551615
  // still fits, and 18446744073709551616 sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Leaves access_expires_at and error unset; callers that have them add them afterwards.
AuthSessionSummary with_profile(const ProfileSummary &profile, AuthSessionStatus status) {
  AuthSessionSummary summary;
  summary.status = status;
  summary.profile = profile;
  summary.account_id = profile.account_id;
  summary.display_name = profile.display_name;
  return summary;
}

}  // namespace

NativeError auth_required() {
  return NativeError::make(errors::kAuthReauthRequired, "The desktop session is no longer valid. Sign in again.");
}
NativeError invalid_state() {
  return NativeError::make("AUTH_STATE_INVALID", "The authorization callback could not be verified.");
}
models::AuthSessionError session_error(std::string code, std::string message, bool retryable) {
  return models::AuthSessionError{std::move(code), std::move(message), retryable};
}
// The expiry is stored without looking at the clock. get_state compares it with the current time
// later and turns the status to Offline when it has passed.
AuthSessionSummary authenticated_summary(const ProfileSummary &profile, std::optional<std::int64_t> access_expires_at) {
  AuthSessionSummary summary = with_profile(profile, AuthSessionStatus::Authenticated);
  summary.access_expires_at = access_expires_at;
  return summary;
}

AuthSessionManager::AuthSessionManager(std::shared_ptr<storage::StorageManager> storage,
                                       std::shared_ptr<credentials::CredentialVault> vault,
                                       std::shared_ptr<AuthTransport> transport, AuthConfig config)
    : storage_(std::move(storage)),
      vault_(std::move(vault)),
      transport_(std::move(transport)),
      config_(std::move(config)) {}

// ---------------------------------------------------------------------------------------------
// Summary

Result<AuthSessionSummary> AuthSessionManager::summary_for_profile(const ProfileSummary &profile) {
  // The anonymous profile needs neither the catalog nor the vault: its status depends solely on
  // whether the configuration validates.
  if (profile.kind == ProfileKind::Anonymous) {
    AuthSessionSummary summary;
    summary.profile = profile;
    summary.status = config_.validate() ? AuthSessionStatus::Idle : AuthSessionStatus::Unavailable;
    return summary;
  }
  auto expiry = load_access_expiry(storage_->root(), profile.id);
  if (!expiry) return std::unexpected(expiry.error());
  auto refresh = read_token(profile.id, models::CredentialKind::RefreshToken);
  if (!refresh) return std::unexpected(refresh.error());
  AuthSessionSummary summary = with_profile(profile, AuthSessionStatus::Authenticated);
  summary.access_expires_at = *expiry;
  // A missing refresh token outranks the expiry: the status is ReauthRequired even while the
  // access token still has time left.
  if (!*refresh) {
    summary.status = AuthSessionStatus::ReauthRequired;
  } else if (*expiry) {
    auto now = storage::now_ms();
    // An expiry equal to the present counts as passed: with an expiry of 1000 the status is
    // Authenticated at 999 and Offline at 1000. A clock that cannot be read counts as passed too.
    // Without a stored expiry the status stays Authenticated.
    if (!now || **expiry <= *now) summary.status = AuthSessionStatus::Offline;
  }
  return summary;
}

// Answers from three sources in turn: the logout mark, the cached summary, and a summary rebuilt
// from storage. The mark comes first because a cached Authenticated status would otherwise hide an
// unfinished logout. The answer built from a mark is not cached.
Result<AuthSessionSummary> AuthSessionManager::get_state() {
  auto mark = pending_logout();
  if (!mark) return std::unexpected(mark.error());
  if (*mark) {
    auto profiles = storage_->list_profiles();
    if (!profiles) return std::unexpected(profiles.error());
    // Both branches yield a temporary json value, and binding it to a const reference keeps it
    // alive for the loop below.
    const nlohmann::json &profile_id =
        (**mark).is_object() && (**mark).contains("profileId") ? (**mark)["profileId"] : nlohmann::json(nullptr);
    for (const ProfileSummary &profile : *profiles) {
      if (profile_id.is_string() && profile.id == profile_id.get<std::string>()) {
        AuthSessionSummary summary;
        summary.status = AuthSessionStatus::ReauthRequired;
        summary.profile = profile;
        summary.account_id = profile.account_id;
        summary.error = session_error(kCleanupRequired, "Local session data must be cleared.", true);
        return summary;
      }
    }
    // The mark names no profile in the list, or has no usable profileId. There is no profile to
    // put in a summary, so the caller gets an error instead.
    return std::unexpected(auth_required());
  }

  {
    // The block ends the lock before the rebuild below, because set_summary locks the same mutex.
    std::lock_guard lock(summary_mutex_);
    if (summary_broken_) return std::unexpected(summary_unavailable());
    if (summary_) {
      // Expiry is noticed on reading; no timer is involved here. The cached status itself is
      // changed, so the next call finds Offline, skips this branch and sends no second event.
      if (summary_->status == AuthSessionStatus::Authenticated && summary_->access_expires_at) {
        auto now = storage::now_ms();
        if (!now || *now >= *summary_->access_expires_at) {
          summary_->status = AuthSessionStatus::Offline;
          auth_event(events::kStateChanged, {{"previousStatus", "authenticated"},
                                             {"nextStatus", "offline"},
                                             {"errorCode", code_or_null(summary_->error)}});
        }
      }
      return *summary_;
    }
  }
  return trace_auth(std::nullopt, stages::kSessionRestore, [&]() -> Result<AuthSessionSummary> {
    auto profile = storage_->current_profile();
    if (!profile) return std::unexpected(profile.error());
    auto summary = summary_for_profile(*profile);
    if (!summary) return summary;
    if (auto set = set_summary(*summary); !set) return std::unexpected(set.error());
    return summary;
  });
}

// Replaces the cached summary and reports the change. Events depend on the status alone, so
// callers can set a summary again without repeating them.
VoidResult AuthSessionManager::set_summary(const AuthSessionSummary &summary) {
  std::lock_guard lock(summary_mutex_);
  if (summary_broken_) return std::unexpected(summary_unavailable());
  try {
    if (summary_hook_) summary_hook_();
  } catch (...) {
    // The flag outlasts this call: while it is set, set_summary refuses new summaries, and
    // get_state refuses to answer once it is past the logout mark. The old summary is not served
    // as if it were current.
    summary_broken_ = true;
    return std::unexpected(summary_unavailable());
  }
  // With an unchanged status the other fields are still replaced, but silently. For example, a
  // second failure with another error code while the status is Failed updates the summary without
  // an event.
  if (summary_ && summary_->status == summary.status) {
    summary_ = summary;
    return {};
  }
  // A result is reported for a sign-in or an error, and an error makes it "failed" whatever the
  // status. A change to Offline or Idle without an error sends just the state change below.
  if (summary.status == AuthSessionStatus::Authenticated || summary.error) {
    auth_event(events::kResult,
               {{"status", summary.error ? "failed" : "succeeded"}, {"errorCode", code_or_null(summary.error)}});
  }
  // This must run before the assignment, since the previous status is read from summary_. The
  // first summary has no predecessor and reports null.
  auth_event(events::kStateChanged, {{"previousStatus", summary_ ? nlohmann::json(models::to_text(summary_->status))
                                                                 : nlohmann::json(nullptr)},
                                     {"nextStatus", models::to_text(summary.status)},
                                     {"errorCode", code_or_null(summary.error)}});
  summary_ = summary;
  return {};
}

Result<AuthSessionSummary> AuthSessionManager::publish_error(const ProfileSummary &profile, AuthSessionStatus status,
                                                             models::AuthSessionError error) {
  AuthSessionSummary summary = with_profile(profile, status);
  summary.error = std::move(error);
  if (auto set = set_summary(summary); !set) return std::unexpected(set.error());
  return summary;
}

Result<AuthSessionSummary> AuthSessionManager::report_error(const NativeError &error) {
  auto profile = storage_->current_profile();
  if (!profile) return std::unexpected(profile.error());
  // An unavailable authorization state gets its own status; other codes become Failed. In
  // contrast, fail() publishes Failed for whatever code it is given.
  const bool unavailable = std::string_view(error.code) == errors::kAuthUnavailable;
  return publish_error(*profile, unavailable ? AuthSessionStatus::Unavailable : AuthSessionStatus::Failed,
                       session_error(error.code, error.message, error.retryable));
}

Result<AuthSessionSummary> AuthSessionManager::fail(std::string code, std::string message, bool retryable) {
  auto profile = storage_->current_profile();
  if (!profile) return std::unexpected(profile.error());
  return publish_error(*profile, AuthSessionStatus::Failed,
                       session_error(std::move(code), std::move(message), retryable));
}

// ---------------------------------------------------------------------------------------------
// API session

void AuthSessionManager::invalidate_api_session(const EventEmitter &emitter) {
  // The generation is raised before the event goes out, so a listener that calls api_session() in
  // response reads the new number. Keys holding the old one are refused by check_api_session from
  // here on.
  generation_.fetch_add(1);
  if (emitter) emitter(kApiSessionChangedEvent);
}

// Hands out the values that come back later as the key for check_api_session. The generation is a
// snapshot and goes stale with the next invalidation or logout.
Result<nlohmann::ordered_json> AuthSessionManager::api_session() {
  auto profile = storage_->current_profile();
  if (!profile) return std::unexpected(profile.error());
  nlohmann::ordered_json out;
  out["profileId"] = profile->id;
  // Profiles without an account id share this one fixed name.
  out["database"] = profile->account_id ? *profile->account_id : std::string("AppFileSystem");
  out["generation"] = generation_.load();
  return out;
}

// A logout mark refuses the call before the key is looked at. After that a header is compared only
// if it is present, so an empty key passes when no mark exists. At generation 7, "7" and "+7"
// pass, while "6" and "x" give API_SESSION_CHANGED.
VoidResult AuthSessionManager::check_api_session(const ApiSessionKey &key, std::string_view profile_id) {
  auto mark = pending_logout();
  if (!mark) return std::unexpected(mark.error());
  if (*mark) return std::unexpected(auth_required());
  if (auto it = key.find(std::string(kProfileKeyHeader)); it != key.end() && it->second != profile_id) {
    return std::unexpected(api_session_changed());
  }
  if (auto it = key.find(std::string(kGenerationKeyHeader)); it != key.end()) {
    auto parsed = parse_generation(it->second);
    if (!parsed || *parsed != generation_.load()) return std::unexpected(api_session_changed());
  }
  return {};
}

// Ends an account session on this device without a call to the server. It takes neither
// session_lock_ nor token_lock_ itself; webview_request_context calls it with token_lock_ held.
VoidResult AuthSessionManager::invalidate_account_session(const ProfileSummary &profile) {
  auto current = storage_->current_profile();
  if (!current) return std::unexpected(current.error());
  // If another profile has become current, the request is out of date: nothing is touched and the
  // call succeeds.
  if (current->id != profile.id) return {};
  // The mark is written before anything is deleted. If a later step fails, it is still there, so
  // check_api_session keeps refusing and a later logout can finish the clearing.
  if (auto marked = mark_logout(profile, "sessionExpired"); !marked) return marked;
  if (auto deleted = vault_->delete_profile(profile.id); !deleted) return deleted;
  // The expiry is emptied along with the tokens. An existing row keeps its last_authenticated_at,
  // because the state is not 'authenticated'.
  if (auto saved = save_account_session(storage_->root(), profile.id, "reauth_required", std::nullopt,
                                        errors::kAuthReauthRequired);
      !saved) {
    return saved;
  }
  AuthSessionSummary summary = with_profile(profile, AuthSessionStatus::ReauthRequired);
  NativeError required = auth_required();
  summary.error = session_error(required.code, required.message, false);
  return set_summary(summary);
}

Result<std::optional<nlohmann::json>> AuthSessionManager::pending_logout() {
  auto value = storage_->load_app_setting(storage::kPendingLogoutKey);
  if (!value) return std::unexpected(value.error());
  // Stored null means no mark, since acknowledge_logout ends the hand-shake by writing null. Other
  // values count as a mark, even ones that are not objects.
  if (!*value || (**value).is_null()) return std::optional<nlohmann::json>();
  return value;
}

// ---------------------------------------------------------------------------------------------
// Account-session rows

Result<std::optional<std::int64_t>> load_access_expiry(const std::filesystem::path &data_root,
                                                       std::string_view profile_id) {
  auto connection = migrations::open_configured(data_root / "catalog.sqlite3");
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare("SELECT access_expires_at FROM account_sessions WHERE profile_id = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, profile_id); !bound) return std::unexpected(bound.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  // A missing row is an empty expiry, not an error. summary_for_profile then does not apply the
  // Offline check, and webview_request_context sets a refresh time in the past.
  if (!*row) return std::optional<std::int64_t>();
  return statement->column_optional_int64(0);
}

VoidResult save_account_session(const std::filesystem::path &data_root, std::string_view profile_id,
                                std::string_view auth_state, std::optional<std::int64_t> access_expires_at,
                                std::optional<std::string_view> last_error_code) {
  auto connection = migrations::open_configured(data_root / "catalog.sqlite3");
  if (!connection) return std::unexpected(connection.error());
  auto now = storage::now_ms();
  if (!now) return std::unexpected(now.error());
  // Keeps one row per profile. ?4, the current time, fills both last_authenticated_at and
  // updated_at, so five values serve six columns. On conflict the sign-in time changes only for
  // 'authenticated': a row signed in at 1000 and saved as 'reauth_required' at 5000 keeps 1000 and
  // gets updated_at 5000.
  auto statement = connection->prepare(
      "INSERT INTO account_sessions (profile_id, auth_state, access_expires_at, last_authenticated_at, "
      "last_error_code, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?4) "
      "ON CONFLICT (profile_id) DO UPDATE SET auth_state = excluded.auth_state, "
      "access_expires_at = excluded.access_expires_at, last_error_code = excluded.last_error_code, "
      "updated_at = excluded.updated_at, last_authenticated_at = CASE WHEN excluded.auth_state = "
      "'authenticated' THEN excluded.last_authenticated_at ELSE account_sessions.last_authenticated_at END");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(profile_id, auth_state, access_expires_at, *now, last_error_code); !bound) {
    return bound;
  }
  return statement->run();
}

// ---------------------------------------------------------------------------------------------
// Logout hand-shake

VoidResult AuthSessionManager::mark_logout(const ProfileSummary &profile, std::string_view reason) {
  // Raised first and in every case, even if a mark already exists or reading it fails, so API keys
  // handed out earlier stop matching as soon as a logout begins.
  generation_.fetch_add(1);
  auto mark = pending_logout();
  if (!mark) return std::unexpected(mark.error());
  // The first mark wins. A logout that follows an expired session keeps the reason
  // "sessionExpired" and the profile named then, and a nativeCleared member already present is not
  // lost.
  if (*mark) return {};
  nlohmann::json value = nlohmann::json::object();
  value["accountId"] = profile.account_id ? nlohmann::json(*profile.account_id) : nlohmann::json(nullptr);
  value["profileId"] = profile.id;
  value["reason"] = std::string(reason);
  return storage_->save_app_setting(storage::kPendingLogoutKey, value);
}

// Takes session_lock_ first and token_lock_ inside it. Code that needs both must keep this order,
// or two threads could wait for each other. With both held, logout_locked does not overlap an
// acknowledgement or the invalidation in webview_request_context.
Result<AuthSessionSummary> AuthSessionManager::logout_with_reason(bool session_expired) {
  return trace_auth(std::nullopt, stages::kLogout, [&]() -> Result<AuthSessionSummary> {
    return locked(session_lock_, &errors::auth_unavailable, [&]() -> Result<AuthSessionSummary> {
      return locked(token_lock_, &errors::auth_unavailable,
                    [&]() -> Result<AuthSessionSummary> { return logout_locked(session_expired); });
    });
  });
}

// Expects both locks to be held. It can be run again after a failure: the mark written on the
// first attempt leads the next one to the same profile, even if the current profile has changed
// since.
Result<AuthSessionSummary> AuthSessionManager::logout_locked(bool session_expired) {
  const std::string_view reason = session_expired ? "sessionExpired" : "logout";
  if (auto dropped = set_pending_auth(std::nullopt); !dropped) return std::unexpected(dropped.error());
  auto mark = pending_logout();
  if (!mark) return std::unexpected(mark.error());
  // Recorded now because mark_logout below may write a mark, after which a first attempt could no
  // longer be told from a repeated one.
  const bool marked_before = mark->has_value();

  // The target: the marked profile when a mark exists, else the current one. A marked profile
  // that no longer exists has already been wiped; only the anonymous side is left to finish.
  // So is a mark that is not an object at all (written by something else): it names no
  // profile to wipe, and it must not lock the store for good.
  std::optional<ProfileSummary> target;
  const bool unreadable_mark = marked_before && !(**mark).is_object();
  // An object without a text profileId does not enter this branch; it falls through to the current
  // profile. If the id matches no profile, target stays empty.
  if (marked_before && (**mark).is_object() && (**mark).contains("profileId") && (**mark)["profileId"].is_string()) {
    auto profiles = storage_->list_profiles();
    if (!profiles) return std::unexpected(profiles.error());
    const std::string id = (**mark)["profileId"].get<std::string>();
    for (const ProfileSummary &profile : *profiles) {
      if (profile.id == id) target = profile;
    }
  } else if (!unreadable_mark) {
    auto current = storage_->current_profile();
    if (!current) return std::unexpected(current.error());
    target = *current;
  }
  if (target) {
    if (auto marked = mark_logout(*target, reason); !marked) return std::unexpected(marked.error());
  } else {
    // mark_logout raises the generation itself, so this covers the path that skips it. No mark
    // needs writing here, because target is empty only when one already existed.
    generation_.fetch_add(1);
  }

  // The server is told once, on the first attempt at a logout the user asked for. A repeated
  // attempt, an expired session and a profile that is not an account skip the call. It has to come
  // before the vault deletion, which removes the access token it needs.
  if (target && !marked_before && !session_expired && target->kind == ProfileKind::Account) {
    auto token = read_token(target->id, models::CredentialKind::AccessToken);
    // A token that cannot be read merely skips the server call; the local logout goes on.
    if (token && *token) {
      auto device = storage_->device_id();
      DeviceMetadata metadata = DeviceMetadata::collect(device ? *device : std::string(), config_.region);
      AuthConfig config = config_;
      auto revoked = trace_auth(std::nullopt, stages::kServerLogout,
                                [&]() -> VoidResult { return transport_->logout(config, metadata, **token); });
      // A failed server call is logged and nothing more, so being offline does not keep the user
      // from logging out on this device.
      if (!revoked) std::cerr << "[auth] " << errors::kAuthLogoutFailed << "\n";
    }
  }

  auto profiles = storage_->list_profiles();
  if (!profiles) return std::unexpected(profiles.error());
  std::optional<ProfileSummary> anonymous;
  for (const ProfileSummary &profile : *profiles) {
    if (profile.kind == ProfileKind::Anonymous) {
      anonymous = profile;
      break;
    }
  }
  // The anonymous profile is where the logout ends up, so without it the work stops before any
  // credentials are deleted.
  if (!anonymous) return std::unexpected(auth_required());

  // The anonymous profile is cleared as well, and a target equal to it is not listed twice:
  // logging out "a1" gives {anonymous, a1}, logging out the anonymous profile gives {anonymous}.
  std::vector<std::string> to_clear{anonymous->id};
  if (target && target->id != anonymous->id) to_clear.push_back(target->id);
  std::optional<NativeError> delete_failure;
  for (const std::string &id : to_clear) {
    // A failure does not end the loop, so the remaining credentials are still deleted. If both
    // deletions fail, the later error is the one returned.
    if (auto deleted = vault_->delete_profile(id); !deleted) delete_failure = deleted.error();
  }
  // Stored data is cleared and the profile switched only after the vault deletions have succeeded.
  // Until then the mark stays without a new nativeCleared.
  if (delete_failure) return std::unexpected(*delete_failure);
  if (auto cleared = storage_->clear_logout_profiles(to_clear); !cleared) return std::unexpected(cleared.error());
  if (auto switched = storage_->switch_profile_after_logout(anonymous->id); !switched) {
    return std::unexpected(switched.error());
  }

  // Read afresh because the earlier value predates mark_logout and is empty on a first attempt. If
  // the mark has vanished, there is nothing to carry nativeCleared and the logout fails.
  auto again = pending_logout();
  if (!again) return std::unexpected(again.error());
  if (!*again) return std::unexpected(auth_required());
  nlohmann::json cleared_mark = **again;
  if (!cleared_mark.is_object()) {
    // A mark that is not an object cannot carry the member: a fresh one, naming the profile
    // that was cleared, takes its place, so that acknowledge_logout can end the hand-shake.
    cleared_mark = nlohmann::json::object();
    cleared_mark["accountId"] = nullptr;
    cleared_mark["profileId"] = anonymous->id;
    cleared_mark["reason"] = std::string(reason);
  }
  // Set after the vault, the stored data and the profile switch are done, since acknowledge_logout
  // takes it as proof of that. The mark itself remains, so API sessions stay refused until the
  // acknowledgement.
  cleared_mark["nativeCleared"] = true;
  if (auto saved = storage_->save_app_setting(storage::kPendingLogoutKey, cleared_mark); !saved) {
    return std::unexpected(saved.error());
  }

  // Builds the summary from the profile that is current after the switch. It is cached and
  // returned here, but get_state goes on answering from the mark until acknowledge_logout removes
  // it.
  auto current = storage_->current_profile();
  if (!current) return std::unexpected(current.error());
  auto summary = summary_for_profile(*current);
  if (!summary) return summary;
  if (auto set = set_summary(*summary); !set) return std::unexpected(set.error());
  return summary;
}

// Last step of the hand-shake. It holds session_lock_, so it cannot remove a mark while
// logout_with_reason is still working on it. Without a mark it succeeds too, which makes a
// repeated acknowledgement harmless.
VoidResult AuthSessionManager::acknowledge_logout() {
  return locked(session_lock_, &errors::auth_unavailable, [&]() -> VoidResult {
    auto mark = pending_logout();
    if (!mark) return std::unexpected(mark.error());
    if (*mark) {
      const nlohmann::json &value = **mark;
      // The type is tested before get<bool>, which throws on other types. A missing member, false
      // or the text "true" all count as not cleared.
      const bool cleared = value.is_object() && value.contains("nativeCleared") &&
                           value["nativeCleared"].is_boolean() && value["nativeCleared"].get<bool>();
      if (!cleared) return std::unexpected(auth_required());
    }
    // pending_logout reads this null as no mark, so check_api_session accepts keys again, provided
    // they carry the generation raised by the logout.
    return storage_->save_app_setting(storage::kPendingLogoutKey, nlohmann::json(nullptr));
  });
}

}  // namespace auth
