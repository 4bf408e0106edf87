// The error codes and messages of the account-service transport, written once.
#pragma once

#include "error/native_error.h"

namespace auth::errors {

// Covers requests that could not be built as well as those that got no answer. The callback driver
// in commands.cpp spells the same text itself for a task that stopped, so both places must change
// together.
inline constexpr const char *kAuthNetworkFailed = "AUTH_NETWORK_FAILED";
// The code alone does not tell whether a retry helps: auth_unavailable() uses the plain form,
// while commands.cpp builds a retryable error with the same text.
inline constexpr const char *kAuthUnavailable = "AUTH_UNAVAILABLE";
inline constexpr const char *kAuthCodeRejected = "AUTH_CODE_REJECTED";
inline constexpr const char *kAuthPkceFailed = "AUTH_PKCE_FAILED";
inline constexpr const char *kGuestMigrationFailed = "GUEST_MIGRATION_FAILED";
inline constexpr const char *kGuestAuthUnavailable = "GUEST_AUTH_UNAVAILABLE";
inline constexpr const char *kGuestAuthRejected = "GUEST_AUTH_REJECTED";
// The refresh codes come in threes, for the account here and for the guest below: rejected is
// final, failed is temporary and keeps the credentials, and reauth means the session is over.
inline constexpr const char *kAuthRefreshRejected = "AUTH_REFRESH_REJECTED";
inline constexpr const char *kAuthRefreshFailed = "AUTH_REFRESH_FAILED";
inline constexpr const char *kAuthReauthRequired = "AUTH_REAUTH_REQUIRED";
inline constexpr const char *kGuestRefreshRejected = "GUEST_REFRESH_REJECTED";
inline constexpr const char *kGuestRefreshFailed = "GUEST_REFRESH_FAILED";
inline constexpr const char *kGuestReauthRequired = "GUEST_REAUTH_REQUIRED";
// Retryable wherever the transport returns it, whether the status, the body or the response code
// was at fault.
inline constexpr const char *kAuthLogoutFailed = "AUTH_LOGOUT_FAILED";

inline constexpr const char *kNetworkFailedMessage = "The authorization service could not be reached.";
inline constexpr const char *kUnavailableMessage = "Desktop sign-in configuration is unavailable.";
// The next four messages follow the order of the checks on an authorization answer: refused, not
// JSON, wrong fields, no data.
inline constexpr const char *kResponseRejected = "The desktop authorization response was rejected.";
inline constexpr const char *kResponseInvalidJson = "The desktop authorization response was invalid JSON.";
inline constexpr const char *kResponseInvalidFields = "The desktop authorization response had invalid fields.";
inline constexpr const char *kResponseNoData = "The desktop authorization response had no data.";
// Used when the fields could be read but their values are unusable, such as a blank request id or
// an expiry already past.
inline constexpr const char *kResponseInvalid = "The desktop authorization response was invalid.";
inline constexpr const char *kCodeRejected = "The desktop authorization code was rejected.";
inline constexpr const char *kTokenResponseInvalid = "The desktop token response was invalid.";
inline constexpr const char *kPkceRejected = "The desktop authorization proof was rejected.";
inline constexpr const char *kGuestMigrationMessage = "Guest data has not finished migrating.";
inline constexpr const char *kGuestUnavailableMessage = "Desktop guest authentication is not configured.";
inline constexpr const char *kGuestRejectedMessage = "The desktop guest response was invalid.";
inline constexpr const char *kRefreshResponseInvalid = "The token refresh response was invalid.";
inline constexpr const char *kRefreshRequestRejected = "The token refresh request was rejected.";
inline constexpr const char *kRefreshUnavailable = "The token refresh service is temporarily unavailable.";
inline constexpr const char *kSessionNoLongerValid = "The desktop session is no longer valid.";
inline constexpr const char *kGuestSessionNoLongerValid = "The guest session is no longer valid.";
inline constexpr const char *kLogoutNotRevoked = "The server session could not be revoked.";
inline constexpr const char *kLogoutResponseInvalid = "The server logout response was invalid.";

// The retryable one of these three helpers.
inline NativeError network_failed() { return NativeError::retryable_error(kAuthNetworkFailed, kNetworkFailedMessage); }
inline NativeError auth_unavailable() { return NativeError::make(kAuthUnavailable, kUnavailableMessage); }
inline NativeError code_rejected(const char *message) { return NativeError::make(kAuthCodeRejected, message); }

}  // namespace auth::errors
