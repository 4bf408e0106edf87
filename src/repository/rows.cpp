/*
 * Turns one row of a book query into a book summary. Columns are read by fixed position, so the
 * SELECT behind the row must keep their order. The strict readers fail on an unexpected type, and
 * such a failure costs the whole book; the cover and the sync error are read leniently, and odd
 * values there fall back to defaults.
 */
#include <algorithm>
#include <string>
#include <type_traits>

#include "repository/internal.h"

namespace repository::detail {
namespace {

using support::sqlite::ColumnType;
using support::sqlite::Statement;

const char *type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "Integer";
    case ColumnType::Float:
      return "Real";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Blob:
      return "Blob";
    case ColumnType::Null:
      return "Null";
  }
  return "Unknown";
}

// The message names the type found, not the one wanted: a Float in column 6 gives "Invalid column
// type Real at index: 6".
std::unexpected<NativeError> wrong_type(const Statement &row, int index) {
  return std::unexpected(NativeError::from_database(
      "Invalid column type " + std::string(type_name(row.column_type(index))) + " at index: " + std::to_string(index)));
}

// Strict readers: the member's type or a database error.
Result<std::string> text(const Statement &row, int index) {
  if (row.column_type(index) != ColumnType::Text) return wrong_type(row, index);
  return row.column_text(index);
}

Result<std::optional<std::string>> optional_text(const Statement &row, int index) {
  if (row.is_null(index)) return std::optional<std::string>{};
  if (row.column_type(index) != ColumnType::Text) return wrong_type(row, index);
  return std::optional<std::string>{row.column_text(index)};
}

// The type is tested first because SQLite's own integer read converts: the text "12abc" would come
// back as 12 instead of failing.
Result<std::int64_t> integer(const Statement &row, int index) {
  if (row.column_type(index) != ColumnType::Integer) return wrong_type(row, index);
  return row.column_int64(index);
}

Result<std::optional<std::int64_t>> optional_integer(const Statement &row, int index) {
  if (row.is_null(index)) return std::optional<std::int64_t>{};
  if (row.column_type(index) != ColumnType::Integer) return wrong_type(row, index);
  return std::optional<std::int64_t>{row.column_int64(index)};
}

std::optional<std::uint8_t> percent(std::optional<std::int64_t> value) {
  if (!value) return std::nullopt;
  // The clamp has to come before the narrowing cast: 300 gives 100, where the bare cast would wrap
  // to 44, and -5 gives 0.
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(*value, 0, 100));
}

// Lenient readers for the sync error, which must not hide the book when one column is odd.
std::string text_or(const Statement &row, int index, std::string fallback) {
  return row.column_type(index) == ColumnType::Text ? row.column_text(index) : std::move(fallback);
}

std::int64_t integer_or(const Statement &row, int index, std::int64_t fallback) {
  return row.column_type(index) == ColumnType::Integer ? row.column_int64(index) : fallback;
}

models::SyncErrorSummary sync_error_from_row(const Statement &row) {
  models::SyncErrorSummary error;
  error.id = integer_or(row, 12, 0);
  error.local_book_id = text_or(row, 0, "");
  error.code = text_or(row, 13, "");
  error.message = text_or(row, 14, "");
  if (row.column_type(15) == ColumnType::Text) error.request_id = row.column_text(15);
  error.retryable = integer_or(row, 16, 0) != 0;
  error.occurred_at = integer_or(row, 17, 0);
  return error;
}

}  // namespace

Result<models::BookSummary> book_from_row(const Statement &row, const storage::ProfilePaths &paths) {
  // Every strict column is read; the first failure is the result.
  std::optional<NativeError> failure;
  // One lambda serves the four strict readers. On failure it returns a default Value, so the
  // assignments below need no check of their own, but book must not be used until failure has been
  // tested.
  auto take = [&](auto reader, int index) {
    auto value = reader(row, index);
    using Value = std::remove_cvref_t<decltype(*value)>;
    if (!value) {
      if (!failure) failure = value.error();
      return Value{};
    }
    return std::move(*value);
  };
  models::BookSummary book;
  book.local_book_id = take(text, 0);
  book.remote_book_id = take(optional_text, 1);
  book.title = take(text, 2);
  book.author = take(optional_text, 3);
  book.format = take(text, 4);
  book.original_extension = take(text, 5);
  book.byte_length = take(integer, 6);
  book.download_status = take(text, 8);
  book.sync_status = take(text, 9);
  auto transfer = take(optional_integer, 10);
  book.transfer_status = take(optional_text, 11);
  book.created_at = take(integer, 18);
  book.modified_at = take(integer, 19);
  book.last_opened_at = take(optional_integer, 20);
  auto reading = take(optional_integer, 21);
  if (failure) return std::unexpected(std::move(*failure));

  book.transfer_progress = percent(transfer);
  book.reading_progress = percent(reading);
  // A cover column that is NULL or not text means no cover rather than an error, and so does a
  // path for which existing_cover has no result.
  book.has_cover = row.column_type(7) == ColumnType::Text && existing_cover(paths, row.column_text(7)).has_value();
  // Column 12 alone decides whether there is an error to report; when it holds something other
  // than an integer, the error still appears, with id 0.
  if (!row.is_null(12)) book.sync_error = sync_error_from_row(row);
  return book;
}

}  // namespace repository::detail
