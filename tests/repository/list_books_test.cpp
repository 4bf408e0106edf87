/*
 * Checks how list_books selects, orders and pages books, and how a summary is derived from the
 * tables around the book. Rows are written directly through the fixture and read back by two
 * routes: titles for a page, and only for a single book. The derived values are the sync status,
 * the transfer and reading percentages and the latest sync error. Many expected values sit in
 * tables of cases, chosen so that neighbouring rules or limits would give a different answer.
 */
#include "repository/library_fixture.h"
#include "repository/repository.h"

using library_test::Book;
using library_test::book_id;

namespace {

class ListBooksTest : public library_test::LibraryTest {
 protected:
  // The default limit of 200 is the largest page accepted. A failed call is recorded and gives an
  // empty list, so the test goes on to its own comparison.
  std::vector<std::string> titles(std::optional<std::string_view> search, bool recent = false, std::uint32_t offset = 0,
                                  std::uint32_t limit = 200) {
    auto page = repository::list_books(*store_, search, recent, offset, limit);
    EXPECT_TRUE(page) << page.error().debug();
    std::vector<std::string> result;
    if (page) {
      for (const auto &book : page->items) result.push_back(book.title);
    }
    return result;
  }
  models::BookSummary only(const std::string &id) {
    auto book = repository::get_book(*store_, id);
    EXPECT_TRUE(book) << book.error().debug();
    // A failed look-up yields a default summary, so reading its members stays valid after the
    // recorded failure.
    return book.value_or(models::BookSummary{});
  }
};

TEST_F(ListBooksTest, PageBoundsAreCheckedBeforeTheStore) {
  // A store whose data directory is a file fails on any touch; the bounds fail first.
  write_file(root_ / "not-a-directory");
  // This store is not initialised and its path is a plain file, so a bounds check made after
  // opening it would give a different error.
  storage::StorageManager broken(root_ / "not-a-directory");
  for (auto [offset, limit] : {std::pair<std::uint32_t, std::uint32_t>{0, 0}, {0, 201}, {1'000'001, 1}}) {
    auto page = repository::list_books(broken, std::nullopt, false, offset, limit);
    ASSERT_FALSE(page);
    EXPECT_STREQ(page.error().code, "LIBRARY_PAGE_INVALID");
    EXPECT_EQ(page.error().message, "The requested library page is outside the supported range.");
  }
  add_book({.id = book_id(1)});
  // Offset and limit are both at their largest accepted value. An offset past the end is no error:
  // the page is empty and total still counts the book.
  auto last = repository::list_books(*store_, std::nullopt, false, 1'000'000, 200);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->items.empty());
  EXPECT_EQ(last->total, 1u);
}

TEST_F(ListBooksTest, LibraryAndRecentOrderWithPaging) {
  add_book({.id = book_id(1), .title = "old", .created_at = 10, .modified_at = 100, .last_opened_at = 500});
  add_book({.id = book_id(2), .title = "new", .created_at = 20, .modified_at = 300});
  add_book({.id = book_id(3), .title = "tie-later", .created_at = 30, .modified_at = 200, .last_opened_at = 900});
  add_book({.id = book_id(4), .title = "tie-earlier", .created_at = 5, .modified_at = 200});
  // With 999 in both times, this book would come first in either list if deleted books were not
  // left out.
  add_book({.id = book_id(5), .title = "gone", .modified_at = 999, .last_opened_at = 999, .deleted_at = 1});

  // Newest modified_at first: 300, 200, 200, 100. The tie at 200 goes to the later created_at, 30
  // before 5.
  EXPECT_EQ(titles(std::nullopt), (std::vector<std::string>{"new", "tie-later", "tie-earlier", "old"}));
  // The recent list goes by last_opened_at, 900 before 500, and leaves out books that were not
  // opened.
  EXPECT_EQ(titles(std::nullopt, true), (std::vector<std::string>{"tie-later", "old"}));
  EXPECT_EQ(titles(std::nullopt, false, 1, 2), (std::vector<std::string>{"tie-later", "tie-earlier"}));
  auto page = repository::list_books(*store_, std::nullopt, false, 3, 5);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->total, 4u);
  // total counts the matches, 2 here, and not the single item on the page.
  EXPECT_EQ(repository::list_books(*store_, std::nullopt, true, 0, 1)->total, 2u);
}

TEST_F(ListBooksTest, SearchMatchesTitleOrAuthorLiterally) {
  // If % or _ acted as a LIKE wildcard, "%" would find all seven books and "e_c" would find
  // snakeXcase as well.
  const std::vector<Book> books = {
      {.id = book_id(1), .title = "100% Cotton"},
      {.id = book_id(2), .title = "snake_case", .author = "Guido"},
      {.id = book_id(3), .title = "snakeXcase"},
      {.id = book_id(4), .title = R"(C:\path)"},
      {.id = book_id(5), .title = "Plain", .author = "J. R. R. Tolkien"},
      {.id = book_id(6), .title = "'; DROP TABLE books; --"},
      {.id = book_id(7), .title = "1000 Cotton", .last_opened_at = 5},
  };
  for (const auto &book : books) add_book(book);
  struct Case {
    std::optional<std::string_view> search;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"%", {"100% Cotton"}},
      {"_", {"snake_case"}},
      {"e_c", {"snake_case"}},
      {R"(\)", {R"(C:\path)"}},
      {"cotton", {"100% Cotton", "1000 Cotton"}},
      {"  tolkien\t", {"Plain"}},
      {"guido", {"snake_case"}},
      {"' OR 1=1 --", {}},
      {"'; DROP TABLE books; --", {"'; DROP TABLE books; --"}},
      {"nothing like it", {}},
  };
  for (const auto &[search, expected] : cases) {
    auto found = titles(search);
    // The order is not part of this check, so both sides are sorted before they are compared.
    std::sort(found.begin(), found.end());
    auto sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(found, sorted) << *search;
  }
  // Blank searches list like no search; a search combines with recent.
  EXPECT_EQ(titles("   ").size(), books.size());
  EXPECT_EQ(titles(std::nullopt).size(), books.size());
  EXPECT_EQ(titles("cotton", true), (std::vector<std::string>{"1000 Cotton"}));
  EXPECT_EQ(repository::list_books(*store_, "cotton", false, 0, 1)->total, 2u);
  EXPECT_EQ(column(book_id(6), "title"), "'; DROP TABLE books; --");
}

TEST_F(ListBooksTest, SyncStatusFollowsTheFirstRuleThatApplies) {
  struct Case {
    const char *name;
    Book book;
    std::optional<std::string> transfer;
    // Entity is an outbox row for the book itself. Dependency is a row for something else that
    // names the book as its dependency.
    enum { None, Entity, EntityBlocked, Dependency, DependencyBlocked } outbox = None;
    const char *status;
  };
  const std::string remote = "remote-id";
  int n = 0;
  // Gives the book the next id and, unless it has one, a remote id. Without a remote id it would
  // count as not uploaded and read pending.
  auto synced = [&](Book book) {
    book.id = book_id(++n);
    if (!book.remote_id) book.remote_id = remote + std::to_string(n);
    return book;
  };
  // Several cases satisfy more than one rule and so fix the order: local_only wins over a failed
  // transfer, a blocked outbox row over a running transfer, a running transfer over a waiting
  // outbox row, and a pending transfer over cloudOnly.
  const std::vector<Case> cases = {
      {"local only beats everything", synced({.file_sync_policy = "local_only"}), "failed", Case::EntityBlocked,
       "localOnly"},
      {"failed transfer", synced(Book{}), "failed", Case::None, "failed"},
      {"blocked outbox entity", synced(Book{}), "transferring", Case::EntityBlocked, "failed"},
      {"blocked dependency", synced(Book{}), std::nullopt, Case::DependencyBlocked, "failed"},
      {"transferring", synced(Book{}), "transferring", Case::Entity, "syncing"},
      {"binding", synced(Book{}), "binding", Case::None, "syncing"},
      {"outbox entity", synced(Book{}), std::nullopt, Case::Entity, "pending"},
      {"outbox dependency", synced(Book{}), "complete", Case::Dependency, "pending"},
      {"paused transfer", synced(Book{}), "paused", Case::None, "pending"},
      {"pending transfer", synced({.download_status = "remote"}), "pending", Case::None, "pending"},
      {"never uploaded", {.id = book_id(++n)}, std::nullopt, Case::None, "pending"},
      {"cloud only", synced({.download_status = "remote"}), "complete", Case::None, "cloudOnly"},
      {"synced", synced(Book{}), "complete", Case::None, "synced"},
  };
  for (const auto &c : cases) {
    add_book(c.book);
    if (c.transfer) add_transfer(c.book.id, *c.transfer, 0, 0);
    // Other books' outbox rows must not count: each case also gets a neighbour's row.
    if (c.outbox == Case::Entity || c.outbox == Case::EntityBlocked)
      add_outbox(c.book.id, std::nullopt, c.outbox == Case::EntityBlocked);
    // n has reached 13 by now, so the entity id comes from 700013, which is no book in this test.
    if (c.outbox == Case::Dependency || c.outbox == Case::DependencyBlocked)
      add_outbox(book_id(700000 + n), c.book.id, c.outbox == Case::DependencyBlocked, "progress");
  }
  // A second loop, so that the rows of later cases are already present when the first book is
  // read.
  for (const auto &c : cases) EXPECT_EQ(only(c.book.id).sync_status, c.status) << c.name;

  // The page computes the same statuses as the single look-up.
  auto page = repository::list_books(*store_, std::nullopt, false, 0, 200);
  ASSERT_TRUE(page);
  for (const auto &book : page->items) EXPECT_EQ(book.sync_status, only(book.local_book_id).sync_status);
}

TEST_F(ListBooksTest, PercentagesStayWithinZeroAndHundred) {
  struct Case {
    std::int64_t completed, total;
    std::optional<std::uint8_t> percent;
  };
  // A total of zero or less gives no percentage. Other results are cut to whole numbers, 1 of 3
  // giving 33, and held between 0 and 100. The INT64 extremes would overflow if the count were
  // simply multiplied by 100 in 64 bits.
  const Case cases[] = {
      {0, 0, std::nullopt}, {5, -10, std::nullopt}, {150, 100, 100},   {1, 3, 33}, {100, 100, 100}, {-50, 100, 0},
      {-1, 3, 0},           {INT64_MAX, 1, 100},    {INT64_MIN, 1, 0},
  };
  int n = 0;
  for (const auto &c : cases) {
    add_book({.id = book_id(++n)});
    add_transfer(book_id(n), "transferring", c.completed, c.total);
    auto book = only(book_id(n));
    EXPECT_EQ(book.transfer_progress, c.percent) << c.completed << "/" << c.total;
    EXPECT_EQ(book.transfer_status, "transferring");
  }

  // Reading progress is stored as a fraction and is cut, not rounded: 0.999 reads 99 and not yet
  // 100.
  const std::pair<double, std::optional<std::uint8_t>> readings[] = {{0.0, 0}, {0.999, 99}, {0.5, 50}, {1.0, 100}};
  for (const auto &[percentage, expected] : readings) {
    add_book({.id = book_id(++n)});
    add_progress(book_id(n), percentage);
    EXPECT_EQ(only(book_id(n)).reading_progress, expected) << percentage;
  }
  add_book({.id = book_id(++n)});
  // The last argument sets deleted_at on the progress row, which must then no longer be reported.
  add_progress(book_id(n), 0.5, 77);
  EXPECT_EQ(only(book_id(n)).reading_progress, std::nullopt);
}

TEST_F(ListBooksTest, SummaryCarriesEveryMemberAndTheLatestError) {
  set_clock_ms(1);
  add_book({.id = book_id(1),
            .title = "Dune",
            .author = "Frank Herbert",
            .remote_id = "r-1",
            .created_at = 11,
            .modified_at = 22,
            .last_opened_at = 33,
            .download_status = "local"});
  add_transfer(book_id(1), "failed", 1, 4);
  add_progress(book_id(1), 0.25);
  add_error(book_id(1), "EARLY", 100);
  add_error(book_id(1), "TIE_FIRST", 200);
  add_error(book_id(1), "TIE_SECOND", 200);  // greater id, same time: this one
  // The latest error of all, but it belongs to another book and must not be picked.
  add_error(book_id(2), "OTHER_BOOK", 900);
  auto book = only(book_id(1));
  ASSERT_TRUE(book.sync_error);
  // Compared as text, so the order of the JSON members is fixed here too. Both percentages come
  // out as 25, one from 1 of 4 bytes and one from 0.25. Error id 3 is the third row added.
  const std::string expected =
      R"({"localBookId":"00000000-0000-4000-8000-000000000001","remoteBookId":"r-1","title":"Dune",)"
      R"("author":"Frank Herbert","format":"epub","originalExtension":"epub","byteLength":4096,"hasCover":false,)"
      R"("downloadStatus":"local","syncStatus":"failed","transferProgress":25,"transferStatus":"failed",)"
      R"("syncError":{"id":3,"localBookId":"00000000-0000-4000-8000-000000000001","code":"TIE_SECOND",)"
      R"("message":"message of TIE_SECOND","requestId":"req-TIE_SECOND","retryable":true,"occurredAt":200},)"
      R"("createdAt":11,"modifiedAt":22,"lastOpenedAt":33,"readingProgress":25})";
  EXPECT_EQ(models::to_json_text(book), expected);

  add_book({.id = book_id(3)});
  auto bare = only(book_id(3));
  EXPECT_FALSE(bare.sync_error);
  EXPECT_FALSE(bare.transfer_progress);
  EXPECT_FALSE(bare.transfer_status);
  EXPECT_FALSE(bare.last_opened_at);
  EXPECT_FALSE(bare.reading_progress);
}

TEST_F(ListBooksTest, AnUnreadableColumnFailsAsADatabaseError) {
  add_book({.id = book_id(1)});
  // INTEGER affinity keeps a non-numeric text as text.
  library_test::Db(paths_.library).run("UPDATE books SET created_at = 'soon' WHERE local_book_id = ?1", {book_id(1)});
  // One bad value fails the whole page; the row is neither skipped nor read as zero.
  auto page = repository::list_books(*store_, std::nullopt, false, 0, 10);
  ASSERT_FALSE(page);
  EXPECT_STREQ(page.error().code, "STORAGE_INIT_FAILED");
}

}  // namespace
