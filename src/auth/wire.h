// The account service's answers as records, read strictly: a required member missing or of
// another JSON type makes a record invalid, unknown members are ignored, an optional member that
// is null counts as absent. "Integer" means a JSON integer within the signed 64-bit range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace auth {

struct GuestTokenData {
  std::string guest_token;
  std::string guest_refresh_token;
  std::int64_t guest_token_expire = 0;
  std::optional<std::int64_t> guest_refresh_token_expire;
};

struct RefreshTokenData {
  std::string user_token;
  std::string refresh_token;
  std::int64_t user_token_expire = 0;
  std::optional<std::int64_t> refresh_token_expire;
};

struct PcTokenData {
  std::string user_token;
  std::string refresh_token;
  std::int64_t user_token_expire = 0;
  std::string user_id;
  std::optional<std::string> nickname;
  std::optional<std::string> guest_migration_status;
};

struct CreateAuthorizationResponse {
  std::string request_id;
  std::string authorization_url;
  std::int64_t expires_at = 0;
};

// Built from a PcTokenData by the code exchange, never read from JSON.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::string account_id;
  std::optional<std::string> display_name;
  std::int64_t expires_in = 0;  // seconds until the access token expires
};

// A body read as JSON. `value` keeps the last of repeated members; the member names of the
// top-level object and of its "data" object are kept in order, repeats included, so that the
// records read "directly" can refuse a repeated member.
struct JsonBody {
  nlohmann::json value;
  std::vector<std::string> envelope_keys;
  std::vector<std::string> data_keys;
};

// Nullopt when `text` is not one JSON text (invalid UTF-8, trailing bytes and nesting deeper
// than 128 levels included).
std::optional<JsonBody> read_json_body(std::string_view text);

// How repeated members are treated: the last one counts (body first read as a JSON value), or
// a repeated member of the envelope or of its record makes the answer invalid (body read
// directly into its record).
enum class Repeats { last_counts, invalid };

template <class Record>
struct ApiEnvelope {
  nlohmann::json code;
  std::optional<Record> data;
};

std::optional<ApiEnvelope<GuestTokenData>> read_guest_envelope(const JsonBody &body, Repeats repeats);
std::optional<ApiEnvelope<RefreshTokenData>> read_refresh_envelope(const JsonBody &body, Repeats repeats);
std::optional<ApiEnvelope<PcTokenData>> read_pc_token_envelope(const JsonBody &body, Repeats repeats);
std::optional<ApiEnvelope<CreateAuthorizationResponse>> read_authorization_envelope(const JsonBody &body,
                                                                                    Repeats repeats);
// An envelope whose `data` may be any JSON value (the logout answer); repeats are invalid.
std::optional<ApiEnvelope<nlohmann::json>> read_any_envelope(const JsonBody &body);
// The `code` of a refused code exchange's body, read directly: nullopt when the body is not an
// object, repeats `code`, or has no `code` (or a null one).
std::optional<nlohmann::json> read_error_code(const JsonBody &body);

// Success exactly for the integer 0 and the string "0".
bool response_code_is_success(const nlohmann::json &code);
// The code written as JSON text ("\"200001\"" or "200001") contains one of `listed`.
bool code_names(const nlohmann::json &code, const std::vector<std::string_view> &listed);
// The JSON text of a code, as `code_names` compares it.
std::string code_text(const nlohmann::json &code);

}  // namespace auth
