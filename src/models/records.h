// The records that cross the command bridge or are shared between subsystems, with their JSON
// form. Every record writes exactly its members, in declaration order, absent optionals as null;
// `to_json_text` gives the compact text. Plain values: safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/native_error.h"

namespace models {

enum class ProfileKind : std::uint8_t { Anonymous = 0, Account = 1 };
enum class StorageMode : std::uint8_t { ReadWrite = 0, ReadOnly = 1 };
enum class AuthSessionStatus : std::uint8_t {
  Unavailable = 0,
  Idle = 1,
  Authorizing = 2,
  Exchanging = 3,
  Authenticated = 4,
  Offline = 5,
  ReauthRequired = 6,
  Failed = 7,
};
// Key of the credential vault's map; hashable and ordered.
enum class CredentialKind : std::uint8_t {
  AccessToken = 0,
  RefreshToken = 1,
  GuestAccessToken = 2,
  GuestRefreshToken = 3
};

// JSON texts of the enums ("anonymous", "readOnly", "reauthRequired", "guestAccessToken", …).
std::string_view to_text(ProfileKind kind);
std::string_view to_text(StorageMode mode);
std::string_view to_text(AuthSessionStatus status);
std::string_view to_text(CredentialKind kind);

// Exact, case-sensitive readings of the texts above; nullopt for anything else.
std::optional<ProfileKind> parse_profile_kind(std::string_view text);
std::optional<AuthSessionStatus> parse_auth_session_status(std::string_view text);
// A credential map key: exactly one of the four texts. Anything else is a JSON reading error
// ("SERIALIZATION_FAILED", an unknown variant naming the four expected texts).
Result<CredentialKind> credential_kind_from_key(std::string_view key);
inline constexpr CredentialKind kAllCredentialKinds[] = {CredentialKind::AccessToken, CredentialKind::RefreshToken,
                                                         CredentialKind::GuestAccessToken,
                                                         CredentialKind::GuestRefreshToken};

struct ProfileSummary {
  std::string id;  // lower-case hyphenated UUID
  ProfileKind kind = ProfileKind::Anonymous;
  std::optional<std::string> account_id;
  std::optional<std::string> display_name;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t last_activated_at = 0;

  bool operator==(const ProfileSummary &) const = default;
};

struct RecoveryIssue {
  std::string code;
  std::string message;

  bool operator==(const RecoveryIssue &) const = default;
};

struct RecoverySummary {
  bool previous_exit_unclean = false;
  std::uint64_t interrupted_imports = 0;
  std::uint64_t resumable_transfers = 0;
  std::optional<std::string> warning_code;

  bool operator==(const RecoverySummary &) const = default;
};

struct BootstrapState {
  ProfileSummary current_profile;
  StorageMode storage_mode = StorageMode::ReadWrite;
  std::optional<RecoveryIssue> recovery_issue;
  RecoverySummary recovery;

  bool operator==(const BootstrapState &) const = default;
};

struct SyncErrorSummary {
  std::int64_t id = 0;
  std::optional<std::string> local_book_id;
  std::string code;
  std::string message;
  std::optional<std::string> request_id;
  bool retryable = false;
  std::int64_t occurred_at = 0;

  bool operator==(const SyncErrorSummary &) const = default;
};

struct BookSummary {
  std::string local_book_id;
  std::optional<std::string> remote_book_id;
  std::string title;
  std::optional<std::string> author;
  std::string format;
  std::string original_extension;
  std::int64_t byte_length = 0;
  bool has_cover = false;
  std::string download_status;
  std::string sync_status;                        // "localOnly", "failed", "syncing", "pending", "cloudOnly", "synced"
  std::optional<std::uint8_t> transfer_progress;  // 0..100
  std::optional<std::string> transfer_status;
  std::optional<SyncErrorSummary> sync_error;
  std::int64_t created_at = 0;
  std::int64_t modified_at = 0;
  std::optional<std::int64_t> last_opened_at;
  std::optional<std::uint8_t> reading_progress;  // 0..100

  bool operator==(const BookSummary &) const = default;
};

struct BookPage {
  std::vector<BookSummary> items;
  std::uint64_t total = 0;  // every match of the query, not only this page

  bool operator==(const BookPage &) const = default;
};

// Unlike NativeError, the code is owned: it may come from the account service.
struct AuthSessionError {
  std::string code;
  std::string message;
  bool retryable = false;

  bool operator==(const AuthSessionError &) const = default;
};

struct AuthSessionSummary {
  AuthSessionStatus status = AuthSessionStatus::Unavailable;
  ProfileSummary profile;
  std::optional<std::string> account_id;
  std::optional<std::string> display_name;
  std::optional<std::int64_t> access_expires_at;
  std::optional<AuthSessionError> error;

  bool operator==(const AuthSessionSummary &) const = default;
};

// JSON forms (ordered_json keeps declaration order). Found by nlohmann through ADL, so
// `nlohmann::ordered_json value = record;` works too.
void to_json(nlohmann::ordered_json &out, const ProfileSummary &value);
void to_json(nlohmann::ordered_json &out, const RecoveryIssue &value);
void to_json(nlohmann::ordered_json &out, const RecoverySummary &value);
void to_json(nlohmann::ordered_json &out, const BootstrapState &value);
void to_json(nlohmann::ordered_json &out, const SyncErrorSummary &value);
void to_json(nlohmann::ordered_json &out, const BookSummary &value);
void to_json(nlohmann::ordered_json &out, const BookPage &value);
void to_json(nlohmann::ordered_json &out, const AuthSessionError &value);
void to_json(nlohmann::ordered_json &out, const AuthSessionSummary &value);
void to_json(nlohmann::ordered_json &out, ProfileKind value);
void to_json(nlohmann::ordered_json &out, StorageMode value);
void to_json(nlohmann::ordered_json &out, AuthSessionStatus value);

// Compact JSON text of any record above; never throws (ill-formed UTF-8 is replaced).
template <class Record>
std::string to_json_text(const Record &record) {
  nlohmann::ordered_json value = record;
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace models
