// A store on a temporary data directory with a library whose rows the tests write directly,
// as the web side's sync would, and helpers to look at the profile's files.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "storage/storage_manager.h"
#include "support/clock.h"

namespace library_test {

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// Raw access to a database file, parameters bound, for fixtures and checks behind the
// repository's back.
class Db {
 public:
  // Opens without SQLITE_OPEN_CREATE, so a wrong path is reported as a test failure and does not
  // produce a new, empty database.
  explicit Db(const std::filesystem::path &file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ADD_FAILURE() << file;
    // Another connection may hold a lock on the same file, so wait up to five seconds before
    // giving up with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
    // Fixture writes need no durability; this keeps the tests quick.
    sqlite3_exec(db_, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
  }
  ~Db() { sqlite3_close_v2(db_); }
  // The destructor closes the handle, so a copy would close it twice.
  Db(const Db &) = delete;
  Db &operator=(const Db &) = delete;

  // Runs one statement: SQLite compiles just the first in the text, so a second one after a
  // semicolon would be ignored. When prepare returns null it has already recorded the failure.
  void run(const std::string &sql, const std::vector<Value> &values = {}) {
    sqlite3_stmt *statement = prepare(sql, values);
    if (!statement) return;
    int rc = sqlite3_step(statement);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
  }
  // The first column of the first row as text ("NULL" for null, "<none>" without a row).
  std::string scalar(const std::string &sql, const std::vector<Value> &values = {}) {
    sqlite3_stmt *statement = prepare(sql, values);
    if (!statement) return "<error>";
    std::string result = "<none>";
    if (sqlite3_step(statement) == SQLITE_ROW) {
      const auto *text = sqlite3_column_text(statement, 0);
      // The text belongs to the statement and is gone after finalize, so it is copied first.
      // Numbers come back as text, 4242 as "4242".
      result = text ? reinterpret_cast<const char *>(text) : "NULL";
    }
    sqlite3_finalize(statement);
    return result;
  }

 private:
  // Returns a statement that the caller must finalize, or null after recording a test failure.
  // SQLite counts parameters from 1, so values[0] fills ?1.
  sqlite3_stmt *prepare(const std::string &sql, const std::vector<Value> &values) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return nullptr;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      int index = static_cast<int>(i + 1);
      std::visit(
          [&](const auto &value) {
            using T = std::decay_t<decltype(value)>;
            // Picks the bind call by the type held. Text is passed with its length, so a NUL byte
            // inside it survives, and SQLITE_TRANSIENT makes SQLite keep its own copy.
            if constexpr (std::is_same_v<T, std::nullptr_t>)
              sqlite3_bind_null(statement, index);
            else if constexpr (std::is_same_v<T, std::int64_t>)
              sqlite3_bind_int64(statement, index, value);
            else if constexpr (std::is_same_v<T, double>)
              sqlite3_bind_double(statement, index, value);
            else
              sqlite3_bind_text(statement, index, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
          },
          values[i]);
    }
    return statement;
  }

  sqlite3 *db_ = nullptr;
};

// The values a test may choose for a book row. Callers use designated initializers, which must
// follow the order of declaration, so moving a member can break them. Tests also rely on the
// defaults "A Book" and 1000 to show that a refused change left the row alone.
struct Book {
  std::string id = {};
  std::string title = "A Book";
  std::optional<std::string> author = std::nullopt;
  std::optional<std::string> remote_id = std::nullopt;
  std::int64_t created_at = 1000;
  std::int64_t modified_at = 1000;
  std::optional<std::int64_t> last_opened_at = std::nullopt;
  std::optional<std::string> cover = std::nullopt;
  std::string download_status = "local";
  std::string file_sync_policy = "auto";
  std::optional<std::int64_t> deleted_at = std::nullopt;
};

// A fixed, valid UUID per number: "00000000-0000-4000-8000-<n, 12 digits>".
inline std::string book_id(int n) {
  // For example, 50 gives ten zeros and then 50. n must not be negative, or the minus sign ends up
  // among the digits.
  std::string digits = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-library-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The data directory is one level below root_, which leaves room for files that must lie
    // outside it.
    store_ = std::make_unique<storage::StorageManager>(root_ / "data");
    auto state = store_->initialize();
    ASSERT_TRUE(state) << state.error().debug();
    auto paths = store_->current_paths();
    ASSERT_TRUE(paths);
    paths_ = *paths;
  }
  void TearDown() override {
    // The test clock is set through a free function and outlives this fixture object, so it is put
    // back here.
    support::reset_clock();
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }

  void set_clock_ms(std::int64_t ms) {
    // Time stands still at ms until the next call. ms is captured by value because the lambda is
    // used after this method returns.
    support::set_clock_for_tests([ms] { return support::SystemTimePoint(std::chrono::milliseconds(ms)); });
  }

  void add_book(const Book &book) {
    // Counts across the tests of one process, so no two books added here share a sha256: the first
    // gets 63 zeros and a 1.
    static int content = 0;
    std::string sha = std::to_string(++content);
    sha = std::string(64 - sha.size(), '0') + sha;
    Db db(paths_.library);
    db.run(
        "INSERT INTO books (local_book_id, remote_book_id, title, author, format, original_extension, sha256, md5, "
        "byte_length, cover_relative_path, download_status, created_at, modified_at, deleted_at, last_opened_at, "
        "file_sync_policy) VALUES (?1, ?2, ?3, ?4, 'epub', 'epub', ?5, ?6, 4096, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        {book.id, opt(book.remote_id), book.title, opt(book.author), sha, std::string(32, 'a'), opt(book.cover),
         book.download_status, book.created_at, book.modified_at, opt(book.deleted_at), opt(book.last_opened_at),
         book.file_sync_policy});
  }
  void add_transfer(const std::string &id, const std::string &status, std::int64_t completed, std::int64_t total) {
    Db(paths_.library)
        .run(
            "INSERT INTO file_transfers (local_book_id, direction, status, completed_bytes, total_bytes, "
            "bind_idempotency_key, created_at, updated_at) VALUES (?1, 'upload', ?2, ?3, ?4, 'k', 1, 1)",
            {id, status, completed, total});
  }
  void add_outbox(const std::string &entity_id, std::optional<std::string> dependency, bool blocked,
                  const std::string &entity_type = "book") {
    // Gives each row its own mutation id, starting with book_id(900001).
    static int mutation = 0;
    Db(paths_.library)
        .run(
            "INSERT INTO sync_outbox (mutation_id, device_id, entity_type, entity_id, operation, modified_at, "
            "payload_json, created_at, dependency_local_book_id, blocked) VALUES (?1, ?2, ?3, ?4, 'upsert', 1, '{}', "
            "1, ?5, ?6)",
            {book_id(900000 + ++mutation), book_id(1), entity_type, entity_id, opt(dependency),
             std::int64_t{blocked ? 1 : 0}});
  }
  // The message and request id are built from the code, so a test can tell which row was picked:
  // EARLY gives "message of EARLY" and "req-EARLY".
  void add_error(const std::string &id, const std::string &code, std::int64_t occurred_at) {
    Db(paths_.library)
        .run(
            "INSERT INTO sync_errors (local_book_id, code, message, request_id, retryable, occurred_at) "
            "VALUES (?1, ?2, 'message of ' || ?2, 'req-' || ?2, 1, ?3)",
            {id, code, occurred_at});
  }
  void add_progress(const std::string &id, double percentage, std::optional<std::int64_t> deleted_at = std::nullopt) {
    Db(paths_.library)
        .run(
            "INSERT INTO book_progress (local_book_id, locator_json, reading_percentage, modified_at, deleted_at) "
            "VALUES (?1, '{}', ?2, 1, ?3)",
            {id, percentage, opt(deleted_at)});
  }
  std::string column(const std::string &id, const std::string &name) {
    return Db(paths_.library).scalar("SELECT " + name + " FROM books WHERE local_book_id = ?1", {id});
  }

  static void write_file(const std::filesystem::path &file, std::string_view text = "x") {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  static Value opt(const std::optional<std::string> &value) { return value ? Value(*value) : Value(nullptr); }
  static Value opt(const std::optional<std::int64_t> &value) { return value ? Value(*value) : Value(nullptr); }

  std::filesystem::path root_;
  std::unique_ptr<storage::StorageManager> store_;
  storage::ProfilePaths paths_;
};

}  // namespace library_test
