// Helpers shared by the repository's operations; not for other modules.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/native_error.h"
#include "models/records.h"
#include "repository/change_steps.h"
#include "storage/storage_manager.h"
#include "support/sqlite.h"

namespace repository::detail {

// The library statements. The page statements exist for each (recent, searching) pair; ?1 is
// the search pattern (null when not searching), ?2 the limit and ?3 the offset.
support::sqlite::Sql count_statement(bool recent, bool searching);
support::sqlite::Sql page_statement(bool recent, bool searching);
support::sqlite::Sql book_statement();  // ?1 the local book id

// One row of the summary statements to a BookSummary. A column that cannot be read as its
// member's type fails as a database error; the cover and the sync error are read leniently.
Result<models::BookSummary> book_from_row(const support::sqlite::Statement &row, const storage::ProfilePaths &paths);

// True when `file` lies inside `directory`, compared component by component.
bool lies_inside(const std::filesystem::path &file, const std::filesystem::path &directory);
// `relative` resolved by safe_profile_file, inside the covers directory once every symbolic
// link is followed, and a regular file. Any failure gives nullopt.
std::optional<std::filesystem::path> existing_cover(const storage::ProfilePaths &paths, std::string_view relative);

// Moves `from` to `to` when `from` exists (its metadata can be read), making `to`'s parents
// first; true when it moved something. FILE_OPERATION_FAILED.
Result<bool> move_if_exists(ChangeSteps &steps, const std::filesystem::path &from, const std::filesystem::path &to);
// Moves every entry of `covers` whose name without its last extension is `local_book_id` into
// `target`; on a failure the ones already moved go back, last first. Returns (old, new) pairs.
Result<std::vector<std::pair<std::filesystem::path, std::filesystem::path>>> move_matching_covers(
    ChangeSteps &steps, const std::filesystem::path &covers, const std::filesystem::path &target,
    std::string_view local_book_id);

// BOOK_NOT_FOUND unless exactly one row changed.
VoidResult ensure_one_book(std::int64_t changed_rows);

// Unicode white space trimmed from both ends of `text`.
std::string_view trim_unicode(std::string_view text);
// The search pattern: backslash, percent and underscore escaped by a backslash, then "%…%".
std::string like_pattern(std::string_view search);

}  // namespace repository::detail
