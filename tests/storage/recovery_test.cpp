/*
 * Checks what a newly started store does with the debris of an earlier run. The fixture bootstraps
 * once to create a data directory with a profile; a test then plants files, links or database rows
 * behind the store's back and bootstraps a fresh StorageManager on the same directory. The verdict
 * comes from the recovery counters in the returned state and from what is left on disk or in the
 * tables. Planting has to be finished before that second bootstrap, because recovery runs inside
 * it.
 */
#include <algorithm>
#include <chrono>

#include "storage/store_fixture.h"
#include "support/uuid.h"

namespace {

using store_test::RawDb;
namespace fs = std::filesystem;

// Lists direct children only, links under their own names. The set makes comparisons independent
// of directory order, and a missing directory throws instead of passing as empty.
std::set<std::string> names_in(const fs::path &directory) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

const char *kBookColumns =
    "INSERT INTO books (local_book_id,title,format,original_extension,sha256,md5,byte_length,created_at,modified_at,"
    "deleted_at) VALUES ";

// The number overwrites the start of the digest, so n = 12 gives "12" followed by 62 letters a.
// Different numbers therefore give different sha256 values of the right length, while the md5 is
// the same for each book. A deleted row differs only in having a deleted_at time.
std::string book_row(const std::string &id, int n, bool deleted) {
  std::string sha(64, 'a');
  sha.replace(0, std::to_string(n).size(), std::to_string(n));
  return "('" + id + "','t','epub','epub','" + sha + "','" + std::string(32, 'b') + "',1,1,1," +
         (deleted ? "9" : "NULL") + ")";
}

class RecoveryTest : public store_test::StoreTest {
 protected:
  // The temporary store is destroyed at the end of its statement, before the raw connection opens.
  // The update has no WHERE, so each stored setting becomes false, the session marker included;
  // the next bootstrap then sees a clean exit unless a test writes true.
  void SetUp() override {
    auto first = bootstrap(*new_store());
    paths = paths_of(first.current_profile.id);
    RawDb(catalog_file()).exec("UPDATE app_settings SET value_json = 'false'");
  }

  // A failed ASSERT returns from this helper only: the calling test is marked as failed but runs
  // on.
  void add_book(const std::string &id, int n, bool deleted = false) {
    RawDb db(paths.library);
    ASSERT_EQ(db.exec(kBookColumns + book_row(id, n, deleted)), SQLITE_OK) << db.last_message();
  }

  // The 5 in next_attempt_at and the 1 in updated_at are sentinels: the reset test recognises
  // untouched rows by them, so change both places together.
  void add_transfer(const std::string &book_id, const std::string &direction, const std::string &status) {
    RawDb db(paths.library);
    ASSERT_EQ(db.exec("INSERT INTO file_transfers (local_book_id,direction,status,bind_idempotency_key,next_attempt_at,"
                      "created_at,updated_at) VALUES ('" +
                      book_id + "','" + direction + "','" + status + "','k',5,1,1)"),
              SQLITE_OK)
        << db.last_message();
  }

  storage::ProfilePaths paths;
};

TEST_F(RecoveryTest, TmpKeepsOnlyResumableDownloadsAndCountsInterruptedImports) {
  const std::string id = support::new_uuid_text();
  const std::string braced = "{" + support::new_uuid_text() + "}";
  // These four suffixes on a UUID name, plus the braced name below, make up the five interrupted
  // imports expected at the end.
  for (const char *suffix : {".part", ".cover.part", ".converted.part", ".converted.epub.part"})
    store_test::write_file(paths.tmp / (id + suffix), "x");
  store_test::write_file(paths.tmp / (braced + ".part"), "x");  // every UUID form counts
  // None of these has a UUID before a known suffix, so they are removed without being counted.
  for (const char *name : {"notes.part", "x.converted.part", "leftover.bin"})
    store_test::write_file(paths.tmp / name, "x");
  // A nested, non-empty directory shows that the cleanup removes whole trees.
  fs::create_directories(paths.tmp / "unpacked" / "deep");
  store_test::write_file(paths.tmp / "unpacked" / "deep" / "f", "x");

  // Downloads: resumable only with an unfinished download transfer of that book.
  struct Download {
    std::string direction, status;
    bool kept;
  };
  // Each kept row has a near twin that differs in one respect: a finished status, or the upload
  // direction. The empty last row stands for a book without any transfer.
  const std::vector<Download> downloads{{"download", "paused", true},
                                        {"download", "pending", true},
                                        {"download", "complete", false},
                                        {"upload", "paused", false},
                                        {"", "", false}};
  std::set<std::string> kept;
  int n = 0;
  for (const auto &d : downloads) {
    const std::string book = support::new_uuid_text();
    add_book(book, ++n);
    if (!d.direction.empty()) add_transfer(book, d.direction, d.status);
    store_test::write_file(paths.tmp / (book + ".download.part"), "x");
    if (d.kept) kept.insert(book + ".download.part");
  }

  auto state = bootstrap(*new_store());
  // 4 suffixes + 1 braced name = 5. The three discarded download files are removed but do not add
  // to this count.
  EXPECT_EQ(state.recovery.interrupted_imports, 5u);
  EXPECT_EQ(names_in(paths.tmp), kept);
}

TEST_F(RecoveryTest, InterruptedTransfersAreResetAndUnfinishedOnesCounted) {
  // The clock must be held before the bootstrap, since its value is what a reset row receives as
  // updated_at.
  set_clock_ms(77'000);
  // Pairs of status before and expected status after. The two that change must stay first, because
  // the check below picks them by index.
  const std::vector<std::pair<std::string, std::string>> transfers{
      {"transferring", "pending"}, {"binding", "pending"}, {"paused", "paused"},
      {"failed", "failed"},        {"pending", "pending"}, {"complete", "complete"}};
  std::vector<std::string> ids;
  int n = 0;
  for (const auto &[before, after] : transfers) {
    ids.push_back(support::new_uuid_text());
    add_book(ids.back(), ++n);
    add_transfer(ids.back(), "upload", before);
  }
  auto state = bootstrap(*new_store());
  // Six transfers minus the complete one; the failed one still counts as resumable.
  EXPECT_EQ(state.recovery.resumable_transfers, 5u);
  RawDb db(paths.library);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    // ifnull turns a cleared time into text, so all three columns compare as strings.
    auto row = db.rows(
        "SELECT status, ifnull(next_attempt_at, 'NULL'), updated_at FROM file_transfers WHERE local_book_id = '" +
        ids[i] + "'");
    const bool reset = i < 2;
    EXPECT_EQ(row[0], (std::vector<std::string>{transfers[i].second, reset ? "NULL" : "5", reset ? "77000" : "1"}))
        << transfers[i].first;
  }
}

TEST_F(RecoveryTest, OrphanBookDirectoriesMoveToTrash) {
  const std::string live = support::new_uuid_text();
  const std::string soft_deleted = support::new_uuid_text();
  add_book(live, 1);
  add_book(soft_deleted, 2, true);
  // Three directories, one survivor: a soft-deleted book does not protect its directory, and
  // "stray" has no row at all.
  for (const auto &name : {live, soft_deleted, std::string("stray")}) fs::create_directories(paths.books / name);
  store_test::write_file(paths.books / soft_deleted / "book.epub", "content");
  store_test::write_file(paths.books / "loose-file", "x");

  bootstrap(*new_store());
  EXPECT_EQ(names_in(paths.books), (std::set<std::string>{live, "loose-file"}));
  auto trash = names_in(paths.trash);
  ASSERT_EQ(trash.size(), 2u);
  bool found_content = false;
  for (const auto &name : trash) {
    // The prefix is 7 characters long and the rest must be a UUID. That holds for "stray" as well,
    // so the suffix cannot simply be the old directory name.
    ASSERT_EQ(name.rfind("orphan-", 0), 0u) << name;
    EXPECT_TRUE(support::is_uuid(name.substr(7))) << name;
    // The new names do not tell which directory was which, so each is searched; finding the file
    // once proves that the move kept the contents.
    found_content |= fs::exists(paths.trash / name / "book.epub");
  }
  EXPECT_TRUE(found_content);
}

// Links inside the profile are handled as links: what they point to outside survives.
TEST_F(RecoveryTest, RecoveryNeverFollowsALinkOutOfTheProfile) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "dir");
  store_test::write_file(outside / "precious.part", "keep");
  store_test::write_file(outside / "dir" / "inner", "keep");
  const std::string id = support::new_uuid_text();
  // Named like an interrupted import, this link gives the single count below; "linked-dir" is
  // removed without counting.
  fs::create_symlink(outside / "precious.part", paths.tmp / (id + ".part"));
  fs::create_symlink(outside / "dir", paths.tmp / "linked-dir");
  fs::create_directory_symlink(outside / "dir", paths.books / support::new_uuid_text());

  auto state = bootstrap(*new_store());
  EXPECT_EQ(state.recovery.interrupted_imports, 1u);
  EXPECT_TRUE(names_in(paths.tmp).empty());     // the links themselves are gone
  EXPECT_EQ(names_in(paths.books).size(), 1u);  // a link is not a book directory
  EXPECT_TRUE(names_in(paths.trash).empty());
  EXPECT_EQ(store_test::read_file(outside / "precious.part"), "keep");
  EXPECT_EQ(store_test::read_file(outside / "dir" / "inner"), "keep");

  // tmp and trash that are themselves links are not entered.
  fs::remove_all(paths.tmp);
  fs::create_directory_symlink(outside, paths.tmp);
  // Without a book row this directory would normally go to trash. It has to stay here, because
  // trash is now a link leading outside.
  fs::create_directories(paths.books / "stray");
  fs::remove_all(paths.trash);
  fs::create_directory_symlink(outside / "dir", paths.trash);
  bootstrap(*new_store());
  EXPECT_EQ(names_in(outside), (std::set<std::string>{"dir", "precious.part"}));
  EXPECT_EQ(names_in(outside / "dir"), (std::set<std::string>{"inner"}));
  EXPECT_TRUE(fs::is_directory(paths.books / "stray"));

  // Nor is a profile directory that is a link.
  fs::remove(paths.tmp);
  fs::remove(paths.trash);
  fs::rename(paths.root, dir.path() / "moved");
  fs::create_directory_symlink(dir.path() / "moved", paths.root);
  fs::create_directories(dir.path() / "moved" / "tmp");
  store_test::write_file(dir.path() / "moved" / "tmp" / (support::new_uuid_text() + ".part"), "keep");
  // The planted file would count as 1 in a real profile directory, so 0 shows that recovery did
  // not enter.
  EXPECT_EQ(bootstrap(*new_store()).recovery.interrupted_imports, 0u);
  EXPECT_EQ(names_in(dir.path() / "moved" / "tmp").size(), 1u);
  EXPECT_TRUE(fs::is_directory(dir.path() / "moved" / "books" / "stray"));

  // Nor a "profiles" directory that is a link.
  fs::remove(paths.root);
  // The real profile directory returns to its place, so now only its parent is a link. The .part
  // file and "stray" from the previous stage serve as bait again.
  fs::rename(dir.path() / "moved", paths.root);
  const fs::path profiles = paths.root.parent_path();
  fs::rename(profiles, dir.path() / "profiles-elsewhere");
  fs::create_directory_symlink(dir.path() / "profiles-elsewhere", profiles);
  EXPECT_EQ(bootstrap(*new_store()).recovery.interrupted_imports, 0u);
  EXPECT_EQ(names_in(paths.tmp).size(), 1u);
  EXPECT_TRUE(fs::is_directory(paths.books / "stray"));
}

// Temporary files that a killed process left beside the window size, in an update channel's
// directory and in the credential vault's are removed at the start, when they carry the
// program's own naming and are older than a minute; anything else stays.
TEST_F(RecoveryTest, StaleTemporaryFilesOfOurOwnNamingAreRemoved) {
  using namespace std::chrono_literals;
  struct Case {
    std::string where;  // directory below the data directory ("" for itself)
    std::string name;
    std::chrono::seconds age;  // negative: in the future
    bool removed;
  };
  const std::string uuid = support::new_uuid_text();
  // The removable short names are ".tmp" plus exactly six letters or digits: the near misses have
  // five, seven, or a hyphen among them. An age of -3600s puts the write time an hour ahead, and
  // such a file is removed too.
  const std::vector<Case> cases{
      {"", ".tmpAb12Cd", 3600s, true},  // beside window-size.json
      {"", ".tmpZZ9zz9", -3600s, true},
      {"", ".window-size.json." + uuid + ".tmp", 3600s, true},
      {"", ".tmpAb12Cx", 10s, false},  // a write in progress
      {"", ".tmpAb12C", 3600s, false},
      {"", ".tmpAb12Cde", 3600s, false},
      {"", ".tmp-b12Cd", 3600s, false},
      {"", "notes.tmp", 3600s, false},
      {"", ".window-size.json.not-a-uuid.tmp", 3600s, false},
      {"", "window-size.json", 3600s, false},
      {"updates/stable", ".tmpQw3rTy", 3600s, true},
      {"updates/stable", "mandatory.json", 3600s, false},
      {"updates/beta", ".tmp000000", 3600s, true},
      {"credentials", ".tmpSe4led", 3600s, true},
      {"credentials", "0b1c2d3e-0000-4000-8000-000000000001.json", 3600s, false},
  };
  const auto now = fs::file_time_type::clock::now();
  for (const auto &c : cases) {
    const fs::path directory = c.where.empty() ? data_dir() : data_dir() / c.where;
    fs::create_directories(directory);
    store_test::write_file(directory / c.name, "x");
    // Set after the write, which would otherwise renew the time.
    fs::last_write_time(directory / c.name, now - c.age);
  }
  // Not files: left alone whatever their names.
  fs::create_directories(data_dir() / ".tmpDirect");
  // Old enough and correctly named, so only being a directory can spare it.
  fs::last_write_time(data_dir() / ".tmpDirect", now - 3600s);
  fs::create_symlink(data_dir() / "window-size.json", data_dir() / ".tmpLinked");

  bootstrap(*new_store());
  for (const auto &c : cases) {
    const fs::path directory = c.where.empty() ? data_dir() : data_dir() / c.where;
    // symlink_status looks at the entry itself without following a link.
    EXPECT_EQ(fs::exists(fs::symlink_status(directory / c.name)), !c.removed) << c.where << "/" << c.name;
  }
  EXPECT_TRUE(fs::is_directory(data_dir() / ".tmpDirect"));
  EXPECT_TRUE(fs::is_symlink(data_dir() / ".tmpLinked"));
}

TEST_F(RecoveryTest, UncleanEndChecksTheLibraryAndStillRecovers) {
  // Reverses the false written by SetUp, so this start sees a session that never ended.
  RawDb(catalog_file()).exec("UPDATE app_settings SET value_json = 'true'");
  store_test::write_file(paths.tmp / (support::new_uuid_text() + ".part"), "x");
  auto state = bootstrap(*new_store());
  EXPECT_EQ(state.storage_mode, models::StorageMode::ReadWrite);
  EXPECT_TRUE(state.recovery.previous_exit_unclean);
  EXPECT_EQ(state.recovery.interrupted_imports, 1u);
  EXPECT_EQ(state.recovery.warning_code, std::nullopt);
}

}  // namespace
