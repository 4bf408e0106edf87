/*
 * Checks how an error value appears as JSON, display text and debug text, and which fixed code an
 * I/O, database or JSON failure is turned into.
 */
#include <gtest/gtest.h>

#include "error/native_error.h"

TEST(NativeError, FactoriesTextDebugAndJson) {
  auto plain = NativeError::make("BOOK_NOT_FOUND", "The book \"x\" was not found.");
  // In a raw string the backslashes are literal, so the quotes inside the message are expected in
  // escaped form.
  EXPECT_EQ(plain.to_json_text(),
            R"({"code":"BOOK_NOT_FOUND","message":"The book \"x\" was not found.","retryable":false})");
  EXPECT_EQ(plain.text(), plain.message);
  EXPECT_EQ(plain.debug(),
            R"(NativeError { code: "BOOK_NOT_FOUND", message: "The book \"x\" was not found.", retryable: false })");
  auto retry = NativeError::retryable_error("LOG_BUSY", "");
  EXPECT_EQ(retry.to_json_text(), R"({"code":"LOG_BUSY","message":"","retryable":true})");
  // An empty message stays empty; the code is not shown in its place.
  EXPECT_EQ(retry.text(), "");
  EXPECT_FALSE(plain == retry);
}

TEST(NativeError, SharedConversions) {
  auto io = NativeError::from_io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_STREQ(io.code, "FILE_OPERATION_FAILED");
  EXPECT_FALSE(io.retryable);
  EXPECT_STREQ(NativeError::from_database("disk I/O error").code, "STORAGE_INIT_FAILED");
  try {
    // An object that is opened but not closed makes parse() throw. FAIL() is reached only if it
    // does not.
    auto value = nlohmann::json::parse("{");
    FAIL() << value.dump();
  } catch (const nlohmann::json::exception &error) {
    auto json = NativeError::from_json(error);
    EXPECT_STREQ(json.code, "SERIALIZATION_FAILED");
    EXPECT_EQ(json.message, error.what());
  }
}

TEST(NativeError, FileSystemErrorKeepsItsDisplayTextAndDebugEscapes) {
  std::filesystem::filesystem_error source("cannot create directory", std::filesystem::path("/x/y"),
                                           std::make_error_code(std::errc::not_a_directory));
  auto error = NativeError::from_io(source);
  EXPECT_STREQ(error.code, "FILE_OPERATION_FAILED");
  // The what() text is kept whole rather than reduced to the error code's own message.
  EXPECT_EQ(error.message, source.what());
  // The message holds a real quote, backslash and line feed, and each comes out as a two-character
  // escape.
  EXPECT_EQ(NativeError::make("X", "a\"b\\c\n").debug(),
            R"(NativeError { code: "X", message: "a\"b\\c\n", retryable: false })");
}
