// The book summary statements. SQL text reaches SQLite only as compile-time constants, so the
// four page statements are joined from their parts at compile time.
#include <algorithm>
#include <array>
#include <cstddef>

#include "repository/internal.h"

namespace repository::detail {
namespace {

template <std::size_t... N>
consteval auto join(const char (&...parts)[N]) {
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  std::size_t at = 0;
  ((std::copy_n(parts, N - 1, out.begin() + at), at += N - 1), ...);
  out[at] = '\0';
  return out;
}

// The statements first choose their books (the page, or the one book) into `page`, and only
// then compute the costly columns, for those rows alone; a skipped row of an offset costs one
// index step.
//
// Outbox rows count for a book through `entity_id` or `dependency_local_book_id`, gathered for
// the chosen books into `outbox` in one pass. `entity_type` is NOT NULL and limited to four
// values, so naming all four lets the look-up by `entity_id` use `sync_outbox_entity_idx`;
// `dependency_local_book_id` has no index, so that half reads the outbox once per statement.
//
// Columns: 0 local id, 1 remote id, 2 title, 3 author, 4 format, 5 original extension,
// 6 byte length, 7 cover path, 8 download status, 9 sync status, 10 transfer per cent,
// 11 transfer status, 12-17 latest sync error, 18 created, 19 modified, 20 last opened,
// 21 reading per cent. Both per cents are kept within 0..100, also for negative byte counts.
constexpr char kSummary[] =
    ", outbox(book_id, blocked) AS MATERIALIZED (SELECT book_id, MAX(blocked) FROM ("
    "SELECT o.entity_id AS book_id, o.blocked AS blocked FROM sync_outbox o "
    "WHERE o.entity_type IN ('book', 'progress', 'annotation', 'bookmark') "
    "AND o.entity_id IN (SELECT book_id FROM page) "
    "UNION ALL SELECT o.dependency_local_book_id, o.blocked FROM sync_outbox o "
    "WHERE o.dependency_local_book_id IN (SELECT book_id FROM page)"
    ") GROUP BY book_id) "
    "SELECT b.local_book_id, b.remote_book_id, b.title, b.author, b.format, b.original_extension, b.byte_length, "
    "b.cover_relative_path, b.download_status, "
    "CASE "
    "WHEN b.file_sync_policy = 'local_only' THEN 'localOnly' "
    "WHEN f.status = 'failed' OR o.blocked = 1 THEN 'failed' "
    "WHEN f.status IN ('transferring', 'binding') THEN 'syncing' "
    "WHEN o.book_id IS NOT NULL OR f.status IN ('pending', 'paused') OR b.remote_book_id IS NULL THEN 'pending' "
    "WHEN b.download_status = 'remote' THEN 'cloudOnly' "
    "ELSE 'synced' END, "
    "CASE WHEN f.total_bytes > 0 "
    "THEN CAST(MAX(0, MIN(100, f.completed_bytes * 100 / f.total_bytes)) AS INTEGER) ELSE NULL END, "
    "f.status, e.id, e.code, e.message, e.request_id, e.retryable, e.occurred_at, "
    "b.created_at, b.modified_at, b.last_opened_at, "
    "CASE WHEN p.reading_percentage IS NULL THEN NULL "
    "ELSE MAX(0, MIN(100, CAST(p.reading_percentage * 100 AS INTEGER))) END "
    "FROM page JOIN books b ON b.rowid = page.book_row "
    "LEFT JOIN book_progress p ON p.local_book_id = b.local_book_id AND p.deleted_at IS NULL "
    "LEFT JOIN file_transfers f ON f.local_book_id = b.local_book_id "
    "LEFT JOIN sync_errors e ON e.id = (SELECT s.id FROM sync_errors s WHERE s.local_book_id = b.local_book_id "
    "ORDER BY s.occurred_at DESC, s.id DESC LIMIT 1) "
    "LEFT JOIN outbox o ON o.book_id = b.local_book_id";
// `chosen` walks only the order's index (the row id is in every index entry); the ids follow
// for the chosen rows alone.
constexpr char kPageStart[] = "WITH chosen(book_row) AS MATERIALIZED (SELECT b.rowid FROM books b ";
constexpr char kPageChosen[] =
    "), page(book_row, book_id) AS MATERIALIZED (SELECT b.rowid, b.local_book_id FROM chosen "
    "JOIN books b ON b.rowid = chosen.book_row)";
constexpr char kBookStart[] =
    "WITH page(book_row, book_id) AS MATERIALIZED (SELECT b.rowid, b.local_book_id FROM books b "
    "WHERE b.local_book_id = ?1 AND b.deleted_at IS NULL)";

constexpr char kFilterLibrary[] = "WHERE b.deleted_at IS NULL";
constexpr char kFilterRecent[] = "WHERE b.deleted_at IS NULL AND b.last_opened_at IS NOT NULL";
constexpr char kFilterLibrarySearch[] =
    "WHERE b.deleted_at IS NULL AND (b.title LIKE ?1 ESCAPE '\\' OR COALESCE(b.author, '') LIKE ?1 ESCAPE '\\')";
constexpr char kFilterRecentSearch[] =
    "WHERE b.deleted_at IS NULL AND b.last_opened_at IS NOT NULL "
    "AND (b.title LIKE ?1 ESCAPE '\\' OR COALESCE(b.author, '') LIKE ?1 ESCAPE '\\')";
constexpr char kOrderLibrary[] = "ORDER BY b.modified_at DESC, b.created_at DESC";
constexpr char kOrderRecent[] = "ORDER BY b.last_opened_at DESC, b.modified_at DESC";
constexpr char kPaging[] = " LIMIT ?2 OFFSET ?3";
constexpr char kCount[] = "SELECT count(*) FROM books b ";

// The page's order is applied twice: to choose the rows and to return them.
constexpr auto kPageLibrary =
    join(kPageStart, kFilterLibrary, " ", kOrderLibrary, kPaging, kPageChosen, kSummary, " ", kOrderLibrary);
constexpr auto kPageRecent =
    join(kPageStart, kFilterRecent, " ", kOrderRecent, kPaging, kPageChosen, kSummary, " ", kOrderRecent);
constexpr auto kPageLibrarySearch =
    join(kPageStart, kFilterLibrarySearch, " ", kOrderLibrary, kPaging, kPageChosen, kSummary, " ", kOrderLibrary);
constexpr auto kPageRecentSearch =
    join(kPageStart, kFilterRecentSearch, " ", kOrderRecent, kPaging, kPageChosen, kSummary, " ", kOrderRecent);
constexpr auto kCountLibrary = join(kCount, kFilterLibrary);
constexpr auto kCountRecent = join(kCount, kFilterRecent);
constexpr auto kCountLibrarySearch = join(kCount, kFilterLibrarySearch);
constexpr auto kCountRecentSearch = join(kCount, kFilterRecentSearch);
constexpr auto kBook = join(kBookStart, kSummary);

}  // namespace

// Each return converts one constant: the choice cannot sit inside the conversion.
support::sqlite::Sql count_statement(bool recent, bool searching) {
  if (recent && searching) return kCountRecentSearch.data();
  if (recent) return kCountRecent.data();
  if (searching) return kCountLibrarySearch.data();
  return kCountLibrary.data();
}

support::sqlite::Sql page_statement(bool recent, bool searching) {
  if (recent && searching) return kPageRecentSearch.data();
  if (recent) return kPageRecent.data();
  if (searching) return kPageLibrarySearch.data();
  return kPageLibrary.data();
}

support::sqlite::Sql book_statement() { return kBook.data(); }

}  // namespace repository::detail
