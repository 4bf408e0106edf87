/*
 * Checks how JSON response texts become typed records. A text first goes through read_json_body,
 * which parses it and lists the member names of the envelope and of its data; the result then goes
 * to the reader for one kind of envelope. The lists keep repeats that the parsed value has lost,
 * and the Repeats argument decides whether a repeat makes the body invalid or the last one counts.
 * Failure shows as an empty result with no reason attached.
 */
#include <gtest/gtest.h>

#include "auth/wire.h"

namespace auth {
namespace {

using json = nlohmann::json;

// The JSON type counts as well as the value. The parser keeps -0 as an integer equal to 0, so it
// passes, while 0.0 and 0e0 become floating-point numbers and fail. Strings must match exactly,
// without a second zero or a leading space.
TEST(WireTest, OnlyIntegerZeroAndStringZeroAreSuccess) {
  struct Case {
    const char *code;
    bool success;
  } cases[] = {{"0", true},     {"\"0\"", true}, {"-0", true},   {"0.0", false},   {"\"00\"", false},
               {"true", false}, {"null", false}, {"1", false},   {"\"1\"", false}, {"\" 0\"", false},
               {"[0]", false},  {"{}", false},   {"0e0", false}, {"false", false}};
  for (const auto &c : cases) EXPECT_EQ(response_code_is_success(json::parse(c.code)), c.success) << c.code;
}

TEST(WireTest, ServerCodeMatchingLooksInsideTheJsonText) {
  std::vector<std::string_view> listed = {"200001", "TOKEN_SESSION_INVALID"};
  struct Case {
    const char *code;
    bool named;
  } cases[] = {{"200001", true},
               {"\"200001\"", true},
               {"\"E200001X\"", true},
               {"1200001", true},
               {"20000", false},
               {"\"token_session_invalid\"", false},
               {"\"TOKEN_SESSION_INVALID\"", true},
               {"null", false},
               {"2000.01", false}};
  for (const auto &c : cases) EXPECT_EQ(code_names(json::parse(c.code), listed), c.named) << c.code;
  EXPECT_EQ(code_text(json::parse("\"a\"")), "\"a\"");
}

TEST(WireTest, ReadJsonBodyRefusesNonJsonAndDeepNesting) {
  for (std::string text : {"", "<html>", "{\"code\":0} x", "{\"a\":\"\xff\"}", "{'a':1}"}) {
    EXPECT_FALSE(read_json_body(text)) << text;
  }
  // Deep nesting is refused even though the brackets balance. These two cases only place the limit
  // somewhere between 100 and 100000 levels.
  EXPECT_FALSE(read_json_body(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_TRUE(read_json_body(std::string(100, '[') + std::string(100, ']')));
  // Both lists keep document order and repeats. The data inside x and the a inside n lie one level
  // too deep to be listed, and the parsed value holds the last code, 1.
  auto body = read_json_body(R"({"code":0,"x":{"data":1},"data":{"a":1,"a":2,"n":{"a":3}},"code":1})");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->envelope_keys, (std::vector<std::string>{"code", "x", "data", "code"}));
  EXPECT_EQ(body->data_keys, (std::vector<std::string>{"a", "a", "n"}));
  EXPECT_EQ(body->value["code"], 1);
}

// Unparsable text and a refused envelope both give nullopt, so a false expectation does not tell
// which step refused.
std::optional<ApiEnvelope<GuestTokenData>> guest(const std::string &text, Repeats repeats = Repeats::invalid) {
  auto body = read_json_body(text);
  if (!body) return std::nullopt;
  return read_guest_envelope(*body, repeats);
}

// The refresh expiry may be absent or null, but a number must be an integer that fits in 64 signed
// bits: 9223372036854775807 is accepted and one more is refused. Negative values pass, as -5
// shows.
TEST(WireTest, GuestRecordFieldRules) {
  const std::string good = R"("guestToken":"g","guestRefreshToken":"r","guestTokenExpire":5)";
  struct Case {
    std::string data;
    bool valid;
  } cases[] = {
      {"{" + good + "}", true},
      {"{" + good + R"(,"guestRefreshTokenExpire":null,"extra":[1,{"x":1}])" + "}", true},
      {"{" + good + R"(,"guestRefreshTokenExpire":9223372036854775807)" + "}", true},
      {"{" + good + R"(,"guestRefreshTokenExpire":9223372036854775808)" + "}", false},
      {"{" + good + R"(,"guestRefreshTokenExpire":1.5)" + "}", false},
      {R"({"guestToken":"g","guestRefreshToken":"r","guestTokenExpire":5.0})", false},
      {R"({"guestToken":"g","guestRefreshToken":"r","guestTokenExpire":"5"})", false},
      {R"({"guestToken":"g","guestRefreshToken":"r","guestTokenExpire":-5})", true},
      {R"({"guestToken":1,"guestRefreshToken":"r","guestTokenExpire":5})", false},
      {R"({"guestToken":null,"guestRefreshToken":"r","guestTokenExpire":5})", false},
      {R"({"guestRefreshToken":"r","guestTokenExpire":5})", false},
      {R"("text")", false},
      {R"([1])", false},
  };
  for (const auto &c : cases) {
    auto envelope = guest(R"({"code":0,"data":)" + c.data + "}");
    EXPECT_EQ(envelope.has_value(), c.valid) << c.data;
  }
  auto envelope = guest(R"({"code":"0","data":{)" + good + R"(,"guestRefreshTokenExpire":7}})");
  ASSERT_TRUE(envelope && envelope->data);
  EXPECT_EQ(envelope->data->guest_token, "g");
  EXPECT_EQ(envelope->data->guest_refresh_token_expire, 7);
}

// The code may be null. An absent or null data still yields an envelope, just without a record, so
// callers have to check data separately.
TEST(WireTest, EnvelopeShapes) {
  EXPECT_FALSE(guest(R"({"data":{}})"));
  EXPECT_FALSE(guest(R"([0])"));
  auto no_data = guest(R"({"code":0})");
  ASSERT_TRUE(no_data);
  EXPECT_FALSE(no_data->data);
  auto null_data = guest(R"({"code":0,"data":null})");
  ASSERT_TRUE(null_data);
  EXPECT_FALSE(null_data->data);
  auto null_code = guest(R"({"code":null})");
  ASSERT_TRUE(null_code);
  EXPECT_TRUE(null_code->code.is_null());
}

TEST(WireTest, RepeatedMembersInvalidWhenReadDirectlyLastCountsOtherwise) {
  const std::string repeated_token =
      R"({"code":0,"data":{"guestToken":"first","guestToken":"second","guestRefreshToken":"r","guestTokenExpire":5}})";
  EXPECT_FALSE(guest(repeated_token, Repeats::invalid));
  auto last = guest(repeated_token, Repeats::last_counts);
  ASSERT_TRUE(last && last->data);
  EXPECT_EQ(last->data->guest_token, "second");

  // The repeat rule covers the envelope's own members too: with last_counts, code 1 followed by
  // code 0 reads as success.
  EXPECT_FALSE(guest(R"({"code":1,"code":0})", Repeats::invalid));
  EXPECT_TRUE(response_code_is_success(guest(R"({"code":1,"code":0})", Repeats::last_counts)->code));
  // Repeats of unknown members, or inside unknown members, do not matter.
  EXPECT_TRUE(guest(R"({"code":0,"x":1,"x":2,"data":{"guestToken":"g","guestRefreshToken":"r",)"
                    R"("guestTokenExpire":5,"y":1,"y":2,"z":{"guestToken":1,"guestToken":2}}})"));
}

TEST(WireTest, OtherRecordsAndTheLogoutAndErrorBodies) {
  auto pc = read_pc_token_envelope(
      *read_json_body(R"({"code":0,"data":{"userToken":"u","refreshToken":"r","userTokenExpire":9,)"
                      R"("userId":"id","nickname":null,"guestMigrationStatus":"COMPLETED"}})"),
      Repeats::last_counts);
  ASSERT_TRUE(pc && pc->data);
  EXPECT_EQ(pc->data->user_id, "id");
  EXPECT_FALSE(pc->data->nickname);
  EXPECT_EQ(pc->data->guest_migration_status, "COMPLETED");
  // Without userId and guestMigrationStatus the record is refused, although the refresh reader
  // below takes the same data.
  EXPECT_FALSE(read_pc_token_envelope(
      *read_json_body(R"({"code":0,"data":{"userToken":"u","refreshToken":"r","userTokenExpire":9}})"),
      Repeats::last_counts));

  auto refresh = read_refresh_envelope(
      *read_json_body(R"({"code":0,"data":{"userToken":"u","refreshToken":"r","userTokenExpire":9}})"),
      Repeats::invalid);
  ASSERT_TRUE(refresh && refresh->data);
  EXPECT_FALSE(refresh->data->refresh_token_expire);

  auto authorization = read_authorization_envelope(
      *read_json_body(R"({"code":0,"data":{"requestId":"q","authorizationUrl":"https://a","expiresAt":3}})"),
      Repeats::last_counts);
  ASSERT_TRUE(authorization && authorization->data);
  EXPECT_EQ(authorization->data->expires_at, 3);

  // This reader does not mind the shape of data, so an array passes, yet it still demands exactly
  // one code.
  EXPECT_TRUE(read_any_envelope(*read_json_body(R"({"code":0,"data":[1,2]})")));
  EXPECT_FALSE(read_any_envelope(*read_json_body(R"({"code":0,"code":0})")));
  EXPECT_FALSE(read_any_envelope(*read_json_body(R"({"data":1})")));

  // An empty result covers a repeated code, an absent one and a body that is not an object.
  EXPECT_EQ(read_error_code(*read_json_body(R"({"code":"PC_PKCE_VERIFY_FAILED"})")), json("PC_PKCE_VERIFY_FAILED"));
  EXPECT_FALSE(read_error_code(*read_json_body(R"({"code":"A","code":"B"})")));
  EXPECT_FALSE(read_error_code(*read_json_body(R"({"message":"x"})")));
  EXPECT_FALSE(read_error_code(*read_json_body(R"("PC_PKCE_VERIFY_FAILED")")));
}

}  // namespace
}  // namespace auth
