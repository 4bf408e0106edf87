/*
 * Turns the text of an account service answer into typed records in two stages. read_json_body
 * parses the text and keeps, beside the value, the member names as written at two levels; the
 * envelope readers then check that body and build a record from it. The name lists are needed
 * because the parsed value holds a repeated member only once. The typed readers share
 * read_envelope and differ in the Fields struct they pass, while read_any_envelope and
 * read_error_code apply looser checks of their own. A refusal at either stage is a bare nullopt.
 */
#include "auth/wire.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "support/json_members.h"

namespace auth {
namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxDepth = 128;
constexpr std::array<std::string_view, 2> kEnvelopeNames{"code", "data"};
// Narrower than kEnvelopeNames, so a refused answer that repeats "data" still gives up its code.
constexpr std::array<std::string_view, 1> kCodeName{"code"};

// Reads one member into `out`. Required: present and of the type. Optional: absent or null
// gives nullopt, otherwise present and of the type.
bool read_text(const json &object, const char *name, std::string &out) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_integer_value(const json &value, std::int64_t &out) {
  // is_number_integer is also true for unsigned values, so they are excluded here and
  // range-checked below. A value held as a float, such as 5.0, matches neither branch and is
  // refused.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return true;
  }
  if (value.is_number_unsigned()) {
    auto unsigned_value = value.get<std::uint64_t>();
    // 9223372036854775807 passes; 9223372036854775808 would turn negative in the cast.
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(unsigned_value);
    return true;
  }
  return false;
}

bool read_integer(const json &object, const char *name, std::int64_t &out) {
  auto it = object.find(name);
  return it != object.end() && read_integer_value(*it, out);
}

// The result says whether the member is acceptable, not whether it was there: absent or null
// returns true and leaves `out` untouched, which is nullopt in the fresh records passed here.
bool read_optional_text(const json &object, const char *name, std::optional<std::string> &out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_optional_integer(const json &object, const char *name, std::optional<std::int64_t> &out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  std::int64_t value = 0;
  if (!read_integer_value(*it, value)) return false;
  out = value;
  return true;
}

// What read_envelope needs for one kind of record: read builds it from the object under "data",
// and kNames lists the members that may not repeat. A member read here must also be in kNames, or
// its repeats go unnoticed.
struct GuestFields {
  static constexpr std::array<std::string_view, 4> kNames{"guestToken", "guestRefreshToken", "guestTokenExpire",
                                                          "guestRefreshTokenExpire"};
  static std::optional<GuestTokenData> read(const json &v) {
    GuestTokenData r;
    if (read_text(v, "guestToken", r.guest_token) && read_text(v, "guestRefreshToken", r.guest_refresh_token) &&
        read_integer(v, "guestTokenExpire", r.guest_token_expire) &&
        read_optional_integer(v, "guestRefreshTokenExpire", r.guest_refresh_token_expire)) {
      return r;
    }
    return std::nullopt;
  }
};

struct RefreshFields {
  static constexpr std::array<std::string_view, 4> kNames{"userToken", "refreshToken", "userTokenExpire",
                                                          "refreshTokenExpire"};
  static std::optional<RefreshTokenData> read(const json &v) {
    RefreshTokenData r;
    if (read_text(v, "userToken", r.user_token) && read_text(v, "refreshToken", r.refresh_token) &&
        read_integer(v, "userTokenExpire", r.user_token_expire) &&
        read_optional_integer(v, "refreshTokenExpire", r.refresh_token_expire)) {
      return r;
    }
    return std::nullopt;
  }
};

struct PcTokenFields {
  // refreshTokenExpire is not read for this record, so it counts as an unknown member and is
  // ignored, repeated or not.
  static constexpr std::array<std::string_view, 6> kNames{"userToken", "refreshToken", "userTokenExpire",
                                                          "userId",    "nickname",     "guestMigrationStatus"};
  static std::optional<PcTokenData> read(const json &v) {
    PcTokenData r;
    if (read_text(v, "userToken", r.user_token) && read_text(v, "refreshToken", r.refresh_token) &&
        read_integer(v, "userTokenExpire", r.user_token_expire) && read_text(v, "userId", r.user_id) &&
        read_optional_text(v, "nickname", r.nickname) &&
        read_optional_text(v, "guestMigrationStatus", r.guest_migration_status)) {
      return r;
    }
    return std::nullopt;
  }
};

struct AuthorizationFields {
  static constexpr std::array<std::string_view, 3> kNames{"requestId", "authorizationUrl", "expiresAt"};
  static std::optional<CreateAuthorizationResponse> read(const json &v) {
    CreateAuthorizationResponse r;
    if (read_text(v, "requestId", r.request_id) && read_text(v, "authorizationUrl", r.authorization_url) &&
        read_integer(v, "expiresAt", r.expires_at)) {
      return r;
    }
    return std::nullopt;
  }
};

// The record type is taken from the return type of Fields::read inside decltype, so that call is
// never run. Absent or null data still gives an envelope, with `data` empty, and callers must test
// for that; data that is present but unreadable refuses the whole answer. For these records
// {"code":0} therefore succeeds and {"code":0,"data":{}} fails.
template <class Fields>
auto read_envelope(const JsonBody &body, Repeats repeats)
    -> std::optional<ApiEnvelope<typename decltype(Fields::read(json{}))::value_type>> {
  using Record = typename decltype(Fields::read(json{}))::value_type;
  const json &value = body.value;
  if (!value.is_object() || !value.contains("code")) return std::nullopt;
  if (repeats == Repeats::invalid && support::repeats_any(body.envelope_keys, kEnvelopeNames)) return std::nullopt;
  ApiEnvelope<Record> envelope{.code = value.at("code"), .data = std::nullopt};
  auto data = value.find("data");
  if (data == value.end() || data->is_null()) return envelope;
  if (!data->is_object()) return std::nullopt;
  if (repeats == Repeats::invalid && support::repeats_any(body.data_keys, Fields::kNames)) return std::nullopt;
  envelope.data = Fields::read(*data);
  if (!envelope.data) return std::nullopt;
  return envelope;
}

}  // namespace

std::optional<JsonBody> read_json_body(std::string_view text) {
  // The envelope is the top-level object; its record is the object under "data".
  auto read = support::read_written_json(
      text,
      [](std::span<const support::JsonStep> path) {
        // Selects the objects whose names are recorded: the empty path is the top level, one step
        // "data" the object right under it. An object at data.data has two steps and is left out,
        // so repeats inside it are not noticed.
        return path.empty() || (path.size() == 1 && path[0] == support::JsonStep(std::string("data")));
      },
      kMaxDepth);
  if (!read) return std::nullopt;
  JsonBody body{.value = std::move(read->value), .envelope_keys = {}, .data_keys = {}};
  for (auto &object : read->objects) {
    auto &keys = object.path.empty() ? body.envelope_keys : body.data_keys;
    // Appending rather than assigning keeps all names should several objects be reported for the
    // same path.
    keys.insert(keys.end(), std::make_move_iterator(object.names.begin()), std::make_move_iterator(object.names.end()));
  }
  return body;
}

std::optional<ApiEnvelope<GuestTokenData>> read_guest_envelope(const JsonBody &body, Repeats repeats) {
  return read_envelope<GuestFields>(body, repeats);
}
std::optional<ApiEnvelope<RefreshTokenData>> read_refresh_envelope(const JsonBody &body, Repeats repeats) {
  return read_envelope<RefreshFields>(body, repeats);
}
std::optional<ApiEnvelope<PcTokenData>> read_pc_token_envelope(const JsonBody &body, Repeats repeats) {
  return read_envelope<PcTokenFields>(body, repeats);
}
std::optional<ApiEnvelope<CreateAuthorizationResponse>> read_authorization_envelope(const JsonBody &body,
                                                                                    Repeats repeats) {
  return read_envelope<AuthorizationFields>(body, repeats);
}

// Only the envelope's own names are checked; repeats inside `data` pass, since no record is read
// from it.
std::optional<ApiEnvelope<nlohmann::json>> read_any_envelope(const JsonBody &body) {
  const json &value = body.value;
  if (!value.is_object() || !value.contains("code")) return std::nullopt;
  if (support::repeats_any(body.envelope_keys, kEnvelopeNames)) return std::nullopt;
  ApiEnvelope<json> envelope{.code = value.at("code"), .data = std::nullopt};
  if (auto data = value.find("data"); data != value.end() && !data->is_null()) envelope.data = *data;
  return envelope;
}

std::optional<nlohmann::json> read_error_code(const JsonBody &body) {
  const json &value = body.value;
  if (!value.is_object() || support::repeats_any(body.envelope_keys, kCodeName)) return std::nullopt;
  auto code = value.find("code");
  // A null code counts as absent here, whereas the envelope readers accept it as a code.
  if (code == value.end() || code->is_null()) return std::nullopt;
  return *code;
}

// The type is settled before the value, so 0.0, false and "00" are not success.
bool response_code_is_success(const nlohmann::json &code) {
  if (code.is_string()) return code.get_ref<const std::string &>() == "0";
  if (code.is_number_integer())
    return code.is_number_unsigned() ? code.get<std::uint64_t>() == 0 : code.get<std::int64_t>() == 0;
  return false;
}

// With the replace handler, invalid UTF-8 in a string code becomes a replacement character; the
// default handler would throw.
std::string code_text(const nlohmann::json &code) { return code.dump(-1, ' ', false, json::error_handler_t::replace); }

// A string code keeps its quotes in the text, so the entry 200001 finds both the number and the
// string form.
bool code_names(const nlohmann::json &code, const std::vector<std::string_view> &listed) {
  std::string text = code_text(code);
  return std::any_of(listed.begin(), listed.end(),
                     [&](std::string_view entry) { return text.find(entry) != std::string::npos; });
}

}  // namespace auth
