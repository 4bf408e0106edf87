/*
 * Drives the start of storage::StorageManager against real database files in a temporary data
 * directory. Most tests follow one cycle: start a store, end its session cleanly or not, change
 * the closed files through RawDb or as raw bytes, then start a new store and check the mode, the
 * recovery report and what is left on disk. The running-session marker in the catalog links one
 * start to the next, so tests set it on purpose before the second start. A store has to be closed
 * before its files are damaged, and tests that need a real process end or a process-wide limit do
 * that part in a forked child.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>

#include <functional>

#include "migrations/migrations.h"
#include "storage/store_fixture.h"
#include "support/uuid.h"

namespace {

using models::StorageMode;
using store_test::RawDb;
using store_test::TempDir;

class BootstrapTest : public store_test::StoreTest {
 protected:
  // Runs `body` in a child process and returns its wait status.
  template <class Body>
  int in_child(Body body) {
    // The child has its own copy of the test's memory, so a result can only come back through the
    // wait status: an exit code or the signal that ended it.
    pid_t pid = fork();
    if (pid == 0) {
      body();
      // Leaves at once. Returning from here would let the child carry on with the rest of the test
      // and the fixture's teardown beside the parent.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  // Overwrites one page of a closed database file with garbage.
  void damage_page(const std::filesystem::path &file, std::int64_t page) {
    // The size comes from the file's own header, so this has to run while that header can still be
    // read. The temporary RawDb is gone at the end of the statement, before the raw write starts.
    std::int64_t page_size = std::stoll(RawDb(file).scalar("PRAGMA page_size"));
    // Opening for both reading and writing keeps the rest of the file; opening for writing alone
    // would cut it to nothing.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite counts pages from 1, so with 4096-byte pages page 3 starts at byte 8192.
    out.seekp((page - 1) * page_size);
    out << std::string(static_cast<std::size_t>(page_size), '\xA5');
  }

  // Adds one book row to the library at `library`, and its file under `books` when asked;
  // returns the book's id.
  std::string add_book(const std::filesystem::path &library, const std::filesystem::path &books, bool with_directory) {
    const std::string book = support::new_uuid_text();
    // The two digests are fillers of the right length, 64 and 32 characters; they don't match the
    // content written below.
    RawDb(library).exec(
        "INSERT INTO books (local_book_id,title,format,original_extension,sha256,md5,byte_length,created_at,"
        "modified_at) VALUES ('" +
        book + "','t','epub','epub','" + std::string(64, 'a') + "','" + std::string(32, 'b') + "',1,1,1)");
    if (with_directory) {
      std::filesystem::create_directories(books / book);
      store_test::write_file(books / book / "book.epub", "content");
    }
    return book;
  }
};

TEST_F(BootstrapTest, FirstStartCreatesCatalogProfileAndMarker) {
  // A fixed clock lets both profile times be compared exactly.
  set_clock_ms(1'700'000'000'123);
  auto store = new_store();
  auto state = bootstrap(*store);
  EXPECT_EQ(state.storage_mode, StorageMode::ReadWrite);
  EXPECT_EQ(state.recovery_issue, std::nullopt);
  EXPECT_EQ(state.recovery, models::RecoverySummary{});
  EXPECT_EQ(state.current_profile.kind, models::ProfileKind::Anonymous);
  EXPECT_EQ(state.current_profile.created_at, 1'700'000'000'123);
  EXPECT_EQ(state.current_profile.last_activated_at, 1'700'000'000'123);
  // Parsing the id and printing it again must give the same text, which shows that it is stored in
  // the canonical form.
  EXPECT_EQ(support::Uuid::parse(state.current_profile.id)->to_string(), state.current_profile.id);

  RawDb catalog(catalog_file());
  EXPECT_EQ(catalog.scalar("PRAGMA user_version"), "4");
  EXPECT_EQ(catalog.scalar("SELECT current_profile_id FROM catalog_state"), state.current_profile.id);
  auto device = catalog.scalar("SELECT device_id FROM catalog_state");
  EXPECT_TRUE(support::is_uuid(device));
  EXPECT_EQ(store->device_id(), device);
  // The marker reads true while a session is running; mark_clean_shutdown turns it to false. A
  // start that finds it true takes the last session for one that broke off.
  EXPECT_EQ(marker(), "true");

  auto paths = paths_of(state.current_profile.id);
  for (const auto &directory : {paths.books, paths.covers, paths.tmp, paths.trash, paths.backups})
    EXPECT_TRUE(std::filesystem::is_directory(directory)) << directory;
  EXPECT_EQ(RawDb(paths.library).scalar("PRAGMA user_version"), "6");

  // Later calls return the cached state without looking at the disk.
  store_test::write_file(paths.tmp / (support::new_uuid_text() + ".part"), "x");
  EXPECT_EQ(store->initialize(), state);
  // The count is 1 only if the file planted above is still there and nothing else has been added.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(paths.tmp), {}), 1);
}

TEST_F(BootstrapTest, KilledProcessIsSeenAsUncleanCleanExitIsNot) {
  // The manager is created inside the child, since a SQLite connection must not be carried across
  // a fork. Exit code 3 stands for a failed start, which the signal check below tells apart from
  // the intended kill.
  int status = in_child([&] {
    storage::StorageManager store(data_dir());
    if (!store.initialize()) _exit(3);
    // SIGKILL can't be caught, so no destructor or exit handler gets to touch the marker.
    kill(getpid(), SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status));

  auto after_kill = bootstrap(*new_store());
  EXPECT_TRUE(after_kill.recovery.previous_exit_unclean);
  EXPECT_EQ(after_kill.storage_mode, StorageMode::ReadWrite);  // a healthy library passes its check

  // The same start, but ended in order: the marker is cleared before the child leaves with code 0.
  status = in_child([&] {
    storage::StorageManager store(data_dir());
    if (!store.initialize() || !store.mark_clean_shutdown()) _exit(3);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(marker(), "false");
  auto after_clean = bootstrap(*new_store());
  EXPECT_FALSE(after_clean.recovery.previous_exit_unclean);
  EXPECT_EQ(after_clean.current_profile.id, after_kill.current_profile.id);
}

TEST_F(BootstrapTest, MarkerValuesThatAreNotTrueCountAsClean) {
  bootstrap(*new_store());
  // Only the JSON value true means a running session. The number 1 and the string "true" are here
  // because a looser comparison would accept them.
  for (const char *value : {"false", "1", "\"true\"", "null"}) {
    // Each start sets the marker to true again, so the value under test has to be written anew in
    // every round.
    RawDb(catalog_file())
        .exec(std::string("UPDATE app_settings SET value_json = '") + value + "' WHERE key = 'runtime.sessionRunning'");
    EXPECT_FALSE(bootstrap(*new_store()).recovery.previous_exit_unclean) << value;
  }
  // With the row gone altogether the start still counts as clean, and the marker read afterwards
  // shows that the start creates the row when it is missing.
  RawDb(catalog_file()).exec("DELETE FROM app_settings");
  EXPECT_FALSE(bootstrap(*new_store()).recovery.previous_exit_unclean);
  EXPECT_EQ(marker(), "true");
}

// A library whose file_transfers table and index are damaged: the check finds it after an
// unclean end, and the recovery statements hit it after a clean one. Both must open read-only,
// never fail.
TEST_F(BootstrapTest, DamagedLibraryPageOpensReadOnlyWhateverTheMarker) {
  for (bool unclean : {true, false}) {
    SCOPED_TRACE(unclean ? "unclean" : "clean");
    std::filesystem::remove_all(data_dir());
    auto store = new_store();
    auto first = bootstrap(*store);
    auto library = paths_of(first.current_profile.id).library;
    std::vector<std::vector<std::string>> pages;
    {
      RawDb db(library);
      // tbl_name holds the owning table for indexes too, so one query gives the root pages of the
      // table and of its indexes. The inner scope closes the connection before the pages are
      // overwritten.
      pages = db.rows("SELECT rootpage FROM sqlite_schema WHERE tbl_name = 'file_transfers'");
    }
    ASSERT_TRUE(store->mark_clean_shutdown());
    if (unclean) {
      // Sets the marker back to true, so the two rounds differ in the marker while the store is
      // closed in the same way in both.
      ASSERT_TRUE(store->mark_session_active());
    }
    // Closes the databases first; an open connection could serve cached pages or write over the
    // damage.
    store.reset();
    for (const auto &page : pages) damage_page(library, std::stoll(page[0]));

    auto later = new_store();
    auto state = later->initialize();
    ASSERT_TRUE(state.has_value()) << state.error().debug();
    EXPECT_EQ(state->storage_mode, StorageMode::ReadOnly);
    EXPECT_EQ(state->recovery_issue,
              (models::RecoveryIssue{"DATABASE_INTEGRITY_FAILED",
                                     "The local library did not pass an integrity check and was opened read-only."}));
    EXPECT_EQ(state->recovery.warning_code, "DATABASE_INTEGRITY_FAILED");
    EXPECT_EQ(state->recovery.previous_exit_unclean, unclean);
    // The catalog is healthy here, so the running session is recorded in it even though the
    // library opens read-only.
    EXPECT_EQ(marker(), "true");
    // Read-only mode also refuses settings, while reading the profile list below goes on working.
    auto refused = later->save_app_setting("x", 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_STREQ(refused.error().code, "READ_ONLY_SAFE_MODE");
    EXPECT_TRUE(later->list_profiles().has_value());
  }
}

// The damages of a library file after a clean exit, each found by the start's cheap checks
// (header and size, schema, the root page of every table and index, book directories beside an
// empty file): the library opens read-only with DATABASE_INTEGRITY_FAILED, its file is left as it
// was and no book directory is taken for an orphan. An empty file without book directories is a
// new library.
TEST_F(BootstrapTest, DamagedLibraryAfterACleanExitOpensReadOnlyAndKeepsItsBooks) {
  // The defaults describe the usual case: a file that must be found damaged, with a book directory
  // beside it. The damaged flag is the expected verdict, not whether the file was touched: the
  // empty file without book directories has it false.
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path &library)> damage;
    bool damaged = true;
    bool with_book_directory = true;
  };
  // Keeps the given part of the file: 0 leaves an empty file, 0.5 the first half.
  const auto truncate_to = [](double part) {
    return [part](const std::filesystem::path &file) {
      std::filesystem::resize_file(file, static_cast<std::uintmax_t>(std::filesystem::file_size(file) * part));
    };
  };
  std::vector<Case> cases{
      {"healthy", [](const std::filesystem::path &) {}, false},
      {"zero bytes", truncate_to(0)},
      {"zero bytes without book directories", truncate_to(0), false, false},
      {"no schema",
       [](const std::filesystem::path &file) {
         // Puts a well-formed database without tables, at version 0, in the library's place. Its
         // header and size are in order, so the damage shows only in the schema.
         std::filesystem::remove(file);
         RawDb(file).exec("PRAGMA journal_mode = WAL; PRAGMA user_version = 0");
       }},
      {"zeroed header",
       [](const std::filesystem::path &file) {
         // The SQLite header is the first 100 bytes of the file; the pages after it stay intact.
         std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
         out << std::string(100, '\0');
       }},
      {"truncated to half", truncate_to(0.5)},
      {"truncated inside a page",
       [](const std::filesystem::path &file) {
         // SQLite page sizes are powers of two from 512 up, so taking off 1000 bytes always ends
         // the file inside a page.
         std::filesystem::resize_file(file, std::filesystem::file_size(file) - 1000);
       }},
  };
  // Garbage over the root page of every table and index the schema makes.
  {
    // The root pages are looked up in a scratch library made by the same migrations, so their
    // numbers also fit the libraries the cases create. Views and triggers have root page 0 and are
    // left out by the query.
    TempDir scratch;
    const auto fresh = scratch.path() / "library.sqlite3";
    ASSERT_TRUE(migrations::migrate_database(fresh, true));
    for (const auto &row : RawDb(fresh).rows("SELECT type, name, rootpage FROM sqlite_schema WHERE rootpage > 0")) {
      const std::int64_t page = std::stoll(row[2]);
      cases.push_back({"garbage over the " + row[0] + " " + row[1],
                       [this, page](const std::filesystem::path &file) { damage_page(file, page); }});
    }
    // Seven cases are written out above and at least 25 must come from the schema. Without this
    // check a query that found nothing would pass unnoticed.
    ASSERT_GE(cases.size(), 7u + 13u + 12u);
  }

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_dir());
    auto store = new_store();
    auto first = bootstrap(*store);
    auto paths = paths_of(first.current_profile.id);
    // The row and its files go in before the clean shutdown, so the damage is the only thing that
    // differs from an ordinary second start.
    const std::string book = add_book(paths.library, paths.books, c.with_book_directory);
    ASSERT_TRUE(store->mark_clean_shutdown());
    store.reset();
    c.damage(paths.library);
    // Read after the damage and before the next start, so the comparison below shows whether that
    // start wrote to the file.
    const std::string damaged = store_test::read_file(paths.library);

    auto later = new_store();
    auto state = later->initialize();
    if (!state) {
      // Records the failure and goes on, so one bad case doesn't hide the results of those after
      // it.
      ADD_FAILURE() << state.error().debug();
      continue;
    }
    EXPECT_FALSE(state->recovery.previous_exit_unclean);
    EXPECT_EQ(marker(), "true");
    // Covers the healthy library and the empty file without book directories, both of which must
    // open for writing with no warning.
    if (!c.damaged) {
      EXPECT_EQ(state->storage_mode, StorageMode::ReadWrite);
      EXPECT_EQ(state->recovery.warning_code, std::nullopt);
      continue;
    }
    EXPECT_EQ(state->storage_mode, StorageMode::ReadOnly);
    EXPECT_EQ(state->recovery_issue,
              (models::RecoveryIssue{"DATABASE_INTEGRITY_FAILED",
                                     "The local library did not pass an integrity check and was opened read-only."}));
    EXPECT_EQ(state->recovery.warning_code, "DATABASE_INTEGRITY_FAILED");
    EXPECT_TRUE(store_test::read_file(paths.library) == damaged) << "the damaged file is left as it was";
    EXPECT_TRUE(std::filesystem::exists(paths.books / book / "book.epub")) << "no book is taken for an orphan";
    EXPECT_TRUE(std::filesystem::is_empty(paths.trash));
    auto refused = later->save_app_setting("x", 1);
    // A save that goes through becomes "<saved>" and fails the comparison, so the error is read
    // only when there is one.
    EXPECT_EQ(refused ? std::string("<saved>") : std::string(refused.error().code), "READ_ONLY_SAFE_MODE");
  }
}

// A damaged catalog no longer ends the start: it is set aside under a new name (never deleted
// or overwritten), a new catalog is made from what it still holds, the start counts as
// unclean and carries DATABASE_INTEGRITY_FAILED, and the profile whose books are on disk is
// current again.
TEST_F(BootstrapTest, DamagedCatalogIsSetAsideAndTheProfileOnDiskStaysCurrent) {
  // There is no expected verdict per case, because each damage of the catalog must end in the same
  // recovery.
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path &catalog)> damage;
  };
  std::vector<Case> cases{
      {"zeroed header",
       [](const std::filesystem::path &file) {
         std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
         out << std::string(100, '\0');
       }},
      {"truncated to half",
       [](const std::filesystem::path &file) {
         std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
       }},
      {"zero bytes beside a profile directory",
       [](const std::filesystem::path &file) { std::filesystem::resize_file(file, 0); }},
      {"garbage over the schema page", [this](const std::filesystem::path &file) { damage_page(file, 1); }},
  };
  {
    // The false argument makes the catalog's schema instead of the library's. SQLite's schema
    // table doesn't list itself, so page 1 isn't among these rows and has its own case above.
    TempDir scratch;
    const auto fresh = scratch.path() / "catalog.sqlite3";
    ASSERT_TRUE(migrations::migrate_database(fresh, false));
    for (const auto &row : RawDb(fresh).rows("SELECT type, name, rootpage FROM sqlite_schema WHERE rootpage > 0")) {
      const std::int64_t page = std::stoll(row[2]);
      cases.push_back({"garbage over the " + row[0] + " " + row[1],
                       [this, page](const std::filesystem::path &file) { damage_page(file, page); }});
    }
  }

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_dir());
    auto store = new_store();
    auto first = bootstrap(*store);
    auto paths = paths_of(first.current_profile.id);
    // The library and the book stay healthy: only the catalog is damaged, and this profile
    // directory is what the new catalog can be matched against.
    const std::string book = add_book(paths.library, paths.books, true);
    ASSERT_TRUE(store->save_app_setting("network.ignoreSystemProxy", true));
    ASSERT_TRUE(store->mark_clean_shutdown());
    store.reset();
    c.damage(catalog_file());
    const std::string damaged = store_test::read_file(catalog_file());

    auto later = new_store();
    auto state = later->initialize();
    if (!state) {
      ADD_FAILURE() << state.error().debug();
      continue;
    }
    EXPECT_EQ(state->storage_mode, StorageMode::ReadWrite);
    EXPECT_EQ(state->recovery.warning_code, "DATABASE_INTEGRITY_FAILED");
    // The session was marked clean before the damage, yet a start that has to replace the catalog
    // must not report a clean end.
    EXPECT_TRUE(state->recovery.previous_exit_unclean);
    EXPECT_EQ(state->current_profile.id, first.current_profile.id) << "the profile on disk is current again";
    EXPECT_EQ(state->current_profile.kind, models::ProfileKind::Anonymous);

    // The part of the name after the prefix isn't fixed, so the directory is searched. Exactly one
    // match is expected for one damaged start.
    std::vector<std::filesystem::path> aside;
    for (const auto &entry : std::filesystem::directory_iterator(data_dir())) {
      if (entry.path().filename().string().starts_with("catalog.sqlite3.damaged-")) aside.push_back(entry.path());
    }
    EXPECT_EQ(aside.size(), 1u);
    if (!aside.empty()) {
      EXPECT_TRUE(store_test::read_file(aside[0]) == damaged) << "kept as it was";
    }
    RawDb catalog(catalog_file());
    // Checks the new file directly through SQLite, apart from what the store reports about it.
    EXPECT_EQ(catalog.scalar("PRAGMA quick_check"), "ok");
    EXPECT_EQ(catalog.scalar("SELECT current_profile_id FROM catalog_state"), first.current_profile.id);
    EXPECT_EQ(marker(), "true");
    // The books stay where they were and the library is used as before.
    EXPECT_TRUE(std::filesystem::exists(paths.books / book / "book.epub"));
    EXPECT_TRUE(std::filesystem::is_empty(paths.trash));
    // Unlike a damaged library, a replaced catalog leaves the store writable.
    EXPECT_TRUE(later->save_app_setting("x", 1));

    // The next start finds a sound catalog: no warning, nothing set aside again.
    EXPECT_TRUE(later->mark_clean_shutdown());
    auto next = bootstrap(*new_store());
    EXPECT_EQ(next.recovery.warning_code, std::nullopt);
    EXPECT_EQ(next.current_profile.id, first.current_profile.id);
  }
}

// What a partly damaged catalog still holds is carried into the new one: profiles (an account
// profile too), the current profile, the device id, the settings and the account sessions.
TEST_F(BootstrapTest, DamagedCatalogKeepsTheRowsItStillYields) {
  auto store = new_store();
  auto first = bootstrap(*store);
  // A second profile is made current, so the right answer after recovery can't come from simply
  // picking the anonymous one.
  auto account = store->create_account_profile("acct-7", "Ada").value();
  ASSERT_TRUE(store->switch_profile(account.id));
  ASSERT_TRUE(store->save_app_setting("network.ignoreSystemProxy", true));
  const auto device = store->device_id().value();
  // The values are given by column position. The 5 is access_expires_at, which is read back from
  // the new catalog at the end.
  RawDb(catalog_file()).exec("INSERT INTO account_sessions VALUES ('" + account.id + "','authenticated',5,4,NULL,1)");
  ASSERT_TRUE(store->mark_clean_shutdown());
  store.reset();
  // Garbage over the unique index of the settings: every table's rows can still be read.
  const auto index_page =
      std::stoll(RawDb(catalog_file())
                     .scalar("SELECT rootpage FROM sqlite_schema WHERE name = 'sqlite_autoindex_app_settings_1'"));
  damage_page(catalog_file(), index_page);

  auto later = new_store();
  auto state = later->initialize();
  ASSERT_TRUE(state.has_value()) << state.error().debug();
  EXPECT_EQ(state->recovery.warning_code, "DATABASE_INTEGRITY_FAILED");
  EXPECT_EQ(state->current_profile.id, account.id);
  EXPECT_EQ(later->device_id(), device);
  EXPECT_EQ(later->load_app_setting("network.ignoreSystemProxy").value(), nlohmann::json(true));
  auto profiles = later->list_profiles().value();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(RawDb(catalog_file()).scalar("SELECT access_expires_at FROM account_sessions"), "5");
  EXPECT_EQ(
      std::find_if(profiles.begin(), profiles.end(), [&](const auto &p) { return p.id == first.current_profile.id; })
          ->kind,
      models::ProfileKind::Anonymous);
}

// The library flag picks the file whose version is changed. The newer cases sit one above the
// current versions, 5 against 4 for the catalog and 7 against 6 for the library. The issue is
// compared whole, so the message text counts too.
struct VersionCase {
  const char *label;
  bool library;
  int version;
  models::RecoveryIssue issue;
};

TEST_F(BootstrapTest, SchemaVersionsOfOtherProgramsGiveSafeMode) {
  const std::vector<VersionCase> cases{
      {"newer catalog",
       false,
       5,
       {"UNSUPPORTED_SCHEMA_VERSION", "Local profile catalog was created by a newer Quorvel version."}},
      {"newer library",
       true,
       7,
       {"UNSUPPORTED_SCHEMA_VERSION", "This profile was created by a newer Quorvel version."}},
      {"old library",
       true,
       2,
       {"UNSUPPORTED_SCHEMA_VERSION", "This development database is no longer supported. Use a new data directory."}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(data_dir());
    auto first = bootstrap(*new_store());
    auto paths = paths_of(first.current_profile.id);
    // Only the version number changes; the tables stay as they were, so the verdict has to come
    // from the number alone.
    RawDb(c.library ? paths.library : catalog_file()).exec("PRAGMA user_version = " + std::to_string(c.version));
    // Written straight into the file because the first store is gone. The false value makes the
    // next start a clean one and later shows whether that start wrote the marker.
    RawDb(catalog_file()).exec("UPDATE app_settings SET value_json = 'false'");
    // With the directory removed, the last check of the loop can tell whether the start made it
    // again.
    if (!c.library) std::filesystem::remove_all(paths.root);

    auto state = bootstrap(*new_store());
    EXPECT_EQ(state.storage_mode, StorageMode::ReadOnly);
    EXPECT_EQ(state.recovery_issue, c.issue);
    // The current profile is still read from a newer catalog, although nothing may be written
    // there.
    EXPECT_EQ(state.current_profile.id, first.current_profile.id);
    EXPECT_FALSE(state.recovery.previous_exit_unclean);
    // A newer catalog is not written to and no profile directory is made for it.
    EXPECT_EQ(marker(), c.library ? "true" : "false");
    EXPECT_EQ(std::filesystem::exists(paths.root), c.library);
  }
}

// An old catalog is a plain error, unlike an old library, which opens in safe mode. The second
// attempt on the same store must fail in the same way, and so must other calls such as
// list_profiles.
TEST_F(BootstrapTest, OldCatalogFailsEveryTime) {
  bootstrap(*new_store());
  RawDb(catalog_file()).exec("PRAGMA user_version = 2");
  auto store = new_store();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto state = store->initialize();
    ASSERT_FALSE(state.has_value());
    EXPECT_STREQ(state.error().code, "UNSUPPORTED_SCHEMA_VERSION");
    auto listed = store->list_profiles();
    ASSERT_FALSE(listed.has_value());
    EXPECT_STREQ(listed.error().code, "UNSUPPORTED_SCHEMA_VERSION");
  }
}

TEST_F(BootstrapTest, SixteenThreadsShareOneBootstrap) {
  auto store = new_store();
  std::atomic<int> runs{0};
  // Counts the bootstraps that really run, not the calls to initialize. It is set before any
  // thread starts, and the counter is atomic because the observer runs on whichever thread does
  // the work.
  store->set_bootstrap_observer_for_tests([&] { ++runs; });
  // Holds each thread until all 16 have arrived, so that the calls overlap as much as possible.
  std::latch start(16);
  std::vector<Result<models::BootstrapState>> results(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own slot, and the slots are read after the joins, so no lock
      // is needed.
      results[i] = store->initialize();
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(runs.load(), 1);
  for (const auto &result : results) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, *results[0]);
  }
  // A second bootstrap running beside the first could have added another profile.
  EXPECT_EQ(RawDb(catalog_file()).scalar("SELECT count(*) FROM profiles"), "1");
}

TEST_F(BootstrapTest, FailedBootstrapRunsAgainAndAnAbnormalEndBreaksTheLock) {
  // One second before 1970, a time the start must refuse rather than store in a profile.
  set_clock_ms(-1000);
  auto store = new_store();
  auto before_epoch = store->initialize();
  ASSERT_FALSE(before_epoch.has_value());
  EXPECT_EQ(before_epoch.error().message, "The system clock is invalid.");
  support::reset_clock();
  EXPECT_TRUE(store->initialize().has_value());  // nothing was cached, so it runs again

  auto broken = new_store();
  // The exception must not leave initialize. It comes back as an error value, and the second
  // attempt gets the same one, whereas the ordinary failure above could be retried with success.
  broken->set_bootstrap_observer_for_tests([] { throw std::runtime_error("abnormal end"); });
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto state = broken->initialize();
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), NativeError::make("STORAGE_INIT_FAILED", "Storage state lock is unavailable."));
  }
}

TEST_F(BootstrapTest, DataDirectoryThatCannotBeMadeIsAClearError) {
  store_test::write_file(dir.path() / "file", "x");
  // Two ways for a file to be in the way: the data directory's own path is a file, or one of its
  // parents is.
  for (const auto &root : {dir.path() / "file", dir.path() / "file" / "data"}) {
    storage::StorageManager store(root);
    auto state = store.initialize();
    ASSERT_FALSE(state.has_value()) << root;
    EXPECT_STREQ(state.error().code, "FILE_OPERATION_FAILED");
    // The message has to name the directory asked for, so that the user can tell which path
    // failed.
    EXPECT_NE(state.error().message.find(root.string()), std::string::npos) << state.error().message;
  }
  // The file in the way must not be replaced or emptied.
  EXPECT_EQ(store_test::read_file(dir.path() / "file"), "x");
}

// A disk that fills up during the first start: the start fails with a database or file error
// (or, when room runs out while the library is made, goes on read-only), and once there is room
// again the next start completes a sound store.
TEST_F(BootstrapTest, FullDiskFailsCleanlyAndTheNextStartRecovers) {
  // The limit applies to the size of each file, not to their sum. At 0 no file can hold a byte;
  // the 6 and 40 KiB limits let the start get further before a write fails.
  for (rlim_t limit : {rlim_t{0}, rlim_t{6 * 1024}, rlim_t{40 * 1024}}) {
    SCOPED_TRACE(limit);
    std::filesystem::remove_all(data_dir());
    // A lowered hard limit can't be raised again by an ordinary process, so it is set in a child
    // and the test process keeps its own.
    int status = in_child([&] {
      // Going over the limit raises SIGXFSZ, which ends the process by default. When it is
      // ignored, the write fails with an error instead, as it would on a full disk.
      signal(SIGXFSZ, SIG_IGN);
      rlimit cap{limit, limit};
      setrlimit(RLIMIT_FSIZE, &cap);
      storage::StorageManager store(data_dir());
      auto state = store.initialize();
      // Exit code 0 is an accepted outcome, 1 a start that succeeded without reporting read-only
      // mode and an issue, and 2 an error code outside the three allowed.
      if (state) _exit(state->storage_mode == StorageMode::ReadOnly && state->recovery_issue ? 0 : 1);
      const std::string code = state.error().code;
      _exit(code == "STORAGE_INIT_FAILED" || code == "MIGRATION_FAILED" || code == "FILE_OPERATION_FAILED" ? 0 : 2);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The parent has no such limit and works on whatever the child left behind. The count of one
    // profile shows that the half-finished start didn't lead to a second.
    auto store = new_store();
    auto state = bootstrap(*store);
    EXPECT_EQ(state.storage_mode, StorageMode::ReadWrite);
    EXPECT_EQ(RawDb(catalog_file()).scalar("SELECT count(*) FROM profiles"), "1");
    EXPECT_TRUE(store->device_id().has_value());
  }
}

}  // namespace
