// First bootstrap of an empty data directory, against the same statements with the same pragmas
// sent through the sqlite3 command-line tool (one process per connection the bootstrap opens),
// in one run. Prints the median of each and their ratio.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "migrations/migrations.h"
#include "storage/storage_manager.h"
#include "support/uuid.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 9;
// Sent again for each process because foreign_keys and synchronous belong to a connection and are
// not stored in the database; only the WAL journal mode persists in the file. `.timeout` is a
// command of the sqlite3 shell, in milliseconds.
const std::string kPragmas =
    ".timeout 5000\nPRAGMA foreign_keys = ON;\nPRAGMA journal_mode = WAL;\nPRAGMA synchronous = FULL;\n";

// Deletes what the previous round left and returns a path that does not exist yet. Callers do this
// before starting the clock, so the cleanup is not measured.
fs::path fresh_dir(const fs::path &base, const std::string &name) {
  auto dir = base / name;
  fs::remove_all(dir);
  return dir;
}

// Feeds the script to sqlite3 through its standard input and discards its output. The path stands
// in single quotes for the shell, so it must not contain one itself.
bool run_cli(const fs::path &database, const std::string &sql) {
  const std::string command = "sqlite3 -batch '" + database.string() + "' > /dev/null";
  FILE *pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  fputs(sql.c_str(), pipe);
  // pclose waits for the process to exit, so the next call starts only after this connection is
  // closed and its commits are in place.
  return pclose(pipe) == 0;
}

// The bootstrap's statements, connection by connection.
bool cli_bootstrap(const fs::path &root) {
  fs::create_directories(root);
  const auto catalog = root / "catalog.sqlite3";
  const std::string profile = support::new_uuid_text();
  const std::string device = support::new_uuid_text();
  const std::string now = "1700000000000";
  // The version is set inside the schema's transaction, so tables and version number are committed
  // together.
  if (!run_cli(catalog, ".timeout 5000\nPRAGMA user_version;\n" + kPragmas + "BEGIN DEFERRED;\n" +
                            std::string(migrations::catalog_schema().text()) + "PRAGMA user_version = 4;\nCOMMIT;\n"))
    return false;
  // Values are pasted into the SQL without escaping, which works because they are generated UUIDs
  // and a string of digits.
  if (!run_cli(catalog, kPragmas +
                            "SELECT current_profile_id FROM catalog_state WHERE singleton = 1;\nBEGIN DEFERRED;\n"
                            "INSERT INTO profiles VALUES ('" +
                            profile + "', 'anonymous', NULL, NULL, " + now + ", " + now + ", " + now +
                            ");\nINSERT INTO catalog_state VALUES (1, '" + profile + "', '" + device + "', " + now +
                            ");\nCOMMIT;\n"
                            "SELECT value_json FROM app_settings WHERE key = 'runtime.sessionRunning';\n"
                            "SELECT p.* FROM catalog_state s JOIN profiles p ON p.id = s.current_profile_id WHERE "
                            "s.singleton = 1;\n"))
    return false;
  const auto profile_root = root / "profiles" / profile;
  // The empty name stands for the profile directory itself, which must exist before sqlite3 can
  // create library.sqlite3 in it.
  for (const char *sub : {"", "books", "covers", "tmp", "trash", "backups"}) fs::create_directories(profile_root / sub);
  const auto library = profile_root / "library.sqlite3";
  if (!run_cli(library, ".timeout 5000\nPRAGMA user_version;\n" + kPragmas + "BEGIN DEFERRED;\n" +
                            std::string(migrations::library_schema().text()) + "PRAGMA user_version = 6;\nCOMMIT;\n"))
    return false;
  if (!run_cli(library,
               kPragmas + "UPDATE file_transfers SET status = 'pending', next_attempt_at = NULL, updated_at = " + now +
                   " WHERE status IN ('transferring', 'binding');\n"
                   "SELECT count(*) FROM file_transfers WHERE status <> 'complete';\n"))
    return false;
  if (!run_cli(library, kPragmas)) return false;  // the orphan step's connection; the books directory is empty
  return run_cli(catalog,
                 kPragmas +
                     "INSERT INTO app_settings (key, value_json, updated_at) VALUES ('runtime.sessionRunning', "
                     "'true', " +
                     now +
                     ") ON CONFLICT (key) DO UPDATE SET value_json = excluded.value_json, "
                     "updated_at = excluded.updated_at;\n");
}

// Takes a copy because it sorts, and needs at least one value. The nine rounds give index 4, the
// fifth smallest; an even count would give the upper of the two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  // mkdtemp replaces the X's in this buffer, so `pattern` holds the real directory name
  // afterwards.
  std::string pattern = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path base = pattern;
  std::vector<double> ours, cli;
  for (int round = 0; round < kRounds; ++round) {
    auto dir = fresh_dir(base, "store");
    auto start = Clock::now();
    storage::StorageManager store(dir);
    auto state = store.initialize();
    // The sample is taken before the result is checked, so only construction and initialize() are
    // timed. The store is destroyed at the end of the round, outside both measurements.
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!state) {
      std::cerr << "bootstrap failed: " << state.error().debug() << "\n";
      return 1;
    }

    // The baseline follows in the same round, so a slow spell of the machine tends to affect both.
    // Its time includes starting a shell and sqlite3 for each of the six connections.
    dir = fresh_dir(base, "cli");
    start = Clock::now();
    if (!cli_bootstrap(dir)) {
      std::cerr << "sqlite3 baseline failed\n";
      return 1;
    }
    cli.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  fs::remove_all(base);
  const double ours_ms = median(ours), cli_ms = median(cli);
  std::cout << "first bootstrap: " << ours_ms << " ms (median of " << kRounds << ")\n"
            << "sqlite3 CLI, same statements and pragmas: " << cli_ms << " ms\n"
            << "ratio bootstrap / CLI: " << ours_ms / cli_ms << "\n";
  return 0;
}
