/*
 * Turns one command's JSON payload into typed values and keeps the first error text in error_. The
 * constructor parses once; the typed readers find their member through required(), which records a
 * missing key, and then check type and range. After a failure they return empty, false or 0, so a
 * caller can read several arguments in a row but must check error() before using them. The
 * optional readers treat absent and null alike and otherwise hand over to the required ones.
 */
#include "lib/arguments.h"

#include <limits>

namespace lib {

namespace {

// member() returns a reference, so an absent key needs a null value that outlives the call.
const nlohmann::json kNull;

// Numbers and booleans are quoted with their value, while strings, arrays and objects are only
// named, so the error text stays short whatever they hold.
std::string describe(const nlohmann::json &value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::array:
      return "a sequence";
    case nlohmann::json::value_t::object:
      return "a map";
    default:
      return "a value";
  }
}

// 1.0 is parsed as floating point and fails here, as does 18446744073709551616, which no longer
// fits 64 bits.
bool is_integer(const nlohmann::json &value) { return value.is_number_integer() || value.is_number_unsigned(); }
// nlohmann keeps non-negative integers as unsigned and only negative ones as signed.
bool is_negative(const nlohmann::json &value) {
  // is_number_integer() is true for unsigned values too; without the second test
  // 18446744073709551615 would be read as -1.
  return value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
}

}  // namespace

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_payload_text(std::string_view command) {
  return "invalid args for command `" + std::string(command) + "`: the payload is not a JSON object";
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

Arguments::Arguments(std::string_view command, std::string_view payload_json) : command_(command) {
  // The false turns exceptions off: broken text gives a discarded value, which is not an object
  // and so takes the same path as a valid 5 or [].
  payload_ = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload_.is_object()) return;
  payload_ = nlohmann::json::object();
  error_ = invalid_payload_text(command_);
}

const nlohmann::json *Arguments::find(std::string_view key) const {
  auto found = payload_.find(key);
  return found == payload_.end() ? nullptr : &*found;
}

const nlohmann::json &Arguments::member(std::string_view key) const {
  const auto *value = find(key);
  return value ? *value : kNull;
}

const nlohmann::json *Arguments::required(std::string_view key) {
  // An earlier error ends the read here, so a later argument cannot replace it. A key present with
  // null does count as found and is left to the caller's type check.
  if (error_) return nullptr;
  const auto *value = find(key);
  if (!value) error_ = missing_key_text(command_, key);
  return value;
}

void Arguments::wrong_type(std::string_view key, const nlohmann::json &value, std::string_view expected) {
  if (error_) return;
  error_ = invalid_args_text(command_, key, "invalid type: " + describe(value) + ", expected " + std::string(expected));
}

// An absent key is described as null, unless required_member() has already recorded it as missing;
// that error then stays.
void Arguments::reject(std::string_view key, std::string_view expected) { wrong_type(key, member(key), expected); }

std::string Arguments::text(std::string_view key) {
  const auto *value = required(key);
  if (!value) return {};
  if (!value->is_string()) {
    wrong_type(key, *value, "a string");
    return {};
  }
  const auto &text = value->get_ref<const std::string &>();
  if (text.find('\0') != std::string::npos) {
    error_ =
        invalid_args_text(command_, key, "invalid value: a string with a NUL character, expected a string without one");
    return {};
  }
  return text;
}

std::optional<std::string> Arguments::optional_text(std::string_view key) {
  const auto *value = find(key);
  if (error_ || !value || value->is_null()) return std::nullopt;
  auto read = text(key);
  // An empty string can be a genuine value, so only error_ tells it from a failed read.
  if (error_) return std::nullopt;
  return read;
}

bool Arguments::boolean(std::string_view key) {
  const auto *value = required(key);
  if (!value) return false;
  if (!value->is_boolean()) {
    wrong_type(key, *value, "a boolean");
    return false;
  }
  return value->get<bool>();
}

std::optional<bool> Arguments::optional_boolean(std::string_view key) {
  const auto *value = find(key);
  if (error_ || !value || value->is_null()) return std::nullopt;
  bool read = boolean(key);
  if (error_) return std::nullopt;
  return read;
}

std::uint64_t Arguments::u64(std::string_view key) {
  const auto *value = required(key);
  if (!value) return 0;
  if (!is_integer(*value)) {
    wrong_type(key, *value, "u64");
    return 0;
  }
  // Without this check the conversion below would wrap -1 to 18446744073709551615.
  if (is_negative(*value)) {
    error_ = invalid_args_text(command_, key, "invalid value: integer `" + value->dump() + "`, expected u64");
    return 0;
  }
  return value->get<std::uint64_t>();
}

std::optional<std::uint64_t> Arguments::optional_u64(std::string_view key) {
  const auto *value = find(key);
  if (error_ || !value || value->is_null()) return std::nullopt;
  auto read = u64(key);
  if (error_) return std::nullopt;
  return read;
}

std::uint32_t Arguments::u32(std::string_view key) {
  const auto *value = required(key);
  if (!value) return 0;
  if (!is_integer(*value)) {
    wrong_type(key, *value, "u32");
    return 0;
  }
  // The comparison is made in 64 bits, before the cast could drop the high part: 4294967295
  // passes, 4294967296 is refused.
  if (is_negative(*value) || value->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    error_ = invalid_args_text(command_, key, "invalid value: integer `" + value->dump() + "`, expected u32");
    return 0;
  }
  return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

double Arguments::f64(std::string_view key) {
  const auto *value = required(key);
  if (!value) return 0;
  if (!value->is_number()) {
    wrong_type(key, *value, "f64");
    return 0;
  }
  return value->get<double>();
}

std::vector<std::string> Arguments::texts(std::string_view key) {
  const auto *value = required(key);
  if (!value) return {};
  if (!value->is_array()) {
    wrong_type(key, *value, "a sequence");
    return {};
  }
  std::vector<std::string> read;
  for (const auto &item : *value) {
    if (!item.is_string()) {
      // One bad item discards the whole list; for ["a", 3] the error names the key and integer
      // `3`, not the position.
      wrong_type(key, item, "a string");
      return {};
    }
    const auto &text = item.get_ref<const std::string &>();
    if (text.find('\0') != std::string::npos) {
      error_ = invalid_args_text(command_, key,
                                 "invalid value: a string with a NUL character, expected a string without one");
      return {};
    }
    read.push_back(text);
  }
  return read;
}

}  // namespace lib
