// What a start must survive on disk: the table of damaged or odd stored data that the start-up
// tests run through qvctl and through the GTK application. Each damage is applied to a data
// directory that an earlier run made and left after a clean exit; the test then starts the
// program on it. Needs SQLite (link SQLite::SQLite3).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// What the start must come up with.
enum class StartOutcome {
  read_write,         // a normal start; nothing set aside, no warning
  catalog_set_aside,  // read-write on a new catalog; the damaged one kept aside; DATABASE_INTEGRITY_FAILED
  library_read_only,  // read-only safe mode with DATABASE_INTEGRITY_FAILED; the books stay in place
};

struct StoredDamage {
  std::string name;
  StartOutcome outcome;
  // Damages the data directory of the profile (its id) in place.
  std::function<void(const std::filesystem::path &data_dir, const std::string &profile_id)> apply;
  bool non_boolean_proxy_preference = false;
};

namespace stored_damage_detail {

inline void execute(const std::filesystem::path &file, const std::string &sql) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
}

inline std::int64_t integer(const std::filesystem::path &file, const std::string &sql) {
  sqlite3 *db = nullptr;
  std::int64_t value = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

inline void overwrite(const std::filesystem::path &file, std::int64_t offset, const std::string &bytes) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(offset);
  out << bytes;
}

// Garbage over the root page of the table or index `name`.
inline void garbage_over_root(const std::filesystem::path &file, const std::string &name) {
  const auto page_size = integer(file, "PRAGMA page_size");
  const auto page = integer(file, "SELECT rootpage FROM sqlite_schema WHERE name = '" + name + "'");
  overwrite(file, (page - 1) * page_size, std::string(static_cast<std::size_t>(page_size), '\xA5'));
}

inline std::filesystem::path catalog(const std::filesystem::path &data_dir) { return data_dir / "catalog.sqlite3"; }
inline std::filesystem::path library(const std::filesystem::path &data_dir, const std::string &profile_id) {
  return data_dir / "profiles" / profile_id / "library.sqlite3";
}

}  // namespace stored_damage_detail

// A book of the profile as the web side stores it: a row of the library and its directory with
// the book file. Returns the book's local id.
inline std::string add_stored_book(const std::filesystem::path &data_dir, const std::string &profile_id) {
  const std::string book = "0b00c0de-0000-4000-8000-000000000001";
  stored_damage_detail::execute(
      stored_damage_detail::library(data_dir, profile_id),
      "INSERT INTO books (local_book_id, title, format, original_extension, sha256, md5, byte_length, created_at, "
      "modified_at) VALUES ('" +
          book + "', 'Kept', 'epub', 'epub', '" + std::string(64, 'a') + "', '" + std::string(32, 'b') + "', 7, 1, 1)");
  const auto directory = data_dir / "profiles" / profile_id / "books" / book;
  std::filesystem::create_directories(directory);
  std::ofstream(directory / "book.epub") << "content";
  return book;
}

inline std::vector<StoredDamage> start_up_damages() {
  namespace d = stored_damage_detail;
  using std::filesystem::path;
  const auto zeroed_header = [](const path &file) { d::overwrite(file, 0, std::string(100, '\0')); };
  const auto half = [](const path &file) { std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2); };
  return {
      {"a saved network preference that is not a boolean", StartOutcome::read_write,
       [](const path &data, const std::string &) {
         d::execute(d::catalog(data),
                    "INSERT OR REPLACE INTO app_settings VALUES ('network.ignoreSystemProxy', '\"yes\"', 1)");
       },
       true},
      {"catalog with a zeroed header", StartOutcome::catalog_set_aside,
       [=](const path &data, const std::string &) { zeroed_header(d::catalog(data)); }},
      {"catalog truncated to half", StartOutcome::catalog_set_aside,
       [=](const path &data, const std::string &) { half(d::catalog(data)); }},
      {"catalog with garbage over a page", StartOutcome::catalog_set_aside,
       [](const path &data, const std::string &) { d::garbage_over_root(d::catalog(data), "profiles"); }},
      {"library of zero bytes beside its books", StartOutcome::library_read_only,
       [](const path &data, const std::string &profile) {
         std::filesystem::resize_file(d::library(data, profile), 0);
       }},
      {"library with a zeroed header", StartOutcome::library_read_only,
       [=](const path &data, const std::string &profile) { zeroed_header(d::library(data, profile)); }},
      {"library truncated to half", StartOutcome::library_read_only,
       [=](const path &data, const std::string &profile) { half(d::library(data, profile)); }},
      // A table the start itself does not read (the books table is read by the orphan check).
      {"library with garbage over a data page", StartOutcome::library_read_only,
       [](const path &data, const std::string &profile) {
         d::garbage_over_root(d::library(data, profile), "book_progress");
       }},
      {"library with garbage over an index page", StartOutcome::library_read_only,
       [](const path &data, const std::string &profile) {
         d::garbage_over_root(d::library(data, profile), "books_library_order_idx");
       }},
  };
}

}  // namespace test_support
