// The token provider: serves a stored access token while it is comfortably valid and otherwise
// renews it under the token lock. Every decision taken outside the lock is taken again inside
// it, so of several callers holding the same expiring or refused token only the first renews.
#include <limits>
#include <utility>

#include "auth/errors.h"
#include "auth/session_manager.h"
#include "auth/session_manager_internal.h"
#include "auth/trace.h"
#include "credentials/unicode_space.h"

namespace auth {

using models::AuthSessionStatus;
using models::AuthSessionSummary;
using models::CredentialKind;
using models::ProfileKind;
using models::ProfileSummary;

namespace {

// Handed to locked() by stored_or_renewed as the source of its error. A function is passed instead
// of a ready error, so nothing is built on the normal path.
NativeError refresh_state_unavailable() {
  return NativeError::make(errors::kAuthUnavailable, "Token refresh state is unavailable.");
}

// Adds the margin without signed overflow, which would be undefined behaviour. When now is within
// the margin of the largest value the sum is clamped to that value, and since no expiry can exceed
// it, comfortably_valid then answers false.
std::int64_t plus_margin(std::int64_t now) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return now > kMax - kRenewalMarginMs ? kMax : now + kRenewalMarginMs;
}

// A refused token never counts as valid, however far ahead its expiry lies, and a missing token or
// expiry counts as not valid. The comparison is strict: an expiry of exactly now plus the margin
// already leads to renewal, one millisecond more does not.
bool comfortably_valid(const std::optional<std::string> &token, const std::optional<std::string> &rejected,
                       std::optional<std::int64_t> expiry, std::int64_t now) {
  return !rejected && token && expiry && *expiry > plus_margin(now);
}

// A retryable failure inside the margin keeps serving the token that has not yet expired.
Result<std::string> keep_current_or(const NativeError &error, const std::optional<std::string> &current,
                                    const std::optional<std::string> &rejected, std::optional<std::int64_t> expiry,
                                    std::int64_t now) {
  // Here the margin no longer matters, only the expiry itself. With an expiry at 1000, a failed
  // renewal at 999 still serves the current token, while at 1000 the error goes to the caller. A
  // refused token is never handed back.
  if (!rejected && expiry && now < *expiry && current) return *current;
  return std::unexpected(error);
}

// A clock that cannot be read gives false, so save_guest_token treats the expiry as already past.
bool after_now(std::int64_t value) {
  auto now = storage::now_ms();
  return now && value > *now;
}

}  // namespace

// A blank stored value is reported as absent, so callers have just one "no token" case to handle.
// A failed vault read stays an error and is not taken for a missing token.
Result<std::optional<std::string>> AuthSessionManager::read_token(std::string_view profile_id, CredentialKind kind) {
  auto value = vault_->read(profile_id, kind);
  if (!value) return std::unexpected(value.error());
  if (*value && credentials::is_blank(**value)) return std::optional<std::string>();
  return value;
}

Result<DeviceMetadata> AuthSessionManager::metadata() {
  auto device = storage_->device_id();
  if (!device) return std::unexpected(device.error());
  return DeviceMetadata::collect(*device, config_.region);
}

// A missing setting or one of the wrong type gives nullopt and not an error. That makes
// comfortably_valid false, so an unusable expiry leads to a renewal instead of blocking the guest.
Result<std::optional<std::int64_t>> AuthSessionManager::load_guest_expiry() {
  auto value = storage_->load_app_setting(storage::kGuestAccessExpiresAtKey);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::int64_t>();
  const nlohmann::json &json = **value;
  // nlohmann's is_number_integer is true for unsigned numbers too. One above the int64 maximum
  // would change its value in the conversion below, so it is treated as no expiry.
  if (json.is_number_integer() &&
      (json.is_number_unsigned()
           ? json.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
           : true)) {
    return std::optional<std::int64_t>(json.get<std::int64_t>());
  }
  return std::optional<std::int64_t>();
}

// Checks the whole reply before the first write, so a rejected reply leaves the stored credentials
// as they were. The saves then run in a fixed order: refresh token, access token, access expiry.
// stored_or_renewed depends on the token being written before its expiry.
Result<std::string> AuthSessionManager::save_guest_token(std::string_view profile_id, const GuestTokenData &data) {
  const bool valid = !credentials::is_blank(data.guest_token) && !credentials::is_blank(data.guest_refresh_token) &&
                     after_now(data.guest_token_expire) &&
                     (!data.guest_refresh_token_expire || after_now(*data.guest_refresh_token_expire));
  if (!valid) return std::unexpected(NativeError::make(errors::kGuestAuthRejected, errors::kGuestRejectedMessage));
  // If this first save fails, the access token and its expiry have not been touched yet.
  if (auto saved = vault_->save(profile_id, CredentialKind::GuestRefreshToken, data.guest_refresh_token); !saved) {
    return std::unexpected(saved.error());
  }
  // By now the new refresh token is stored. If its access token cannot follow, the profile's
  // credentials are dropped so that the two do not remain from different replies; the caller gets
  // the save error, whatever the deletion returns.
  if (auto saved = vault_->save(profile_id, CredentialKind::GuestAccessToken, data.guest_token); !saved) {
    (void)vault_->delete_profile(profile_id);
    return std::unexpected(saved.error());
  }
  // Written after the token, because a reader outside the lock may run between the two saves. It
  // then sees the new token with the old expiry, which at worst sends it into the lock, where it
  // waits for this renewal.
  if (auto saved = storage_->save_app_setting(storage::kGuestAccessExpiresAtKey, data.guest_token_expire); !saved) {
    return std::unexpected(saved.error());
  }
  if (data.guest_refresh_token_expire) {
    if (auto saved = storage_->save_app_setting(storage::kGuestRefreshExpiresAtKey, *data.guest_refresh_token_expire);
        !saved) {
      return std::unexpected(saved.error());
    }
  }
  return data.guest_token;
}

// Common road for guest and account tokens; the callers supply only how to read the expiry and how
// to renew. `rejected` is the token the service has refused, or nullopt for an ordinary request.
// `renew` runs with token_lock_ held and receives the token, expiry and time that were read under
// that lock.
Result<std::string> AuthSessionManager::stored_or_renewed(const ProfileSummary &profile, CredentialKind kind,
                                                          const std::optional<std::string> &rejected,
                                                          const ExpiryReader &load_expiry, bool recheck_mark,
                                                          const Renewal &renew) {
  // Checked before any credential is read: while a logout is pending even a valid stored token is
  // withheld.
  auto mark = pending_logout();
  if (!mark) return std::unexpected(mark.error());
  if (*mark) return std::unexpected(auth_required());
  // The expiry is read before the token: a renewal saves its token before its expiry, so an expiry
  // comfortably ahead comes with its own token or a newer one, never with the token it replaced.
  auto expiry = load_expiry();
  if (!expiry) return std::unexpected(expiry.error());
  auto token = read_token(profile.id, kind);
  if (!token) return std::unexpected(token.error());
  auto now = storage::now_ms();
  if (!now) return std::unexpected(now.error());
  // The usual way out, taken without the lock. A caller with a refused token never leaves here,
  // since comfortably_valid is false for it.
  if (comfortably_valid(*token, rejected, *expiry, *now)) return **token;

  // The values read above may be stale once the lock is obtained, because another caller may have
  // renewed in the meantime. The lambda therefore reads its own mark, token, expiry and time,
  // which hide the outer ones of the same name.
  return locked(token_lock_, &refresh_state_unavailable, [&]() -> Result<std::string> {
    auto mark = pending_logout();
    if (!mark) return std::unexpected(mark.error());
    if (*mark) return std::unexpected(auth_required());
    auto token = read_token(profile.id, kind);
    if (!token) return std::unexpected(token.error());
    // Two callers are both refused with token A. The first renews and stores B; the second then
    // finds B here, sees that it differs from A and returns it without another request. If the
    // stored token is gone altogether, there is nothing to renew and sign-in is required.
    if (rejected) {
      if (!*token) return std::unexpected(auth_required());
      if (**token != *rejected) return **token;
    }
    // Inside the lock the order of token and expiry no longer matters, provided that renewals save
    // both under this same lock.
    auto expiry = load_expiry();
    if (!expiry) return std::unexpected(expiry.error());
    auto now = storage::now_ms();
    if (!now) return std::unexpected(now.error());
    if (comfortably_valid(*token, rejected, *expiry, *now)) return **token;
    // The mark may have been set while the token and expiry were being read. Account renewals ask
    // for this last look before the network request; guest renewals pass false.
    if (recheck_mark) {
      auto again = pending_logout();
      if (!again) return std::unexpected(again.error());
      if (*again) return std::unexpected(auth_required());
    }
    // Optional hook, called with the lock held and only when a renewal is really about to start.
    if (renewal_hook_) renewal_hook_();
    return renew(*token, *expiry, *now);
  });
}

// Guest expiry comes from an app setting, not from a per-profile session record as for accounts.
Result<std::string> AuthSessionManager::guest_access_token(const ProfileSummary &profile,
                                                           const std::optional<std::string> &rejected) {
  return stored_or_renewed(
      profile, CredentialKind::GuestAccessToken, rejected, [this] { return load_guest_expiry(); }, false,
      [&](const std::optional<std::string> &current, std::optional<std::int64_t> expiry, std::int64_t now) {
        return guest_renewal(profile, current, rejected, expiry, now);
      });
}

// Tries the guest refresh token first and falls back to a new guest login when there is none or
// the service refuses it. A retryable failure does not fall back, so a passing network problem
// does not replace the guest's identity. Runs under the token lock, called from stored_or_renewed.
Result<std::string> AuthSessionManager::guest_renewal(const ProfileSummary &profile,
                                                      const std::optional<std::string> &current,
                                                      const std::optional<std::string> &rejected,
                                                      std::optional<std::int64_t> expiry, std::int64_t now) {
  return trace_auth(std::nullopt, stages::kGuestRenewal, [&]() -> Result<std::string> {
    auto refresh = read_token(profile.id, CredentialKind::GuestRefreshToken);
    if (!refresh) return std::unexpected(refresh.error());
    if (*refresh) {
      // No flow id is given, so this inner stage takes over the one of the enclosing renewal stage
      // and their records can be matched.
      auto renewed = trace_auth(std::nullopt, stages::kRefreshGuest, [&]() -> Result<GuestTokenData> {
        auto device = metadata();
        if (!device) return std::unexpected(device.error());
        return transport_->refresh_guest(config_, *device, **refresh);
      });
      // A reply that save_guest_token rejects ends the renewal with its error; the login below is
      // not tried.
      if (renewed) return save_guest_token(profile.id, *renewed);
      if (renewed.error().retryable) return keep_current_or(renewed.error(), current, rejected, expiry, now);
      // The service refused the refresh token: start over as a new guest.
      if (auto deleted = vault_->delete_profile(profile.id); !deleted) return std::unexpected(deleted.error());
    }
    // Reached without a refresh token or after the refused credentials were deleted. There is no
    // current token to fall back on here, so a failed login is returned as it is, retryable or
    // not.
    auto logged_in = trace_auth(std::nullopt, stages::kLoginGuest, [&]() -> Result<GuestTokenData> {
      auto device = metadata();
      if (!device) return std::unexpected(device.error());
      return transport_->login_guest(config_, *device);
    });
    if (!logged_in) return std::unexpected(logged_in.error());
    return save_guest_token(profile.id, *logged_in);
  });
}

// Passes true for the second logout check, so a logout that begins during the reads stops the
// renewal before the refresh token is sent.
Result<std::string> AuthSessionManager::account_access_token(const ProfileSummary &profile,
                                                             const std::optional<std::string> &rejected) {
  return stored_or_renewed(
      profile, CredentialKind::AccessToken, rejected, [&] { return load_access_expiry(storage_->root(), profile.id); },
      true,
      [&](const std::optional<std::string> &current, std::optional<std::int64_t> expiry, std::int64_t now) {
        return account_renewal(profile, current, rejected, expiry, now);
      });
}

// Unlike a guest, an account cannot be replaced by a new login here. A missing or refused refresh
// token or an invalid reply ends the session, while a retryable failure keeps the credentials and
// at most marks the session offline. Runs under the token lock.
Result<std::string> AuthSessionManager::account_renewal(const ProfileSummary &profile,
                                                        const std::optional<std::string> &current,
                                                        const std::optional<std::string> &rejected,
                                                        std::optional<std::int64_t> expiry, std::int64_t now) {
  return trace_auth(std::nullopt, stages::kAccountRenewal, [&]() -> Result<std::string> {
    auto refresh = read_token(profile.id, CredentialKind::RefreshToken);
    if (!refresh) return std::unexpected(refresh.error());
    // The caller is told to sign in again even if ending the session fails, so that result is
    // ignored.
    if (!*refresh) {
      (void)invalidate_account_session(profile);
      return std::unexpected(auth_required());
    }
    auto renewed = trace_auth(std::nullopt, stages::kRefreshUser, [&]() -> Result<RefreshTokenData> {
      auto device = metadata();
      if (!device) return std::unexpected(device.error());
      return transport_->refresh_user(config_, *device, **refresh);
    });
    if (!renewed) {
      const NativeError &error = renewed.error();
      if (error.retryable) {
        // The same rule as keep_current_or, written out because the other outcome here also has to
        // record the offline state.
        if (!rejected && expiry && now < *expiry && current) return *current;
        // The old expiry is stored again with the "offline" status and the error code, and the
        // summary below repeats it. The stored record goes first: if it cannot be saved, the
        // summary is left unchanged.
        if (auto saved = save_account_session(storage_->root(), profile.id, "offline", expiry, error.code); !saved) {
          return std::unexpected(saved.error());
        }
        AuthSessionSummary summary;
        summary.status = AuthSessionStatus::Offline;
        summary.profile = profile;
        summary.account_id = profile.account_id;
        summary.display_name = profile.display_name;
        summary.access_expires_at = expiry;
        summary.error = session_error(error.code, error.message, true);
        if (auto set = set_summary(summary); !set) return std::unexpected(set.error());
        NativeError retry = error;
        retry.retryable = true;
        return std::unexpected(retry);
      }
      // A failure to end the session takes precedence over the service's own error, since the
      // caller must not assume that the session is gone.
      if (auto ended = invalidate_account_session(profile); !ended) return std::unexpected(ended.error());
      return std::unexpected(error);
    }

    const RefreshTokenData &data = *renewed;
    // The time is read afresh because `now` was taken before the request, which may have lasted
    // long enough to matter for a short-lived token.
    auto clock = storage::now_ms();
    if (!clock) return std::unexpected(clock.error());
    const bool valid = !credentials::is_blank(data.user_token) && !credentials::is_blank(data.refresh_token) &&
                       data.user_token_expire > *clock &&
                       (!data.refresh_token_expire || after_now(*data.refresh_token_expire));
    if (!valid) {
      if (auto ended = invalidate_account_session(profile); !ended) return std::unexpected(ended.error());
      return std::unexpected(NativeError::make(errors::kAuthRefreshRejected, errors::kRefreshResponseInvalid));
    }
    // Both tokens form one set, so failing to save either ends the session instead of leaving a
    // mixed pair. The pairs hold pointers into `renewed`, which outlives the loop, and so avoid
    // copying the secrets.
    for (auto [kind, value] : {std::pair{CredentialKind::RefreshToken, &data.refresh_token},
                               std::pair{CredentialKind::AccessToken, &data.user_token}}) {
      if (auto saved = vault_->save(profile.id, kind, *value); !saved) {
        (void)invalidate_account_session(profile);
        return std::unexpected(saved.error());
      }
    }
    // The new expiry is stored only after both tokens, as the read outside the lock in
    // stored_or_renewed requires.
    if (auto saved =
            save_account_session(storage_->root(), profile.id, "authenticated", data.user_token_expire, std::nullopt);
        !saved) {
      return std::unexpected(saved.error());
    }
    // Updated last, so the summary never announces a renewal whose tokens or session record failed
    // to save.
    if (auto set = set_summary(authenticated_summary(profile, data.user_token_expire)); !set) {
      return std::unexpected(set.error());
    }
    return data.user_token;
  });
}

// Makes sure that a guest profile has a usable token and then reports the state. With a logout
// pending or an account profile in use it only reports, so it never starts a guest login over
// either.
Result<AuthSessionSummary> AuthSessionManager::ensure_guest() {
  auto mark = pending_logout();
  if (!mark) return std::unexpected(mark.error());
  if (*mark) return get_state();
  auto profile = storage_->current_profile();
  if (!profile) return std::unexpected(profile.error());
  if (profile->kind == ProfileKind::Account) return get_state();
  // The token itself is not needed; the call is made for its effect of renewing and storing one
  // when necessary.
  if (auto token = guest_access_token(*profile, std::nullopt); !token) return std::unexpected(token.error());
  return get_state();
}

}  // namespace auth
