/*
 * Runs the repository calls that change a book (rename, mark opened, delete, remove the local
 * copy) against a real store in a temporary directory, and checks both the database row and the
 * files on disk. Tests set the clock first where its value matters, because it ends up in the row
 * and in the names of trash directories. A FailingSteps object passed as the last argument can
 * break one step, so a test can check that the steps before it were undone.
 */
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "repository/library_fixture.h"
#include "repository/repository.h"

namespace fs = std::filesystem;
using library_test::Book;
using library_test::book_id;

namespace {

// Fails the chosen step; every other step runs for real.
class FailingSteps final : public repository::ChangeSteps {
 public:
  // Empty by default, and rename tests for that before calling it. A case can choose the move to
  // fail by its paths or by renames, which is raised before this is asked: on the third move it
  // already reads 3.
  std::function<bool(const fs::path &from, const fs::path &to)> fail_rename;
  bool fail_database_write = false;
  int renames = 0;

  VoidResult rename(const fs::path &from, const fs::path &to) override {
    ++renames;
    if (fail_rename && fail_rename(from, to))
      return std::unexpected(NativeError::from_io_text("injected rename failure"));
    return ChangeSteps::rename(from, to);
  }
  VoidResult database_write(const std::function<VoidResult()> &write) override {
    // The callback is not run, so the row keeps its old values. The repository reports this error
    // with the code STORAGE_INIT_FAILED.
    if (fail_database_write) return std::unexpected(NativeError::from_database("injected write failure"));
    return write();
  }
};

// Every file under a directory, relative to it.
std::set<std::string> tree(const fs::path &directory) {
  // A sorted set, so comparisons do not depend on the order in which the file system lists
  // entries. Directories count as entries: a file book/book.epub gives both "book" and
  // "book/book.epub".
  std::set<std::string> names;
  for (const auto &entry : fs::recursive_directory_iterator(directory))
    names.insert(fs::relative(entry.path(), directory).string());
  return names;
}

class BookChangesTest : public library_test::LibraryTest {
 protected:
  // A book with a directory, two covers of its own and covers that only look alike.
  void add_book_with_files(const std::string &id) {
    add_book({.id = id, .remote_id = "remote-" + id, .cover = "covers/" + id + ".jpg"});
    write_file(paths_.books / id / "book.epub");
    write_file(paths_.covers / (id + ".jpg"));
    write_file(paths_.covers / id);
    // The stem here is the id plus ".thumb", not the id itself, so a delete must leave this file
    // alone.
    write_file(paths_.covers / (id + ".thumb.jpg"));
    write_file(paths_.covers / (book_id(999) + ".jpg"));
  }
  // Returns std::string so that EXPECT_EQ compares text and not pointers. A call that should have
  // failed shows up as a mismatch with "<ok>".
  std::string code_of(const auto &result) { return result ? "<ok>" : result.error().code; }
};

TEST_F(BookChangesTest, RenameStoresTheTrimmedTitleAndCountsCharacters) {
  add_book({.id = book_id(1), .title = "Old"});
  set_clock_ms(5000);
  auto renamed = repository::rename_book(*store_, book_id(1), "  '); DELETE FROM books; -- \n");
  ASSERT_TRUE(renamed) << renamed.error().debug();
  EXPECT_EQ(renamed->title, "'); DELETE FROM books; --");
  EXPECT_EQ(renamed->modified_at, 5000);

  std::string longest;
  for (int i = 0; i < 512; ++i) longest += "\xc3\xa9";  // 512 characters, 1024 bytes
  // The three leading bytes are U+3000, an ideographic space. It is trimmed like the ASCII space
  // at the end, which leaves exactly 512 characters, the longest title accepted.
  EXPECT_TRUE(repository::rename_book(*store_, book_id(1), "\xe3\x80\x80" + longest + " "));
  EXPECT_EQ(column(book_id(1), "title"), longest);
  // 513 characters is one too many. The last value ends in U+00A0, a no-break space, and trims to
  // nothing.
  for (const std::string &bad : {longest + "e", std::string(), std::string(" \t\xc2\xa0")}) {
    auto result = repository::rename_book(*store_, book_id(1), bad);
    ASSERT_FALSE(result);
    EXPECT_STREQ(result.error().code, "BOOK_TITLE_INVALID");
    EXPECT_EQ(result.error().message, "The book title is invalid.");
  }
  EXPECT_EQ(code_of(repository::rename_book(*store_, book_id(2), "x")), "BOOK_NOT_FOUND");
}

TEST_F(BookChangesTest, MarkOpenedKeepsTheChangeTime) {
  add_book({.id = book_id(1), .modified_at = 70});
  set_clock_ms(9000);
  auto opened = repository::mark_book_opened(*store_, book_id(1));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->last_opened_at, 9000);
  // The library list is ordered by modified_at, so opening a book must not change it, or the book
  // would move up the list.
  EXPECT_EQ(opened->modified_at, 70);
  EXPECT_EQ(code_of(repository::mark_book_opened(*store_, book_id(2))), "BOOK_NOT_FOUND");
}

TEST_F(BookChangesTest, DeleteMovesTheBookAndItsCoversToTheTrash) {
  add_book_with_files(book_id(1));
  set_clock_ms(4242);
  ASSERT_TRUE(repository::delete_book(*store_, book_id(1)));
  const fs::path deletion = paths_.trash / ("deleted-" + book_id(1) + "-4242");
  EXPECT_EQ(tree(deletion), (std::set<std::string>{"book", "book/book.epub", book_id(1) + ".jpg", book_id(1)}));
  EXPECT_EQ(tree(paths_.covers), (std::set<std::string>{book_id(1) + ".thumb.jpg", book_id(999) + ".jpg"}));
  EXPECT_FALSE(fs::exists(paths_.books / book_id(1)));
  // The row stays and is marked as deleted: column reads it directly, while get_book and
  // list_books no longer find it.
  EXPECT_EQ(column(book_id(1), "deleted_at"), "4242");
  EXPECT_EQ(column(book_id(1), "modified_at"), "4242");
  EXPECT_EQ(code_of(repository::get_book(*store_, book_id(1))), "BOOK_NOT_FOUND");
  EXPECT_EQ(repository::list_books(*store_, std::nullopt, false, 0, 10)->total, 0u);

  // A second delete finds no live book and moves nothing.
  set_clock_ms(5000);
  EXPECT_EQ(code_of(repository::delete_book(*store_, book_id(1))), "BOOK_NOT_FOUND");
  // The deletion directory holds 4 entries and counts as 1 itself, which makes 5. A second
  // deletion directory would raise the number.
  EXPECT_EQ(tree(paths_.trash).size(), tree(deletion).size() + 1);

  // Without directory or covers the deletion directory is made, empty.
  add_book({.id = book_id(2)});
  ASSERT_TRUE(repository::delete_book(*store_, book_id(2)));
  EXPECT_TRUE(fs::is_empty(paths_.trash / ("deleted-" + book_id(2) + "-5000")));
}

TEST_F(BookChangesTest, AFailedDeleteLeavesTheRowAndPutsTheFilesBack) {
  add_book_with_files(book_id(1));
  const auto books_before = tree(paths_.books);
  const auto covers_before = tree(paths_.covers);
  struct Case {
    const char *name;
    std::function<void(FailingSteps &)> arrange;
  };
  // The first case picks the move by its target name, the second by count: move 1 is the book
  // directory, 2 and 3 are its covers. Testing for exactly 3 lets later moves through, such as
  // those that put files back.
  const Case cases[] = {
      {"book directory cannot move",
       [](FailingSteps &s) { s.fail_rename = [](auto &, auto &to) { return to.filename() == "book"; }; }},
      {"second cover cannot move",
       [](FailingSteps &s) { s.fail_rename = [&s](auto &, auto &) { return s.renames == 3; }; }},
      {"commit fails", [](FailingSteps &s) { s.fail_database_write = true; }},
  };
  std::int64_t clock = 100;
  for (const auto &c : cases) {
    FailingSteps steps;
    c.arrange(steps);
    // A new time per case (101, 102, 103) gives each its own deletion directory, so the emptiness
    // check below cannot look at one left by an earlier case.
    set_clock_ms(++clock);
    auto deleted = repository::delete_book(*store_, book_id(1), steps);
    ASSERT_FALSE(deleted) << c.name;
    EXPECT_EQ(column(book_id(1), "deleted_at"), "NULL") << c.name;
    EXPECT_EQ(column(book_id(1), "modified_at"), "1000") << c.name;
    EXPECT_EQ(tree(paths_.books), books_before) << c.name;
    EXPECT_EQ(tree(paths_.covers), covers_before) << c.name;
    // The deletion directory stays behind, empty. is_empty throws if the path does not exist, so
    // this also checks that the directory was made.
    EXPECT_TRUE(fs::is_empty(paths_.trash / ("deleted-" + book_id(1) + "-" + std::to_string(clock)))) << c.name;
  }
  EXPECT_TRUE(repository::get_book(*store_, book_id(1)));
}

TEST_F(BookChangesTest, AFailedRenameCommitChangesNothing) {
  add_book({.id = book_id(1), .title = "Kept"});
  FailingSteps steps;
  steps.fail_database_write = true;
  EXPECT_EQ(code_of(repository::rename_book(*store_, book_id(1), "Lost", steps)), "STORAGE_INIT_FAILED");
  EXPECT_EQ(column(book_id(1), "title"), "Kept");
  EXPECT_EQ(column(book_id(1), "modified_at"), "1000");
}

TEST_F(BookChangesTest, DeleteLocalCopyKeepsASyncedBookInTheCloud) {
  add_book_with_files(book_id(1));
  add_book({.id = book_id(2)});  // local only: no remote copy
  write_file(paths_.books / book_id(2) / "book.epub");
  // Book 2 has a row but no remote id; book 3 has no row at all. Both get the same code, whereas
  // rename_book and delete_book report BOOK_NOT_FOUND for a missing row.
  for (const auto &id : {book_id(2), book_id(3)}) {
    auto result = repository::delete_local_copy(*store_, id);
    ASSERT_FALSE(result);
    EXPECT_STREQ(result.error().code, "BOOK_NOT_SYNCED");
    EXPECT_EQ(result.error().message, "This book has no remote copy and cannot be removed locally only.");
  }
  EXPECT_TRUE(fs::exists(paths_.books / book_id(2) / "book.epub"));

  // A failed update puts the directory back.
  FailingSteps failing;
  failing.fail_database_write = true;
  set_clock_ms(600);
  EXPECT_EQ(code_of(repository::delete_local_copy(*store_, book_id(1), failing)), "STORAGE_INIT_FAILED");
  EXPECT_TRUE(fs::exists(paths_.books / book_id(1) / "book.epub"));
  EXPECT_EQ(column(book_id(1), "download_status"), "local");

  set_clock_ms(700);
  // add_book leaves file_relative_path unset, so it gets a value here; otherwise the NULL check
  // further down would prove nothing.
  library_test::Db(paths_.library)
      .run("UPDATE books SET file_relative_path = 'books/x' WHERE local_book_id = ?1", {book_id(1)});
  auto kept = repository::delete_local_copy(*store_, book_id(1));
  ASSERT_TRUE(kept) << kept.error().debug();
  EXPECT_EQ(kept->download_status, "remote");
  EXPECT_EQ(kept->sync_status, "cloudOnly");
  EXPECT_EQ(kept->modified_at, 700);
  EXPECT_TRUE(kept->has_cover);
  EXPECT_EQ(column(book_id(1), "file_relative_path"), "NULL");
  EXPECT_FALSE(fs::exists(paths_.books / book_id(1)));
  // The file lies directly in the local-copy directory, whereas delete_book puts it one level
  // down, under book.
  EXPECT_TRUE(fs::exists(paths_.trash / ("local-copy-" + book_id(1) + "-700") / "book.epub"));
  EXPECT_TRUE(fs::exists(paths_.covers / (book_id(1) + ".jpg")));
}

// Each call has its own connection; SQLite's busy timeout orders the writers, so none fails.
TEST_F(BookChangesTest, ConcurrentChangesFromEightThreadsAllSucceed) {
  for (int n = 1; n <= 8; ++n) add_book({.id = book_id(n)});
  std::vector<std::thread> threads;
  // The threads just count failures and the main thread checks the sum after joining them. The
  // counter is atomic because several threads may add to it at once.
  std::atomic<int> failures = 0;
  for (int n = 1; n <= 8; ++n) {
    // n is captured by value, because the loop changes it while earlier threads still run.
    threads.emplace_back([&, n] {
      for (int round = 0; round < 5; ++round) {
        if (!repository::rename_book(*store_, book_id(n), "title " + std::to_string(round))) ++failures;
        if (!repository::mark_book_opened(*store_, book_id(n))) ++failures;
        if (!repository::list_books(*store_, std::nullopt, true, 0, 10)) ++failures;
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // Each thread renames one book of its own in rounds 0 to 4, so the last title is certain however
  // the threads interleave.
  for (int n = 1; n <= 8; ++n) EXPECT_EQ(column(book_id(n), "title"), "title 4");
}

// A directory of the profile that is a symbolic link is not moved through: the book's files
// would leave the data directory (or files from elsewhere would enter it). As with links on
// single files, what lies behind the link stays as it was, and the book stays live.
TEST_F(BookChangesTest, ChangesDoNotMoveFilesThroughADirectoryLink) {
  struct Case {
    const char *name;
    fs::path directory;       // replaced by a link to the same directory moved outside
    bool local_copy_refused;  // delete_local_copy moves only the book directory to the trash
  };
  const Case cases[] = {
      {"trash", paths_.trash, true},
      {"books", paths_.books, true},
      {"covers", paths_.covers, false},
      {"the profile's directory", paths_.root, true},
      {"profiles", paths_.root.parent_path(), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    add_book_with_files(book_id(1));
    const fs::path outside = root_ / "outside";
    // outside lies beside the data directory, which is root_ / "data". The old path still works
    // after this, but leads out of the data directory through the link.
    fs::rename(c.directory, outside);
    fs::create_directory_symlink(outside, c.directory);
    const auto before = tree(outside);

    // The full delete goes first because it must leave the book in place in all five cases. The
    // local removal succeeds in the covers case and takes the book directory away.
    EXPECT_EQ(code_of(repository::delete_book(*store_, book_id(1))), "INVALID_PATH");
    EXPECT_EQ(tree(outside), before);
    EXPECT_EQ(column(book_id(1), "deleted_at"), "NULL");
    EXPECT_EQ(code_of(repository::delete_local_copy(*store_, book_id(1))),
              c.local_copy_refused ? "INVALID_PATH" : "<ok>");
    if (c.local_copy_refused) {
      EXPECT_EQ(tree(outside), before);
    }

    // The directory goes back in place of the link, and the book goes, for the next case.
    fs::remove(c.directory);
    // fs::remove took away the link itself and not its target. A directory cannot be renamed over
    // a link that is still there.
    fs::rename(outside, c.directory);
    library_test::Db(paths_.library).run("DELETE FROM books");
    for (const auto &directory : {paths_.books, paths_.covers, paths_.trash}) fs::remove_all(directory);
    // add_book_with_files would make the books and covers directories again, but not the trash.
    ASSERT_TRUE(paths_.create_all());
  }
}

TEST_F(BookChangesTest, ChangesAreRefusedDuringLogoutAndInSafeMode) {
  add_book_with_files(book_id(1));
  auto changes = [&](storage::StorageManager &store) {
    return std::vector<std::string>{code_of(repository::rename_book(store, book_id(1), "x")),
                                    code_of(repository::mark_book_opened(store, book_id(1))),
                                    code_of(repository::delete_book(store, book_id(1))),
                                    code_of(repository::delete_local_copy(store, book_id(1)))};
  };
  // While this setting holds a logout, reads are refused as well as changes. Storing null lifts
  // the block, and safe mode below refuses changes but still allows reads.
  ASSERT_TRUE(store_->save_app_setting("auth.pendingLogout", {{"profileId", "p"}, {"nativeCleared", false}}));
  EXPECT_EQ(changes(*store_), std::vector<std::string>(4, "AUTH_CLEANUP_REQUIRED"));
  EXPECT_EQ(code_of(repository::list_books(*store_, std::nullopt, false, 0, 1)), "AUTH_CLEANUP_REQUIRED");
  EXPECT_EQ(code_of(repository::cover_resource(*store_, book_id(1))), "AUTH_CLEANUP_REQUIRED");
  ASSERT_TRUE(store_->save_app_setting("auth.pendingLogout", nullptr));

  // A library from a newer program: the next start is in read-only safe mode.
  library_test::Db(paths_.library).run("PRAGMA user_version = 7");
  storage::StorageManager safe(root_ / "data");
  ASSERT_EQ(safe.initialize()->storage_mode, models::StorageMode::ReadOnly);
  EXPECT_EQ(changes(safe), std::vector<std::string>(4, "READ_ONLY_SAFE_MODE"));
  auto page = repository::list_books(safe, std::nullopt, false, 0, 10);
  ASSERT_TRUE(page) << page.error().debug();
  EXPECT_EQ(page->total, 1u);
  EXPECT_TRUE(repository::get_book(safe, book_id(1)));
  EXPECT_TRUE(repository::cover_resource(safe, book_id(1)));
  EXPECT_EQ(column(book_id(1), "title"), "A Book");
}

}  // namespace
