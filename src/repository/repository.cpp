/*
 * Reads and changes the books of the current profile, keeping the library's rows and the files on
 * disk in step. Each operation checks its arguments, opens its own connection and works on rows
 * whose `deleted_at` is null. Reads open through `open_for_reading`; changes pass `check_change`
 * and then `open_change`, so a store that refuses writes is turned away before the library is
 * opened. Where files move, they do so before the final write to the library, and a failure of
 * that write renames them back. Changes that return a book read it again through `read_book`, so
 * the caller sees what was stored.
 */
#include "repository/repository.h"

#include <algorithm>
#include <initializer_list>

#include "migrations/migrations.h"
#include "repository/internal.h"
#include "support/sqlite.h"
#include "support/utf8.h"
#include "support/uuid.h"

namespace fs = std::filesystem;
using support::sqlite::Connection;
using support::sqlite::Transaction;

namespace repository {
namespace {

std::unexpected<NativeError> invalid_id() {
  return fail(error_codes::kRepositoryInvalid, "The local book ID is invalid.");
}
// Also the answer for a book already marked deleted, because the statements skip such rows.
std::unexpected<NativeError> book_not_found() { return fail(error_codes::kBookNotFound, "The book does not exist."); }
std::unexpected<NativeError> cover_not_found() {
  return fail(error_codes::kCoverNotFound, "The book cover does not exist.");
}

// The id is checked as a UUID before it reaches a query or a path; it is then used exactly as
// given, so only the stored text itself finds the book.
bool valid_id(std::string_view local_book_id) { return support::is_uuid(local_book_id); }

// Reads use a read-only connection in read-only safe mode and a configured one otherwise.
Result<Connection> open_for_reading(storage::StorageManager &store, const storage::ProfilePaths &paths) {
  // The mode is asked for at each opening and not remembered here, so a read follows what the
  // store reports at that moment.
  auto state = store.initialize();
  if (!state) return std::unexpected(state.error());
  if (state->storage_mode == models::StorageMode::ReadOnly) return migrations::open_read_only(paths.library);
  return migrations::open_configured(paths.library);
}

// Takes a connection that is already open, so a change can return its result without opening a
// second one.
Result<models::BookSummary> read_book(Connection &library, const storage::ProfilePaths &paths,
                                      std::string_view local_book_id) {
  auto statement = library.prepare(detail::book_statement());
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, local_book_id); !bound) return std::unexpected(bound.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return book_not_found();
  return detail::book_from_row(*statement, paths);
}

// The time keeps successive removals of one book apart in the trash: prefix "deleted-", id X and
// time 5000 give "deleted-X-5000".
std::string trash_name(std::string_view prefix, std::string_view local_book_id, std::int64_t time) {
  return std::string(prefix) + std::string(local_book_id) + "-" + std::to_string(time);
}

// What the changing operations share after their checks: the paths and a library connection
// opened for writing.
struct Change {
  storage::ProfilePaths paths;
  Connection library;
};

// Writability comes first, so a store that refuses writes answers with its own error even when the
// id is malformed.
VoidResult check_change(storage::StorageManager &store, std::string_view local_book_id) {
  if (auto writable = store.require_writable(); !writable) return std::unexpected(writable.error());
  if (!valid_id(local_book_id)) return invalid_id();
  return {};
}

// The directories a change moves files between must be reached without a symbolic link: a
// linked trash, books or covers directory (or profile directory, or "profiles") would carry the
// book's files out of the data directory, or bring files from elsewhere in.
VoidResult check_no_directory_links(const storage::ProfilePaths &paths,
                                    std::initializer_list<const fs::path *> directories) {
  // The list holds pointers because an initializer list cannot hold references and would copy each
  // path.
  for (const fs::path *directory : directories) {
    if (!paths.reached_without_links(*directory))
      return fail(error_codes::kInvalidPath, "The managed book path is invalid.");
  }
  return {};
}

// Begins no transaction; an operation that needs several steps to succeed together begins its own
// on the returned connection.
Result<Change> open_change(storage::StorageManager &store) {
  auto paths = store.current_paths();
  if (!paths) return std::unexpected(paths.error());
  auto library = migrations::open_configured(paths->library);
  if (!library) return std::unexpected(library.error());
  return Change{std::move(*paths), std::move(*library)};
}

}  // namespace

namespace detail {

// To SQLite an UPDATE that matches no row is a success, so the count is what reveals a missing
// book. It has to be taken right after that UPDATE, before another statement changes it.
VoidResult ensure_one_book(std::int64_t changed_rows) {
  if (changed_rows != 1) return book_not_found();
  return {};
}

}  // namespace detail

Result<models::BookPage> list_books(storage::StorageManager &store, std::optional<std::string_view> search, bool recent,
                                    std::uint32_t offset, std::uint32_t limit) {
  // Both upper bounds are inclusive. A limit of 0 is refused, an offset of 0 is the first page.
  if (limit < 1 || limit > kMaxPageLimit || offset > kMaxPageOffset)
    return fail(error_codes::kLibraryPageInvalid, "The requested library page is outside the supported range.");
  auto paths = store.current_paths();
  if (!paths) return std::unexpected(paths.error());
  auto library = open_for_reading(store, *paths);
  if (!library) return std::unexpected(library.error());

  // No search, an empty one and one of white space alone all list the whole library. " ab " is
  // trimmed to "ab" and becomes the pattern "%ab%".
  std::string_view trimmed = search ? detail::trim_unicode(*search) : std::string_view();
  const bool searching = !trimmed.empty();
  std::optional<std::string> pattern;
  if (searching) pattern = detail::like_pattern(trimmed);

  models::BookPage page;
  // The total covers all matches, not just this page: with 45 matching books, limit 20 and offset
  // 40, `total` is 45 and `items` holds 5.
  auto count = library->prepare(detail::count_statement(recent, searching));
  if (!count) return std::unexpected(count.error());
  // Without a search the count statement has no parameter, so binding one would fail.
  if (searching) {
    if (auto bound = count->bind(1, *pattern); !bound) return std::unexpected(bound.error());
  }
  auto counted = count->step();
  if (!counted) return std::unexpected(counted.error());
  // Clamped before the cast, since a negative number would wrap round to a huge unsigned one.
  if (*counted) page.total = static_cast<std::uint64_t>(std::max<std::int64_t>(0, count->column_int64(0)));

  auto rows = library->prepare(detail::page_statement(recent, searching));
  if (!rows) return std::unexpected(rows.error());
  // An empty `pattern` binds null to ?1. The slot exists even in the statements that never mention
  // it, because SQLite numbers parameters up to the highest one used, ?3.
  if (auto bound = rows->bind_all(pattern, static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset)); !bound)
    return std::unexpected(bound.error());
  for (;;) {
    auto row = rows->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto book = detail::book_from_row(*rows, *paths);
    // One unreadable row fails the whole page; the books gathered so far are not returned.
    if (!book) return std::unexpected(book.error());
    page.items.push_back(std::move(*book));
  }
  return page;
}

Result<models::BookSummary> get_book(storage::StorageManager &store, std::string_view local_book_id) {
  if (!valid_id(local_book_id)) return invalid_id();
  auto paths = store.current_paths();
  if (!paths) return std::unexpected(paths.error());
  auto library = open_for_reading(store, *paths);
  if (!library) return std::unexpected(library.error());
  return read_book(*library, *paths, local_book_id);
}

Result<models::BookSummary> rename_book(storage::StorageManager &store, std::string_view local_book_id,
                                        std::string_view title, ChangeSteps &steps) {
  if (auto checked = check_change(store, local_book_id); !checked) return std::unexpected(checked.error());
  std::string_view trimmed = detail::trim_unicode(title);
  // UTF-8 is verified before code points are counted, as the count means nothing for malformed
  // bytes. The limit is in code points, so "é" counts as one although it takes two bytes.
  if (trimmed.empty() || !support::is_valid_utf8(trimmed) || support::code_point_count(trimmed) > kMaxTitleLength)
    return fail(error_codes::kBookTitleInvalid, "The book title is invalid.");
  auto change = open_change(store);
  if (!change) return std::unexpected(change.error());
  auto now = storage::now_ms();
  if (!now) return std::unexpected(now.error());
  {
    // The inner block ends the transaction object before the book is read back. A return before
    // the commit leaves the old title in place.
    auto transaction = Transaction::begin(change->library);
    if (!transaction) return std::unexpected(transaction.error());
    // Values are bound by number, not by place in the text: ?1 id, ?2 title, ?3 time. The new
    // `modified_at` also moves the book to the front of the library order.
    auto update = change->library.prepare(
        "UPDATE books SET title = ?2, modified_at = ?3 WHERE local_book_id = ?1 AND deleted_at IS NULL");
    if (!update) return std::unexpected(update.error());
    if (auto bound = update->bind_all(local_book_id, trimmed, *now); !bound) return std::unexpected(bound.error());
    if (auto ran = update->run(); !ran) return std::unexpected(ran.error());
    if (auto one = detail::ensure_one_book(change->library.changes()); !one) return std::unexpected(one.error());
    if (auto committed = steps.database_write([&] { return transaction->commit(); }); !committed)
      return std::unexpected(committed.error());
  }
  // The title is already committed here, so an error from this read does not undo it.
  return read_book(change->library, change->paths, local_book_id);
}

Result<models::BookSummary> mark_book_opened(storage::StorageManager &store, std::string_view local_book_id) {
  if (auto checked = check_change(store, local_book_id); !checked) return std::unexpected(checked.error());
  auto change = open_change(store);
  if (!change) return std::unexpected(change.error());
  auto now = storage::now_ms();
  if (!now) return std::unexpected(now.error());
  // A single UPDATE outside a transaction is committed by SQLite itself. `modified_at` is left
  // alone, so opening a book moves it in the recent list but not in the library order.
  auto update =
      change->library.prepare("UPDATE books SET last_opened_at = ?2 WHERE local_book_id = ?1 AND deleted_at IS NULL");
  if (!update) return std::unexpected(update.error());
  if (auto bound = update->bind_all(local_book_id, *now); !bound) return std::unexpected(bound.error());
  if (auto ran = update->run(); !ran) return std::unexpected(ran.error());
  if (auto one = detail::ensure_one_book(change->library.changes()); !one) return std::unexpected(one.error());
  return read_book(change->library, change->paths, local_book_id);
}

// Nothing is erased: the row is marked and the files go to one new trash directory. For id X at
// time T, books/X becomes deleted-X-T/book and the cover X.jpg becomes deleted-X-T/X.jpg. The
// order matters: mark the row, move the files, commit.
VoidResult delete_book(storage::StorageManager &store, std::string_view local_book_id, ChangeSteps &steps) {
  if (auto checked = check_change(store, local_book_id); !checked) return std::unexpected(checked.error());
  auto change = open_change(store);
  if (!change) return std::unexpected(change.error());
  auto now = storage::now_ms();
  if (!now) return std::unexpected(now.error());
  // Any return before the commit rolls the transaction back, so the row stays live.
  auto transaction = Transaction::begin(change->library);
  if (!transaction) return std::unexpected(transaction.error());
  // ?2 fills both columns, so deletion and modification carry the same moment. A second delete
  // matches no row and cannot overwrite the first time.
  auto update = change->library.prepare(
      "UPDATE books SET deleted_at = ?2, modified_at = ?2 WHERE local_book_id = ?1 AND deleted_at IS NULL");
  if (!update) return std::unexpected(update.error());
  if (auto bound = update->bind_all(local_book_id, *now); !bound) return std::unexpected(bound.error());
  if (auto ran = update->run(); !ran) return std::unexpected(ran.error());
  // Checked before any file is touched, so an unknown id leaves the disk as it was.
  if (auto one = detail::ensure_one_book(change->library.changes()); !one) return one;
  if (auto plain =
          check_no_directory_links(change->paths, {&change->paths.books, &change->paths.covers, &change->paths.trash});
      !plain)
    return plain;

  const fs::path deletion = change->paths.trash / trash_name("deleted-", local_book_id, *now);
  const fs::path book_directory = change->paths.books / local_book_id;
  // The book gets its own subdirectory beside the covers. Their names without extension equal the
  // UUID, so none can clash with "book".
  const fs::path moved_book = deletion / "book";
  // Made explicitly because `move_matching_covers` only renames, and `move_if_exists` makes
  // parents only when there is a book directory to move.
  if (auto made = steps.create_directories(deletion); !made) return made;
  // The files move while the transaction is open, so a failed commit can move them back.
  auto book_moved = detail::move_if_exists(steps, book_directory, moved_book);
  if (!book_moved) return std::unexpected(book_moved.error());
  // Does nothing when there was no book directory. The result of the rename is dropped so that the
  // original error is the one reported.
  auto move_book_back = [&] {
    if (*book_moved) (void)steps.rename(moved_book, book_directory);
  };
  auto covers = detail::move_matching_covers(steps, change->paths.covers, deletion, local_book_id);
  // The covers already moved have been put back by `move_matching_covers` itself, which leaves
  // only the book directory to restore.
  if (!covers) {
    move_book_back();
    return std::unexpected(covers.error());
  }
  // The commit comes last: once it succeeds no later step can fail, so the undo never has to
  // reverse a committed row.
  if (auto committed = steps.database_write([&] { return transaction->commit(); }); !committed) {
    move_book_back();
    for (const auto &[old_path, new_path] : *covers) (void)steps.rename(new_path, old_path);
    return committed;
  }
  return {};
}

// Moves only the book directory to the trash; the row stays live and the cover stays in place, so
// the book remains listed.
Result<models::BookSummary> delete_local_copy(storage::StorageManager &store, std::string_view local_book_id,
                                              ChangeSteps &steps) {
  if (auto checked = check_change(store, local_book_id); !checked) return std::unexpected(checked.error());
  auto change = open_change(store);
  if (!change) return std::unexpected(change.error());
  {
    // The block finishes the SELECT before the files move and the UPDATE runs, as a statement left
    // in mid-step would hold its read transaction open.
    auto select =
        change->library.prepare("SELECT remote_book_id FROM books WHERE local_book_id = ?1 AND deleted_at IS NULL");
    if (!select) return std::unexpected(select.error());
    if (auto bound = select->bind(1, local_book_id); !bound) return std::unexpected(bound.error());
    auto row = select->step();
    if (!row) return std::unexpected(row.error());
    // An unknown or deleted book gets the same answer as one without a remote id, so callers see
    // BOOK_NOT_SYNCED here and not BOOK_NOT_FOUND.
    if (!*row || select->is_null(0))
      return fail(error_codes::kBookNotSynced, "This book has no remote copy and cannot be removed locally only.");
  }
  if (auto plain = check_no_directory_links(change->paths, {&change->paths.books, &change->paths.trash}); !plain)
    return std::unexpected(plain.error());
  auto moved_at = storage::now_ms();
  if (!moved_at) return std::unexpected(moved_at.error());
  const fs::path book_directory = change->paths.books / local_book_id;
  const fs::path local_copy = change->paths.trash / trash_name("local-copy-", local_book_id, *moved_at);
  // False when the directory is absent; the row is still switched to remote below.
  auto moved = detail::move_if_exists(steps, book_directory, local_copy);
  if (!moved) return std::unexpected(moved.error());

  auto now = storage::now_ms();
  if (!now) return std::unexpected(now.error());
  // Preparing, binding and running all sit inside the step, so a failure of any of them reaches
  // the same undo. Without a transaction the UPDATE takes effect as soon as it has run.
  auto updated = steps.database_write([&]() -> VoidResult {
    auto update = change->library.prepare(
        "UPDATE books SET file_relative_path = NULL, download_status = 'remote', modified_at = ?2\n"
        "WHERE local_book_id = ?1 AND deleted_at IS NULL");
    if (!update) return std::unexpected(update.error());
    if (auto bound = update->bind_all(local_book_id, *now); !bound) return bound;
    return update->run();
  });
  if (!updated) {
    // Only a directory that was really moved is renamed back.
    if (*moved) (void)steps.rename(local_copy, book_directory);
    return std::unexpected(updated.error());
  }
  return read_book(change->library, change->paths, local_book_id);
}

Result<CoverResource> cover_resource(storage::StorageManager &store, std::string_view local_book_id) {
  if (!valid_id(local_book_id)) return invalid_id();
  auto paths = store.current_paths();
  if (!paths) return std::unexpected(paths.error());
  auto library = open_for_reading(store, *paths);
  if (!library) return std::unexpected(library.error());
  auto select =
      library->prepare("SELECT cover_relative_path FROM books\nWHERE local_book_id = ?1 AND deleted_at IS NULL");
  if (!select) return std::unexpected(select.error());
  if (auto bound = select->bind(1, local_book_id); !bound) return std::unexpected(bound.error());
  auto row = select->step();
  if (!row) return std::unexpected(row.error());
  // A missing book and a book without a cover are not told apart.
  if (!*row || select->is_null(0)) return cover_not_found();
  // SQLite may store another type than the column declares, so the type is checked before the
  // value is used as a path.
  if (select->column_type(0) != support::sqlite::ColumnType::Text)
    return std::unexpected(NativeError::from_database("Invalid column type at index: 0"));
  const std::string relative = select->column_text(0);

  // `existing_cover` makes the same check but turns a bad name into nullopt. The separate call
  // lets an invalid path be reported as such and not as a missing cover.
  auto file = safe_profile_file(*paths, relative);
  if (!file) return std::unexpected(file.error());
  auto resolved = detail::existing_cover(*paths, relative);
  if (!resolved) return cover_not_found();

  static constexpr std::pair<std::string_view, std::string_view> kContentTypes[] = {{"jpg", "image/jpeg"},
                                                                                    {"jpeg", "image/jpeg"},
                                                                                    {"png", "image/png"},
                                                                                    {"gif", "image/gif"},
                                                                                    {"webp", "image/webp"}};
  // Taken from the stored name, not from a link's target: a cover "a.png" that links to "b.dat" is
  // served as image/png. The content is not examined.
  std::string extension = file->extension().string();
  // ".JPG" becomes "jpg". The guard is needed because `substr(1)` throws on an empty view; a name
  // without extension then matches no entry and ends as kCoverInvalid.
  if (!extension.empty()) extension = support::ascii_lower(std::string_view(extension).substr(1));
  for (const auto &[name, type] : kContentTypes) {
    // The path handed out is the resolved one, with the links already followed.
    if (extension == name) return CoverResource{*resolved, std::string(type)};
  }
  return fail(error_codes::kCoverInvalid, "The cover format is unsupported.");
}

}  // namespace repository
