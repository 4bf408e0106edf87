// Reading a command's arguments from its JSON payload, once, at the edge. Each reader names the
// key; the first failing argument wins and its plain-text error is what the caller answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lib {

// Parses the payload text. A text that is not a JSON object is the call's argument error before
// any member is read, whatever the command takes: read as no members, it would let a command
// without required keys run on a garbled call. Not thread-safe; one per call.
class Arguments {
 public:
  Arguments(std::string_view command, std::string_view payload_json);

  // Text; NUL characters are refused.
  std::string text(std::string_view key);
  // Absent or null: none.
  std::optional<std::string> optional_text(std::string_view key);
  bool boolean(std::string_view key);
  std::optional<bool> optional_boolean(std::string_view key);
  // Integers only: no fraction, no sign, within range.
  std::uint32_t u32(std::string_view key);
  std::uint64_t u64(std::string_view key);
  std::optional<std::uint64_t> optional_u64(std::string_view key);
  std::uint64_t size(std::string_view key) { return u64(key); }
  double f64(std::string_view key);
  std::vector<std::string> texts(std::string_view key);
  // The raw member for readers of their own (list of Entry); null when absent.
  const nlohmann::json &member(std::string_view key) const;
  // The raw member of a required argument; reports it (and gives null) when absent.
  const nlohmann::json *required_member(std::string_view key) { return required(key); }
  // Reports that the member `key` does not have the form `expected` ("a list of log entries").
  void reject(std::string_view key, std::string_view expected);

  // None while every argument read so far was fine; else the first error text.
  const std::optional<std::string> &error() const { return error_; }
  bool ok() const { return !error_; }

 private:
  const nlohmann::json *find(std::string_view key) const;
  const nlohmann::json *required(std::string_view key);
  void wrong_type(std::string_view key, const nlohmann::json &value, std::string_view expected);

  std::string command_;
  nlohmann::json payload_;
  std::optional<std::string> error_;
};

// "command NAME missing required key KEY"
std::string missing_key_text(std::string_view command, std::string_view key);
// "invalid args for command `NAME`: the payload is not a JSON object"
std::string invalid_payload_text(std::string_view command);
// "invalid args `KEY` for command `NAME`: DETAIL"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);

}  // namespace lib
