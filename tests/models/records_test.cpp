/*
 * Pins the JSON the record types turn into and the exact spellings of their enums. Small builder
 * functions give records with the optional fields empty; the tests compare the full text, then
 * fill in single fields and convert again. Enum texts are checked in both directions, including
 * spellings that must be turned down.
 */
#include <gtest/gtest.h>

#include <unordered_map>

#include "models/records.h"

using namespace models;

namespace {

// The values 1, 2 and 3 fill createdAt, updatedAt and lastActivatedAt by position. Being
// different, they reveal two swapped fields in the JSON.
ProfileSummary anonymous_profile() {
  return ProfileSummary{
      "0b9f6f0e-2c1a-4d3e-9f00-1234567890ab", ProfileKind::Anonymous, std::nullopt, std::nullopt, 1, 2, 3};
}

// Leaves the optional fields and the cover flag untouched, so the expected text also pins their
// defaults: null and false.
BookSummary bare_book() {
  BookSummary book;
  book.local_book_id = "b";
  book.title = "T";
  book.format = "epub";
  book.original_extension = "epub";
  book.byte_length = 10;
  book.download_status = "local";
  book.sync_status = "localOnly";
  book.created_at = 5;
  book.modified_at = 6;
  return book;
}

}  // namespace

TEST(Records, ProfileAndBootstrapJsonKeepOrderAndWriteNulls) {
  EXPECT_EQ(to_json_text(anonymous_profile()),
            R"({"id":"0b9f6f0e-2c1a-4d3e-9f00-1234567890ab","kind":"anonymous","accountId":null,)"
            R"("displayName":null,"createdAt":1,"updatedAt":2,"lastActivatedAt":3})");

  // The empty braces leave the recovery part at its defaults, which appear below as false, 0, 0
  // and null.
  BootstrapState state{anonymous_profile(), StorageMode::ReadWrite, std::nullopt, {}};
  // ordered_json keeps keys in insertion order, whereas plain nlohmann::json would sort them and
  // hide a change of order.
  nlohmann::ordered_json value = state;
  EXPECT_EQ(value["storageMode"], "readWrite");
  EXPECT_TRUE(value["recoveryIssue"].is_null());
  EXPECT_EQ(value["recovery"].dump(),
            R"({"previousExitUnclean":false,"interruptedImports":0,"resumableTransfers":0,"warningCode":null})");

  state.storage_mode = StorageMode::ReadOnly;
  state.recovery_issue = RecoveryIssue{"DATABASE_INTEGRITY_FAILED", "m"};
  state.recovery.warning_code = "DATABASE_INTEGRITY_FAILED";
  // The JSON is a copy, so changes to state show up only after converting again.
  value = state;
  EXPECT_EQ(value["storageMode"], "readOnly");
  EXPECT_EQ(value["recoveryIssue"].dump(), R"({"code":"DATABASE_INTEGRITY_FAILED","message":"m"})");
  std::vector<std::string> keys;
  for (const auto &item : value.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"currentProfile", "storageMode", "recoveryIssue", "recovery"}));
}

TEST(Records, BookSummaryAndPage) {
  BookSummary book = bare_book();
  EXPECT_EQ(to_json_text(book),
            R"({"localBookId":"b","remoteBookId":null,"title":"T","author":null,"format":"epub",)"
            R"("originalExtension":"epub","byteLength":10,"hasCover":false,"downloadStatus":"local",)"
            R"("syncStatus":"localOnly","transferProgress":null,"transferStatus":null,"syncError":null,)"
            R"("createdAt":5,"modifiedAt":6,"lastOpenedAt":null,"readingProgress":null})");

  book.reading_progress = 100;
  // Zero is a real value and must come out as 0, not as the null of an absent progress.
  book.transfer_progress = 0;
  book.sync_error = SyncErrorSummary{7, "b", "E", "msg", std::nullopt, true, 9};
  nlohmann::ordered_json value = book;
  EXPECT_EQ(value["readingProgress"].dump(), "100");
  EXPECT_EQ(value["transferProgress"].dump(), "0");
  EXPECT_EQ(
      value["syncError"].dump(),
      R"({"id":7,"localBookId":"b","code":"E","message":"msg","requestId":null,"retryable":true,"occurredAt":9})");

  EXPECT_EQ(to_json_text(BookPage{}), R"({"items":[],"total":0})");
  // total is independent of the items on the page, so an empty page can still report 42.
  EXPECT_EQ(to_json_text(BookPage{{}, 42}), R"({"items":[],"total":42})");
  EXPECT_EQ(nlohmann::ordered_json(BookPage{{bare_book(), bare_book()}, 2})["items"].size(), 2u);
}

TEST(Records, AuthSummaryAndErrorEquality) {
  AuthSessionSummary summary{AuthSessionStatus::ReauthRequired,     anonymous_profile(), "acc", std::nullopt, 99,
                             AuthSessionError{"AUTH_X", "m", false}};
  nlohmann::ordered_json value = summary;
  EXPECT_EQ(value["status"], "reauthRequired");
  // On a non-const value, operator[] adds a missing key as null, so this line alone would accept a
  // missing displayName. The key list below catches it, because an added key would stand last, not
  // before accessExpiresAt.
  EXPECT_EQ(value["displayName"], nullptr);
  EXPECT_EQ(value["error"].dump(), R"({"code":"AUTH_X","message":"m","retryable":false})");
  std::vector<std::string> keys;
  for (const auto &item : value.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"status", "profile", "accountId", "displayName", "accessExpiresAt", "error"}));

  // Differing only in retryable is enough to make two errors unequal.
  EXPECT_NE((AuthSessionError{"A", "m", true}), (AuthSessionError{"A", "m", false}));
  EXPECT_EQ((AuthSessionError{"A", "m", true}), (AuthSessionError{"A", "m", true}));
}

TEST(Records, EnumTextsRoundTrip) {
  const std::vector<std::pair<AuthSessionStatus, std::string_view>> statuses{
      {AuthSessionStatus::Unavailable, "unavailable"},       {AuthSessionStatus::Idle, "idle"},
      {AuthSessionStatus::Authorizing, "authorizing"},       {AuthSessionStatus::Exchanging, "exchanging"},
      {AuthSessionStatus::Authenticated, "authenticated"},   {AuthSessionStatus::Offline, "offline"},
      {AuthSessionStatus::ReauthRequired, "reauthRequired"}, {AuthSessionStatus::Failed, "failed"}};
  for (const auto &[status, text] : statuses) {
    EXPECT_EQ(to_text(status), text);
    EXPECT_EQ(parse_auth_session_status(text), status);
  }
  EXPECT_EQ(parse_profile_kind("account"), ProfileKind::Account);
  // Matching is case-sensitive, and an unknown text gives an empty optional instead of a fallback
  // kind.
  EXPECT_EQ(parse_profile_kind("Account"), std::nullopt);
  EXPECT_EQ(to_text(StorageMode::ReadOnly), "readOnly");
}

TEST(Records, CredentialKindReadsOnlyItsFourExactKeys) {
  // Using the kind as a map key merges repeats, so the size of 4 below proves that
  // kAllCredentialKinds holds four distinct kinds.
  std::unordered_map<CredentialKind, int> by_kind;
  for (auto kind : kAllCredentialKinds) {
    auto parsed = credential_kind_from_key(to_text(kind));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, kind);
    by_kind[kind] = 1;
  }
  EXPECT_EQ(by_kind.size(), 4u);
  EXPECT_EQ(to_text(CredentialKind::GuestRefreshToken), "guestRefreshToken");

  // Near misses in case, underscore and trailing space, plus an empty and an unknown key: the text
  // is neither trimmed nor folded before matching.
  for (std::string_view key : {"AccessToken", "accesstoken", "access_token", "", "accessToken ", "idToken"}) {
    auto parsed = credential_kind_from_key(key);
    ASSERT_FALSE(parsed.has_value()) << key;
    // Unlike the two parse functions above, a bad key gives an error with a code. EXPECT_STREQ
    // compares the characters, not the pointers.
    EXPECT_STREQ(parsed.error().code, "SERIALIZATION_FAILED");
    EXPECT_NE(parsed.error().message.find("unknown variant"), std::string::npos);
    // The message also names an accepted key, so a reader of the error can see what was expected.
    EXPECT_NE(parsed.error().message.find("guestRefreshToken"), std::string::npos);
  }
}
