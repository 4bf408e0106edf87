// The start's cheap checks of the two database files, and what is done with a damaged catalog.
//
// A clean start runs no integrity check (that reads the whole file). It looks only at what costs
// a few pages: the file's header and size, whether the schema is there, and the root page of
// every table and index. The full quick check runs after an unclean end, and on a file whose
// statements have already failed, to tell damage from other failures.
#include <sqlite3.h>
#include <sys/stat.h>

#include <unistd.h>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "migrations/migrations.h"
#include "storage/internal.h"
#include "support/uuid.h"

namespace storage {
namespace {

namespace fs = std::filesystem;
using support::sqlite::Connection;
using support::sqlite::Statement;

constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr std::size_t kHeaderBytes = 100;

bool is_damage_code(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

std::uint32_t big_endian(const unsigned char *bytes, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// A companion file (write-ahead log, rollback journal) with content: SQLite finishes the file from it,
// so the file alone may rightly be shorter than its header says.
bool has_content(const fs::path &file) {
  struct stat st;
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool is_plain_directory(const fs::path &path) {
  std::error_code error;
  auto status = fs::symlink_status(path, error);
  return !error && fs::is_directory(status);
}

// A directory of real sub-directories (links are not counted) whose names pass `accept`.
bool has_sub_directory(const fs::path &directory, bool (*accept)(std::string_view)) {
  if (!is_plain_directory(directory)) return false;
  std::error_code error;
  for (fs::directory_iterator entries(directory, error), end; !error && entries != end; entries.increment(error)) {
    if (is_plain_directory(entries->path()) && accept(entries->path().filename().native())) return true;
  }
  return false;
}

bool any_name(std::string_view) { return true; }
bool uuid_name(std::string_view name) { return support::is_uuid(name); }

// The user version through SQLite (a write-ahead log may hold a newer one than the file's
// header). Damage: true; other failures are left to the schema step, which reports them.
enum class Version { schema, none, damaged, unknown };
Version schema_version(const fs::path &file) {
  auto connection = Connection::open(file, support::sqlite::OpenFlags{});
  if (!connection) return Version::unknown;
  (void)connection->set_busy_timeout(std::chrono::seconds(5));
  auto statement = connection->prepare("PRAGMA user_version");
  if (!statement) return is_damage_code(connection->last_error_code()) ? Version::damaged : Version::unknown;
  auto row = statement->step();
  if (!row) return is_damage_code(connection->last_error_code()) ? Version::damaged : Version::unknown;
  if (!*row) return Version::unknown;
  return statement->column_int64(0) == 0 ? Version::none : Version::schema;
}

// Before the file is brought to its schema: damage that SQLite would either not see or answer
// with a plain database error, and an empty file where data is known to have been. `has_data`
// says whether the directories the file describes hold anything.
bool damaged_before_schema(const fs::path &file, bool has_data) {
  switch (inspect_database_file(file)) {
    case DatabaseFile::missing:
      return false;
    case DatabaseFile::damaged:
      return true;
    case DatabaseFile::empty:
      return has_data;
    case DatabaseFile::readable:
      break;
  }
  switch (schema_version(file)) {
    case Version::damaged:
      return true;
    case Version::none:
      return has_data;
    default:
      return false;
  }
}

// ---- Setting a damaged catalog aside and making a new one ----------------------------------

// Copies the rows `select` still yields into `insert`, value by value. A row that the new schema
// refuses (or `keep` rejects) is skipped; a read error ends the table with what was copied.
void copy_rows(Statement &select, Statement &insert, bool (*keep)(const Statement &) = nullptr) {
  for (;;) {
    auto row = select.step();
    if (!row || !*row) return;
    if (keep && !keep(select)) continue;
    bool bound = true;
    for (int i = 0; bound && i < select.column_count(); ++i) {
      switch (select.column_type(i)) {
        case support::sqlite::ColumnType::Integer:
          bound = insert.bind(i + 1, select.column_int64(i)).has_value();
          break;
        case support::sqlite::ColumnType::Float:
          bound = insert.bind(i + 1, select.column_double(i)).has_value();
          break;
        case support::sqlite::ColumnType::Text:
          bound = insert.bind(i + 1, select.column_text(i)).has_value();
          break;
        case support::sqlite::ColumnType::Null:
          bound = insert.bind(i + 1, nullptr).has_value();
          break;
        case support::sqlite::ColumnType::Blob:
          bound = false;  // the catalog has no blob column
          break;
      }
    }
    if (bound) (void)insert.run();
    (void)insert.reset();
  }
}

void copy_table(Connection &from, support::sqlite::Sql select, Connection &to, support::sqlite::Sql insert,
                bool (*keep)(const Statement &) = nullptr) {
  auto reading = from.prepare(select);
  auto writing = to.prepare(insert);
  if (reading && writing) copy_rows(*reading, *writing, keep);
}

bool profile_row_kept(const Statement &row) { return support::is_uuid(row.column_text(0)); }
// The session marker is not carried over: the start after a damaged catalog counts as unclean.
bool setting_row_kept(const Statement &row) { return row.column_text(0) != kSessionRunningKey; }

void copy_salvageable_rows(const fs::path &damaged, Connection &catalog);

// What the damaged file still gives, read through a read-only connection: profiles, the current
// profile and device id, the application settings and the account sessions.
void salvage_rows(const fs::path &damaged, Connection &catalog) {
  // A read-only connection to a file in write-ahead-log mode makes the log and shared-memory
  // files beside it when they are missing; those (and only those) go again afterwards.
  std::vector<fs::path> made;
  for (const char *suffix : {"-wal", "-shm"}) {
    fs::path companion(damaged.native() + suffix);
    struct stat st;
    if (::lstat(companion.c_str(), &st) != 0) made.push_back(std::move(companion));
  }
  struct RemoveMade {
    const std::vector<fs::path> &files;
    ~RemoveMade() {
      for (const auto &file : files) ::unlink(file.c_str());
    }
  } remove_made{made};
  copy_salvageable_rows(damaged, catalog);
}

void copy_salvageable_rows(const fs::path &damaged, Connection &catalog) {
  auto old = migrations::open_read_only(damaged);
  if (!old) return;
  auto transaction = support::sqlite::Transaction::begin(catalog);
  if (!transaction) return;
  copy_table(*old, "SELECT id, kind, account_id, display_name, created_at, updated_at, last_activated_at FROM profiles",
             catalog,
             "INSERT INTO profiles (id, kind, account_id, display_name, created_at, updated_at, last_activated_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
             profile_row_kept);
  copy_table(
      *old, "SELECT singleton, current_profile_id, device_id, updated_at FROM catalog_state", catalog,
      "INSERT INTO catalog_state (singleton, current_profile_id, device_id, updated_at) VALUES (?1, ?2, ?3, ?4)");
  copy_table(*old, "SELECT key, value_json, updated_at FROM app_settings", catalog,
             "INSERT INTO app_settings (key, value_json, updated_at) VALUES (?1, ?2, ?3)", setting_row_kept);
  copy_table(*old,
             "SELECT profile_id, auth_state, access_expires_at, last_authenticated_at, last_error_code, updated_at "
             "FROM account_sessions",
             catalog,
             "INSERT INTO account_sessions (profile_id, auth_state, access_expires_at, last_authenticated_at, "
             "last_error_code, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  (void)transaction->commit();
}

Result<std::optional<std::string>> single_text(Connection &catalog, support::sqlite::Sql sql) {
  auto statement = catalog.prepare(sql);
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(statement->column_text(0));
}

// When nothing names the current profile any more: the anonymous profile that was salvaged, or
// else the one profile directory on disk that no row names (a data directory that was only ever
// used signed out has exactly one), becomes current, so its books stay reachable. With several
// unnamed directories nothing is guessed; they stay on disk and the bootstrap makes a new
// anonymous profile.
VoidResult choose_current_profile(const fs::path &root, Connection &catalog) {
  auto current = single_text(catalog, "SELECT current_profile_id FROM catalog_state WHERE singleton = 1");
  if (!current) return fail(current.error());
  if (*current) return {};
  auto anonymous = single_text(catalog, "SELECT id FROM profiles WHERE kind = 'anonymous'");
  if (!anonymous) return fail(anonymous.error());
  auto now = now_ms();
  if (!now) return fail(now.error());
  if (!*anonymous) {
    std::vector<std::string> unnamed;
    std::error_code error;
    const fs::path profiles = root / "profiles";
    if (is_plain_directory(profiles)) {
      for (fs::directory_iterator entries(profiles, error), end; !error && entries != end; entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (!is_plain_directory(entries->path()) || !support::is_uuid(name)) continue;
        auto known = catalog.prepare("SELECT 1 FROM profiles WHERE id = ?1");
        if (!known) return fail(known.error());
        if (auto bound = known->bind(1, name); !bound) return bound;
        auto row = known->step();
        if (!row) return fail(row.error());
        if (!*row) unnamed.push_back(name);
      }
    }
    if (unnamed.size() != 1) return {};
    auto adopt = catalog.prepare(
        "INSERT INTO profiles (id, kind, account_id, display_name, created_at, updated_at, last_activated_at) "
        "VALUES (?1, 'anonymous', NULL, NULL, ?2, ?2, ?2)");
    if (!adopt) return fail(adopt.error());
    if (auto bound = adopt->bind_all(unnamed.front(), *now); !bound) return bound;
    if (auto ran = adopt->run(); !ran) return ran;
    anonymous = unnamed.front();
  }
  auto state = catalog.prepare(
      "INSERT INTO catalog_state (singleton, current_profile_id, device_id, updated_at) VALUES (1, ?1, ?2, ?3)");
  if (!state) return fail(state.error());
  if (auto bound = state->bind_all(**anonymous, support::new_uuid_text(), *now); !bound) return bound;
  return state->run();
}

// Renames `from` to `to` when `from` exists; never replaces an existing `to`.
VoidResult move_aside(const fs::path &from, const fs::path &to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return {};
  if (::lstat(to.c_str(), &st) == 0) {
    return fail(NativeError::from_io(std::filesystem::filesystem_error("cannot set the damaged file aside", to,
                                                                       std::make_error_code(std::errc::file_exists))));
  }
  std::error_code error;
  fs::rename(from, to, error);
  if (error)
    return fail(
        NativeError::from_io(std::filesystem::filesystem_error("cannot set the damaged file aside", from, error)));
  return {};
}

}  // namespace

DatabaseFile inspect_database_file(const fs::path &file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT ? DatabaseFile::missing : DatabaseFile::readable;
  // Anything but a regular file is left to SQLite, which reports it.
  if (!S_ISREG(st.st_mode)) return DatabaseFile::readable;
  if (st.st_size == 0) return DatabaseFile::empty;
  std::array<unsigned char, kHeaderBytes> header{};
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) return DatabaseFile::readable;
    in.read(reinterpret_cast<char *>(header.data()), header.size());
    if (in.gcount() != static_cast<std::streamsize>(header.size())) return DatabaseFile::damaged;
  }
  if (std::memcmp(header.data(), kSqliteMagic.data(), kSqliteMagic.size()) != 0) return DatabaseFile::damaged;
  std::uint32_t page_size = big_endian(&header[16], 2);
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return DatabaseFile::damaged;
  if (has_content(fs::path(file.native() + "-wal")) || has_content(fs::path(file.native() + "-journal"))) {
    return DatabaseFile::readable;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size % page_size != 0) return DatabaseFile::damaged;
  // The page count in the header counts only while the change counter matches its copy.
  const std::uint32_t pages = big_endian(&header[28], 4);
  if (pages != 0 && big_endian(&header[24], 4) == big_endian(&header[92], 4) &&
      size < static_cast<std::uint64_t>(pages) * page_size) {
    return DatabaseFile::damaged;
  }
  return DatabaseFile::readable;
}

bool library_damaged_before_schema(const ProfilePaths &paths) {
  return damaged_before_schema(paths.library, has_sub_directory(paths.books, any_name));
}

bool catalog_damaged_before_schema(const fs::path &root) {
  return damaged_before_schema(root / kCatalogFileName, has_sub_directory(root / "profiles", uuid_name));
}

Result<bool> schema_and_roots_readable(Connection &database, bool library) {
  // Schema presence: every table of the data model.
  auto tables = library ? database.prepare(
                              "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('books', "
                              "'book_progress', 'settings', 'sync_outbox', 'sync_cursors', 'reading_marks', "
                              "'book_tts_state', 'sync_entities', 'sync_inbox', 'file_transfers', 'sync_errors', "
                              "'sync_runtime_state', 'web_sync_state')")
                        : database.prepare(
                              "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('profiles', "
                              "'catalog_state', 'app_settings', 'account_sessions')");
  if (!tables) {
    if (is_damage_code(database.last_error_code())) return false;
    return fail(tables.error());
  }
  auto counted = tables->step();
  if (!counted) {
    if (is_damage_code(database.last_error_code())) return false;
    return fail(counted.error());
  }
  if (!*counted || tables->column_int64(0) != (library ? 13 : 4)) return false;

  // The root page of every table and index, through SQLite's page statistics, which stop at the
  // first page when asked for one row. Without that table (a build of SQLite without it) the
  // roots are not looked at.
  auto names = database.prepare("SELECT name FROM sqlite_schema WHERE rootpage > 0");
  if (!names) return fail(names.error());
  auto root = database.prepare("SELECT pagetype FROM dbstat WHERE name = ?1 LIMIT 1");
  if (!root) return true;
  for (;;) {
    auto row = names->step();
    if (!row) {
      if (is_damage_code(database.last_error_code())) return false;
      return fail(row.error());
    }
    if (!*row) return true;
    if (auto bound = root->bind(1, names->column_text(0)); !bound) return fail(bound.error());
    auto page = root->step();
    if (!page) {
      if (is_damage_code(database.last_error_code())) return false;
      return fail(page.error());
    }
    if (*page && root->column_text(0) == "corrupted") return false;
    if (auto reset = root->reset(); !reset) return fail(reset.error());
  }
}

bool database_damaged(const fs::path &file) {
  switch (inspect_database_file(file)) {
    case DatabaseFile::damaged:
      return true;
    case DatabaseFile::missing:
    case DatabaseFile::empty:
      return false;
    case DatabaseFile::readable:
      break;
  }
  auto connection = migrations::open_read_only(file);
  if (!connection) return false;
  auto ok = quick_check_ok(*connection);
  return ok && !*ok;
}

Result<fs::path> set_damaged_catalog_aside(const fs::path &root) {
  auto now = now_ms();
  if (!now) return fail(now.error());
  const fs::path catalog = root / kCatalogFileName;
  const fs::path aside = root / (std::string(kCatalogFileName) + ".damaged-" + std::to_string(*now) + "-" +
                                 support::new_uuid_text().substr(0, 8));
  // The companions first: a new catalog must never meet the old write-ahead log.
  for (const char *suffix : {"-wal", "-shm", "-journal"}) {
    if (auto moved = move_aside(catalog.native() + suffix, aside.native() + suffix); !moved) return fail(moved.error());
  }
  if (auto moved = move_aside(catalog, aside); !moved) return fail(moved.error());
  std::fprintf(stderr,
               "[storage] %s is damaged; it was kept as %s and a new catalog was made from what it still held\n",
               std::string(kCatalogFileName).c_str(), aside.filename().c_str());
  return aside;
}

VoidResult rebuild_catalog(const fs::path &root, const fs::path &damaged) {
  const fs::path catalog_path = root / kCatalogFileName;
  auto migrated = migrations::migrate_database(catalog_path, false);
  if (!migrated) return fail(migrated.error());
  auto catalog = migrations::open_configured(catalog_path);
  if (!catalog) return fail(catalog.error());
  salvage_rows(damaged, *catalog);
  return choose_current_profile(root, *catalog);
}

}  // namespace storage
