// A thin RAII layer over SQLite. SQL text is accepted only as a compile-time constant (`Sql`), so
// the only way a value reaches a statement is a bound parameter. Every failure is a NativeError
// "STORAGE_INIT_FAILED" carrying SQLite's own message. A connection and its statements belong to
// the one thread that uses them (connections are opened without a mutex of their own).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/native_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace support::sqlite {

// SQL text that the program wrote itself: constructible only from a constant expression.
class Sql {
 public:
  consteval Sql(const char *text) : text_(text) {}
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// SQLite's fundamental column types.
enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
 public:
  Statement(Statement &&other) noexcept;
  Statement &operator=(Statement &&other) noexcept;
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;
  ~Statement();

  // Parameters are numbered from 1. Texts are copied by SQLite.
  VoidResult bind(int index, std::int64_t value);
  VoidResult bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  VoidResult bind(int index, double value);
  VoidResult bind(int index, std::string_view value);
  VoidResult bind(int index, const char *value) { return bind(index, std::string_view(value)); }
  VoidResult bind(int index, const std::string &value) { return bind(index, std::string_view(value)); }
  VoidResult bind(int index, std::nullptr_t);
  template <class T>
  VoidResult bind(int index, const std::optional<T> &value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }
  // Binds every argument in order, starting at parameter 1.
  template <class... Args>
  VoidResult bind_all(const Args &...args) {
    int index = 0;
    VoidResult result;
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  // Advances to the next row: true when a row is available, false when the statement is done.
  Result<bool> step();
  // Steps until done, for statements that return no rows.
  VoidResult run();
  // Clears the statement for another run with new bindings.
  VoidResult reset();

  int column_count() const;
  ColumnType column_type(int index) const;
  bool is_null(int index) const { return column_type(index) == ColumnType::Null; }
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  std::optional<std::string> column_optional_text(int index) const;
  std::optional<std::int64_t> column_optional_int64(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3 *db, sqlite3_stmt *statement) : db_(db), statement_(statement) {}
  VoidResult check(int rc);

  sqlite3 *db_ = nullptr;
  sqlite3_stmt *statement_ = nullptr;
};

// Open flags, a subset of SQLite's.
struct OpenFlags {
  bool read_only = false;
  bool create = false;
  bool uri = false;
};

class Connection {
 public:
  // Opens a database file; the connection never has a mutex of its own (NOMUTEX).
  static Result<Connection> open(const std::filesystem::path &path, OpenFlags flags);

  Connection(Connection &&other) noexcept;
  Connection &operator=(Connection &&other) noexcept;
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection();

  // Runs one or more statements that take no parameters, in order.
  VoidResult execute(Sql sql);
  Result<Statement> prepare(Sql sql);
  VoidResult set_busy_timeout(std::chrono::milliseconds timeout);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // SQLite's primary result code of the last failure (for example SQLITE_CONSTRAINT = 19).
  int last_error_code() const;
  sqlite3 *handle() const { return db_; }

 private:
  explicit Connection(sqlite3 *db) : db_(db) {}
  sqlite3 *db_ = nullptr;
};

// A transaction that rolls back unless committed. `begin` issues "BEGIN DEFERRED".
class Transaction {
 public:
  static Result<Transaction> begin(Connection &connection);
  Transaction(Transaction &&other) noexcept;
  Transaction &operator=(Transaction &&) = delete;
  Transaction(const Transaction &) = delete;
  ~Transaction();
  VoidResult commit();

 private:
  explicit Transaction(Connection &connection) : connection_(&connection) {}
  Connection *connection_ = nullptr;
};

}  // namespace support::sqlite
