/*
 * Writes the shared records and enums as JSON and reads enum texts back. One table of texts per
 * enum serves both directions: to_text indexes it by the enumerator's number, and parse_enum
 * searches it and turns the index back into the enum. The to_json overloads build on one another,
 * because assigning a nested record or enum makes nlohmann look up the overload for its type.
 * Optional members go through two helpers that write null, so a key is present even when its value
 * is not.
 */
#include "models/records.h"

#include <array>
#include <utility>

namespace models {
namespace {

using Json = nlohmann::ordered_json;

// Relies on enumerators numbered from 0 without gaps, in table order: "offline" is found at index
// 5 and becomes AuthSessionStatus::Offline. The enum type must be named by the caller, since it
// cannot be deduced from the table.
template <class Enum, std::size_t N>
std::optional<Enum> parse_enum(const std::array<std::string_view, N> &texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// The order of each table must follow its enum, as nothing checks it. Adding an enumerator means
// adding its text and raising the size; a size raised without a text leaves an empty entry, which
// an empty input would then match.
constexpr std::array<std::string_view, 2> kProfileKindTexts{"anonymous", "account"};
constexpr std::array<std::string_view, 2> kStorageModeTexts{"readWrite", "readOnly"};
constexpr std::array<std::string_view, 8> kAuthStatusTexts{"unavailable",   "idle",    "authorizing",    "exchanging",
                                                           "authenticated", "offline", "reauthRequired", "failed"};
constexpr std::array<std::string_view, 4> kCredentialKindTexts{"accessToken", "refreshToken", "guestAccessToken",
                                                               "guestRefreshToken"};

// Works for plain values and for records such as RecoveryIssue alike, since building the Json
// calls the to_json for T.
template <class T>
Json optional_json(const std::optional<T> &value) {
  if (!value) return Json(nullptr);
  return Json(*value);
}

// Widens the byte to an ordinary unsigned number. The range 0 to 100 is not checked here, so a
// value of 150 would be written as it is.
Json optional_percent(const std::optional<std::uint8_t> &value) {
  if (!value) return Json(nullptr);
  return Json(static_cast<unsigned>(*value));
}

}  // namespace

// These index without a bounds check, so the value must be a declared enumerator. The views point
// at string literals and stay valid for the whole run.
std::string_view to_text(ProfileKind kind) { return kProfileKindTexts[static_cast<std::size_t>(kind)]; }
std::string_view to_text(StorageMode mode) { return kStorageModeTexts[static_cast<std::size_t>(mode)]; }
std::string_view to_text(AuthSessionStatus status) { return kAuthStatusTexts[static_cast<std::size_t>(status)]; }
std::string_view to_text(CredentialKind kind) { return kCredentialKindTexts[static_cast<std::size_t>(kind)]; }

std::optional<ProfileKind> parse_profile_kind(std::string_view text) {
  return parse_enum<ProfileKind>(kProfileKindTexts, text);
}

std::optional<AuthSessionStatus> parse_auth_session_status(std::string_view text) {
  return parse_enum<AuthSessionStatus>(kAuthStatusTexts, text);
}

// The error message repeats the key and lists the expected texts from the table, so it follows the
// table when that changes.
Result<CredentialKind> credential_kind_from_key(std::string_view key) {
  if (auto kind = parse_enum<CredentialKind>(kCredentialKindTexts, key)) return *kind;
  std::string message = "unknown variant `" + std::string(key) + "`, expected one of ";
  for (std::size_t i = 0; i < kCredentialKindTexts.size(); ++i) {
    if (i > 0) message += ", ";
    message += "`" + std::string(kCredentialKindTexts[i]) + "`";
  }
  return fail(error_codes::kSerializationFailed, std::move(message));
}

// Without these overloads nlohmann would write an enum as its number, for example 1 instead of
// "readOnly".
void to_json(Json &out, ProfileKind value) { out = std::string(to_text(value)); }
void to_json(Json &out, StorageMode value) { out = std::string(to_text(value)); }
void to_json(Json &out, AuthSessionStatus value) { out = std::string(to_text(value)); }

void to_json(Json &out, const ProfileSummary &value) {
  // Starting from a fresh object drops whatever out held before. The ordered type keeps insertion
  // order, so the order of the assignments is the order of keys in the text; the same goes for the
  // records below.
  out = Json::object();
  out["id"] = value.id;
  out["kind"] = value.kind;
  out["accountId"] = optional_json(value.account_id);
  out["displayName"] = optional_json(value.display_name);
  out["createdAt"] = value.created_at;
  out["updatedAt"] = value.updated_at;
  out["lastActivatedAt"] = value.last_activated_at;
}

void to_json(Json &out, const RecoveryIssue &value) {
  out = Json::object();
  out["code"] = value.code;
  out["message"] = value.message;
}

void to_json(Json &out, const RecoverySummary &value) {
  out = Json::object();
  out["previousExitUnclean"] = value.previous_exit_unclean;
  out["interruptedImports"] = value.interrupted_imports;
  out["resumableTransfers"] = value.resumable_transfers;
  out["warningCode"] = optional_json(value.warning_code);
}

void to_json(Json &out, const BootstrapState &value) {
  out = Json::object();
  out["currentProfile"] = value.current_profile;
  out["storageMode"] = value.storage_mode;
  // Null when there is no issue, whereas recovery below is always an object, even with its default
  // values.
  out["recoveryIssue"] = optional_json(value.recovery_issue);
  out["recovery"] = value.recovery;
}

void to_json(Json &out, const SyncErrorSummary &value) {
  out = Json::object();
  out["id"] = value.id;
  out["localBookId"] = optional_json(value.local_book_id);
  out["code"] = value.code;
  out["message"] = value.message;
  out["requestId"] = optional_json(value.request_id);
  out["retryable"] = value.retryable;
  out["occurredAt"] = value.occurred_at;
}

void to_json(Json &out, const BookSummary &value) {
  out = Json::object();
  out["localBookId"] = value.local_book_id;
  out["remoteBookId"] = optional_json(value.remote_book_id);
  out["title"] = value.title;
  out["author"] = optional_json(value.author);
  out["format"] = value.format;
  out["originalExtension"] = value.original_extension;
  out["byteLength"] = value.byte_length;
  out["hasCover"] = value.has_cover;
  out["downloadStatus"] = value.download_status;
  out["syncStatus"] = value.sync_status;
  // A percentage of 0 is written as 0 and a missing one as null, so readers can tell an unstarted
  // transfer from none.
  out["transferProgress"] = optional_percent(value.transfer_progress);
  out["transferStatus"] = optional_json(value.transfer_status);
  out["syncError"] = optional_json(value.sync_error);
  out["createdAt"] = value.created_at;
  out["modifiedAt"] = value.modified_at;
  out["lastOpenedAt"] = optional_json(value.last_opened_at);
  out["readingProgress"] = optional_percent(value.reading_progress);
}

void to_json(Json &out, const BookPage &value) {
  out = Json::object();
  // Starting from an explicit array makes an empty page come out as [] and not null.
  Json items = Json::array();
  for (const auto &item : value.items) items.push_back(item);
  out["items"] = std::move(items);
  out["total"] = value.total;
}

void to_json(Json &out, const AuthSessionError &value) {
  out = Json::object();
  out["code"] = value.code;
  out["message"] = value.message;
  out["retryable"] = value.retryable;
}

void to_json(Json &out, const AuthSessionSummary &value) {
  out = Json::object();
  out["status"] = value.status;
  out["profile"] = value.profile;
  // Taken from the session's own members, not from the nested profile, so the two may differ if
  // the caller fills them differently.
  out["accountId"] = optional_json(value.account_id);
  out["displayName"] = optional_json(value.display_name);
  out["accessExpiresAt"] = optional_json(value.access_expires_at);
  out["error"] = optional_json(value.error);
}

}  // namespace models
