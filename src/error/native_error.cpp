/*
 * Builds error values from the different failure sources and renders them as text or JSON. The
 * from_ conversions all go through make, which fixes the code and leaves retryable false. Both
 * text renderings replace invalid UTF-8 instead of throwing, so reporting an error does not fail
 * on a badly encoded message.
 */
#include "error/native_error.h"

#include <cstring>

namespace {

// A message a"b comes out as "a\"b", quotes included.
std::string debug_text(std::string_view text) {
  // Debug form of a text: JSON string escaping gives a quoted, escaped text.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

NativeError NativeError::make(const char *code, std::string message) {
  return NativeError{code, std::move(message), false};
}

NativeError NativeError::retryable_error(const char *code, std::string message) {
  return NativeError{code, std::move(message), true};
}

NativeError NativeError::from_io(const std::error_code &error) {
  return make(error_codes::kFileOperationFailed, error.message());
}

NativeError NativeError::from_io(const std::filesystem::filesystem_error &error) {
  return make(error_codes::kFileOperationFailed, error.what());
}

NativeError NativeError::from_io_text(std::string message) {
  return make(error_codes::kFileOperationFailed, std::move(message));
}

NativeError NativeError::from_database(std::string message) {
  return make(error_codes::kStorageInitFailed, std::move(message));
}

NativeError NativeError::from_json(const nlohmann::json::exception &error) {
  return make(error_codes::kSerializationFailed, error.what());
}

std::string NativeError::debug() const {
  return "NativeError { code: " + debug_text(code) + ", message: " + debug_text(message) +
         ", retryable: " + (retryable ? "true" : "false") + " }";
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output.
nlohmann::ordered_json NativeError::to_json() const {
  nlohmann::ordered_json value;
  value["code"] = code;
  value["message"] = message;
  value["retryable"] = retryable;
  return value;
}

std::string NativeError::to_json_text() const {
  return to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Codes are compared by content, because equal literals may have different addresses.
bool NativeError::operator==(const NativeError &other) const {
  return std::strcmp(code, other.code) == 0 && message == other.message && retryable == other.retryable;
}
