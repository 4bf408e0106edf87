// Shared helpers of the store's tests: a temporary data directory and raw SQLite access for
// building fixtures and reading results behind the store's back.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace store_test {

using test_support::TempDir;

// Raw connection for fixtures; every call reports SQLite's result code.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path &path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    rc_ = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb &) = delete;
  RawDb &operator=(const RawDb &) = delete;

  int open_rc() const { return rc_; }
  // Runs statements; returns SQLite's primary result code.
  int exec(const std::string &sql) {
    char *message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    last_message_ = message ? message : "";
    sqlite3_free(message);
    return rc & 0xff;
  }
  // Rows of a query as texts (NULL as "NULL").
  std::vector<std::vector<std::string>> rows(const std::string &sql) {
    std::vector<std::vector<std::string>> result;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return result;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto *text = sqlite3_column_text(statement, i);
        row.push_back(text ? reinterpret_cast<const char *>(text) : "NULL");
      }
      result.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return result;
  }
  std::string scalar(const std::string &sql) {
    auto result = rows(sql);
    return result.empty() || result[0].empty() ? "<none>" : result[0][0];
  }
  const std::string &last_message() const { return last_message_; }

 private:
  sqlite3 *db_ = nullptr;
  int rc_ = 0;
  std::string last_message_;
};

inline void write_file(const std::filesystem::path &path, const std::string &contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace store_test
