// A page of 50 from a library of 10,000 books (with outbox, error and transfer rows), listed
// through repository::list_books, against the plain indexed SELECT of the same 50 books by
// primary key, in the same run. Both sides open their own connection, as every store
// operation does; the query alone is timed too, on a connection that is already open.
// Prints median times and their ratios.
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "migrations/migrations.h"
#include "repository/internal.h"
#include "repository/repository.h"
#include "storage/storage_manager.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBooks = 10'000;
constexpr std::uint32_t kPage = 50;
const int kRuns = std::getenv("QV_BENCH_RUNS") ? std::atoi(std::getenv("QV_BENCH_RUNS")) : 200;

std::string book_id(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

void exec(sqlite3 *db, const std::string &sql) {
  char *message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "fixture: %s\n", message ? message : "?");
    std::exit(1);
  }
}

// The fixture: every book, a transfer for one in five, two errors for one in ten, an outbox
// row for one in ten and a dependent progress row for one in twenty.
void fill_library(const fs::path &library) {
  sqlite3 *db = nullptr;
  sqlite3_open(library.c_str(), &db);
  exec(db, "BEGIN");
  for (int n = 1; n <= kBooks; ++n) {
    const std::string id = book_id(n);
    char sha[65];
    std::snprintf(sha, sizeof sha, "%064d", n);
    exec(db,
         "INSERT INTO books (local_book_id, remote_book_id, title, author, format, original_extension, sha256, md5, "
         "byte_length, cover_relative_path, created_at, modified_at, last_opened_at) VALUES ('" +
             id + "', " + (n % 3 ? "'remote-" + std::to_string(n) + "'" : "NULL") + ", 'Book " + std::to_string(n) +
             "', 'Author', 'epub', 'epub', '" + sha + "', '" + std::string(32, 'a') + "', 1000, 'covers/" + id +
             ".jpg', " + std::to_string(n) + ", " + std::to_string((n * 7919) % 100'000) + ", " +
             (n % 2 ? std::to_string(n) : "NULL") + ")");
    if (n % 5 == 0)
      exec(db,
           "INSERT INTO file_transfers (local_book_id, direction, status, completed_bytes, total_bytes, "
           "bind_idempotency_key, created_at, updated_at) VALUES ('" +
               id + "', 'upload', 'transferring', " + std::to_string(n % 1000) + ", 1000, 'k', 1, 1)");
    if (n % 10 == 0) {
      for (int e = 0; e < 2; ++e)
        exec(db, "INSERT INTO sync_errors (local_book_id, code, message, retryable, occurred_at) VALUES ('" + id +
                     "', 'E', 'failed', 1, " + std::to_string(n + e) + ")");
      exec(db,
           "INSERT INTO sync_outbox (mutation_id, device_id, entity_type, entity_id, operation, modified_at, "
           "payload_json, created_at, blocked) VALUES ('" +
               book_id(100'000 + n) + "', '" + book_id(0) + "', 'book', '" + id + "', 'upsert', 1, '{}', 1, " +
               std::to_string(n % 20 == 0) + ")");
    }
    if (n % 20 == 0)
      exec(db,
           "INSERT INTO sync_outbox (mutation_id, device_id, entity_type, entity_id, operation, modified_at, "
           "payload_json, created_at, dependency_local_book_id) VALUES ('" +
               book_id(200'000 + n) + "', '" + book_id(0) + "', 'progress', '" + id + "', 'upsert', 1, '{}', 1, '" +
               book_id(kBooks + 1 - n) + "')");
  }
  exec(db, "COMMIT");
  // Measure the library as it is after a clean start, not with the fixture still in the log.
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

// Median times of `target` and `baseline`, run in turns so that a busy machine slows both alike.
std::pair<double, double> median_pair_us(const std::function<void()> &target, const std::function<void()> &baseline) {
  std::vector<double> targets, baselines;
  auto time = [](const std::function<void()> &body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  for (int warm_up = 0; warm_up < 5; ++warm_up) {
    target();
    baseline();
  }
  for (int run = 0; run < kRuns; ++run) {
    targets.push_back(time(target));
    baselines.push_back(time(baseline));
  }
  auto median = [](std::vector<double> &times) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
  };
  return {median(targets), median(baselines)};
}

// The baseline: every column of the same books, by primary key.
constexpr support::sqlite::Sql kPlainSelect =
    "SELECT * FROM books WHERE local_book_id IN (SELECT value FROM json_each(?1)) "
    "ORDER BY modified_at DESC, created_at DESC";

void plain_select(support::sqlite::Connection &library, const std::string &ids_json) {
  auto statement = library.prepare(kPlainSelect);
  if (!statement || !statement->bind(1, ids_json)) std::exit(1);
  int rows = 0;
  while (statement->step().value_or(false)) ++rows;
  if (rows != static_cast<int>(kPage)) std::exit(2);
}

void page_query(support::sqlite::Connection &library, const storage::ProfilePaths &paths, std::uint32_t offset) {
  auto statement = library.prepare(repository::detail::page_statement(false, false));
  if (!statement || !statement->bind_all(nullptr, std::int64_t{kPage}, std::int64_t{offset})) std::exit(1);
  int rows = 0;
  while (statement->step().value_or(false)) {
    if (!repository::detail::book_from_row(*statement, paths)) std::exit(3);
    ++rows;
  }
  if (rows != static_cast<int>(kPage)) std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  // --keep leaves the library in place (its path is printed) to study query plans.
  const bool keep = argc > 1 && std::string(argv[1]) == "--keep";
  // In a process this small, glibc hands freed heap back to the system after every statement
  // and maps SQLite's larger buffers afresh each time; the page faults that follow would be
  // measured instead of the work. A long-running application keeps its heap, and so does this.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  std::string pattern = (fs::temp_directory_path() / "qv-bench-library-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  storage::StorageManager store(root / "data");
  if (!store.initialize()) return 1;
  auto paths = store.current_paths();
  if (!paths) return 1;
  fill_library(paths->library);

  std::printf("library of %d books, pages of %u, median of %d runs\n", kBooks, kPage, kRuns);
  for (std::uint32_t offset : {0u, 5'000u, 9'950u}) {
    auto page = repository::list_books(store, std::nullopt, false, offset, kPage);
    if (!page || page->items.size() != kPage) return 2;
    std::string ids = "[";
    for (const auto &book : page->items) ids += (ids.size() > 1 ? ",\"" : "\"") + book.local_book_id + "\"";
    ids += "]";

    auto [listed, baseline] =
        median_pair_us([&] { (void)repository::list_books(store, std::nullopt, false, offset, kPage); },
                       [&] {
                         auto library = migrations::open_configured(paths->library);
                         plain_select(*library, ids);
                       });
    auto open = migrations::open_configured(paths->library);
    auto [query, plain] = median_pair_us([&] { page_query(*open, *paths, offset); }, [&] { plain_select(*open, ids); });
    std::printf("offset %5u: list_books %7.1f us vs plain select on its own connection %7.1f us: ratio %.2fx\n", offset,
                listed, baseline, listed / baseline);
    std::printf("              page query %7.1f us vs plain select, connection already open %7.1f us: ratio %.2fx\n",
                query, plain, query / plain);
    // The same two statements prepared once: what is left is the work of running them.
    auto page_statement = open->prepare(repository::detail::page_statement(false, false));
    auto plain_statement = open->prepare(kPlainSelect);
    auto bind = [&] {
      return page_statement->bind_all(nullptr, std::int64_t{kPage}, std::int64_t{offset}) &&
             plain_statement->bind(1, ids);
    };
    // reset() also clears the bindings.
    auto run = [&](support::sqlite::Statement &statement, bool map) {
      if (!bind()) std::exit(1);
      int rows = 0;
      while (statement.step().value_or(false)) {
        if (map && !repository::detail::book_from_row(statement, *paths)) std::exit(3);
        ++rows;
      }
      if (rows != static_cast<int>(kPage) || !statement.reset()) std::exit(2);
    };
    if (!page_statement || !plain_statement) return 1;
    auto [prepared_query, prepared_plain] =
        median_pair_us([&] { run(*page_statement, true); }, [&] { run(*plain_statement, false); });
    std::printf("              prepared once: page query %7.1f us vs plain select %7.1f us: ratio %.2fx\n",
                prepared_query, prepared_plain, prepared_query / prepared_plain);
  }
  if (keep) {
    std::printf("library kept at %s\n", paths->library.c_str());
    return 0;
  }
  std::error_code error;
  fs::remove_all(root, error);
  return 0;
}
