// NativeError: the one error value of every native operation and command.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

struct NativeError {
  // A fixed upper-case identifier: always a string literal of the program, never owned.
  const char *code = "";
  std::string message;
  bool retryable = false;

  // Named factories: `make` is not retryable, `retryable_error` is.
  static NativeError make(const char *code, std::string message);
  static NativeError retryable_error(const char *code, std::string message);

  // The three shared conversions; none is retryable and the message is the source's own text.
  static NativeError from_io(const std::error_code &error);
  static NativeError from_io(const std::filesystem::filesystem_error &error);
  static NativeError from_io_text(std::string message);  // an I/O failure described by text
  static NativeError from_database(std::string message);
  static NativeError from_json(const nlohmann::json::exception &error);

  // The text form is the message alone.
  const std::string &text() const { return message; }
  // NativeError { code: "…", message: "…", retryable: false }
  std::string debug() const;
  // {"code":…,"message":…,"retryable":…} in that order.
  nlohmann::ordered_json to_json() const;
  std::string to_json_text() const;

  bool operator==(const NativeError &other) const;
};

template <class T>
using Result = std::expected<T, NativeError>;
using VoidResult = std::expected<void, NativeError>;

inline std::unexpected<NativeError> fail(const char *code, std::string message) {
  return std::unexpected(NativeError::make(code, std::move(message)));
}
inline std::unexpected<NativeError> fail_retryable(const char *code, std::string message) {
  return std::unexpected(NativeError::retryable_error(code, std::move(message)));
}
inline std::unexpected<NativeError> fail(NativeError error) { return std::unexpected(std::move(error)); }

namespace error_codes {
inline constexpr const char *kFileOperationFailed = "FILE_OPERATION_FAILED";
inline constexpr const char *kStorageInitFailed = "STORAGE_INIT_FAILED";
inline constexpr const char *kSerializationFailed = "SERIALIZATION_FAILED";
}  // namespace error_codes
