#include <gtest/gtest.h>

#include "migrations/migrations.h"
#include "storage/store_test_support.h"

namespace {

// Only text the program wrote itself can become SQL; values go through bound parameters.
static_assert(!std::is_convertible_v<std::string, support::sqlite::Sql>);
static_assert(!std::is_convertible_v<std::string_view, support::sqlite::Sql>);

using store_test::RawDb;
using store_test::TempDir;

// Maps a failed prepare, a failed step and an empty result alike to "<error>", so a mismatch shows
// up as readable text and no missing value is dereferenced.
std::string pragma_text(support::sqlite::Connection &connection, support::sqlite::Sql sql) {
  auto statement = connection.prepare(sql);
  if (!statement || !statement->step().value_or(false)) return "<error>";
  return statement->column_text(0);
}

class MigrateTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir.path() / "db.sqlite3";

  // Setting user_version writes the database header, so the file exists with that version and no
  // tables.
  void make_file_with_version(int version) {
    RawDb db(file);
    db.exec("PRAGMA user_version = " + std::to_string(version));
  }
};

TEST_F(MigrateTest, SecondRunChangesNothing) {
  // Comparing with false checks success and writability together, since a result that holds an
  // error is not equal to false.
  ASSERT_EQ(migrations::migrate_database(file, true), false);
  {
    RawDb db(file);
    db.exec("INSERT INTO settings VALUES ('k', '1', 1)");
  }
  ASSERT_EQ(migrations::migrate_database(file, true), false);
  RawDb db(file);
  EXPECT_EQ(db.scalar("SELECT value_json FROM settings"), "1");
  // The row seeded at creation must not be inserted again by the second run.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sync_runtime_state"), "1");
}

struct VersionCase {
  bool library;
  int version;
  bool read_only;    // when accepted
  const char *code;  // when refused
};

TEST_F(MigrateTest, VersionsNewerAreReadOnlyOlderAreRefused) {
  // A fresh catalog gets version 4 and a fresh library 6, so 5 and 7 are each one step newer.
  // Library version 4 is refused although that number is current for a catalog. Version 0 is
  // absent because it marks a file still to be created.
  const std::vector<VersionCase> cases{
      {false, 5, true, nullptr},
      {true, 7, true, nullptr},
      {false, 1, false, "UNSUPPORTED_SCHEMA_VERSION"},
      {false, 3, false, "UNSUPPORTED_SCHEMA_VERSION"},
      {true, 3, false, "UNSUPPORTED_SCHEMA_VERSION"},
      {true, 5, false, "UNSUPPORTED_SCHEMA_VERSION"},
      {true, -1, false, "UNSUPPORTED_SCHEMA_VERSION"},
      {true, 4, false, "UNSUPPORTED_SCHEMA_VERSION"},
  };
  for (const auto &c : cases) {
    std::filesystem::remove(file);
    make_file_with_version(c.version);
    auto result = migrations::migrate_database(file, c.library);
    const std::string label = (c.library ? "library " : "catalog ") + std::to_string(c.version);
    if (c.code == nullptr) {
      ASSERT_TRUE(result.has_value()) << label;
      EXPECT_EQ(*result, c.read_only) << label;
    } else {
      ASSERT_FALSE(result.has_value()) << label;
      EXPECT_STREQ(result.error().code, c.code) << label;
      EXPECT_EQ(result.error().message, "This development database is no longer supported. Use a new data directory.");
    }
    // Either way the file is left as it was: no table, no WAL.
    RawDb db(file);
    EXPECT_EQ(db.scalar("PRAGMA user_version"), std::to_string(c.version)) << label;
    // WAL mode is stored in the database file, so "delete" shows that the migration never switched
    // it, even for versions it accepted.
    EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "delete") << label;
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_schema"), "0") << label;
  }
}

TEST_F(MigrateTest, FailedSchemaCreationRollsBackEverything) {
  {
    RawDb db(file);
    // This table takes the name of one the library schema creates, which makes creation fail.
    db.exec("CREATE TABLE books (x)");
  }
  auto result = migrations::migrate_database(file, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_STREQ(result.error().code, "MIGRATION_FAILED");
  EXPECT_NE(result.error().message.find("already exists"), std::string::npos) << result.error().message;
  RawDb db(file);
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "0");
  // A single name means that no other table or index stayed behind.
  EXPECT_EQ(db.scalar("SELECT group_concat(name) FROM sqlite_schema"), "books");
}

TEST_F(MigrateTest, BadFilesAndDirectories) {
  // The content lacks the SQLite header, which SQLite notices when it first reads the file.
  store_test::write_file(file, std::string(4096, 'x'));
  auto not_database = migrations::migrate_database(file, false);
  ASSERT_FALSE(not_database.has_value());
  EXPECT_STREQ(not_database.error().code, "STORAGE_INIT_FAILED");
  EXPECT_EQ(not_database.error().message, "file is not a database");

  store_test::write_file(dir.path() / "plain", "x");
  // The parent path is a regular file, so the directory can't be created and the error is a file
  // error, not a storage one.
  auto parent_is_file = migrations::migrate_database(dir.path() / "plain" / "db.sqlite3", false);
  ASSERT_FALSE(parent_is_file.has_value());
  EXPECT_STREQ(parent_is_file.error().code, "FILE_OPERATION_FAILED");
}

TEST_F(MigrateTest, OpenersSetTheirPragmasAndCreateOnlyWhenAsked) {
  auto missing = migrations::open_read_only(dir.path() / "missing.sqlite3");
  ASSERT_FALSE(missing.has_value());
  EXPECT_STREQ(missing.error().code, "STORAGE_INIT_FAILED");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.sqlite3"));

  // Unlike migrate_database, this opener does not create a missing parent directory.
  auto no_directory = migrations::open_configured(dir.path() / "nowhere" / "x.sqlite3");
  ASSERT_FALSE(no_directory.has_value());
  EXPECT_STREQ(no_directory.error().code, "STORAGE_INIT_FAILED");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));

  auto configured = migrations::open_configured(file);
  ASSERT_TRUE(configured.has_value());
  EXPECT_EQ(pragma_text(*configured, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma_text(*configured, "PRAGMA journal_mode"), "wal");
  // SQLite reports synchronous FULL as 2.
  EXPECT_EQ(pragma_text(*configured, "PRAGMA synchronous"), "2");
  EXPECT_EQ(pragma_text(*configured, "PRAGMA busy_timeout"), "5000");
  // Opening creates the file but no schema, so the version stays 0.
  EXPECT_EQ(pragma_text(*configured, "PRAGMA user_version"), "0");

  auto read_only = migrations::open_read_only(file);
  ASSERT_TRUE(read_only.has_value());
  EXPECT_EQ(pragma_text(*read_only, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma_text(*read_only, "PRAGMA busy_timeout"), "5000");
  EXPECT_FALSE(read_only->execute("CREATE TABLE t (x)").has_value());
}

}  // namespace
