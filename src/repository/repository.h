// The books of the current profile: the library list, one book's summary, the changes the
// shell offers (rename, mark opened, delete, remove the local copy) and the cover lookup.
//
// Every operation is a plain function of the store: it opens its own library connection for
// the call and closes it before returning; none keeps a lock of its own, so any thread may call
// them (concurrent writers are ordered by SQLite's busy timeout). The book is never inserted
// and the synchronisation tables are only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/native_error.h"
#include "models/records.h"
#include "repository/change_steps.h"
#include "storage/storage_manager.h"

namespace repository {

namespace error_codes {
inline constexpr const char *kLibraryPageInvalid = "LIBRARY_PAGE_INVALID";
inline constexpr const char *kRepositoryInvalid = "REPOSITORY_INVALID";
inline constexpr const char *kBookTitleInvalid = "BOOK_TITLE_INVALID";
inline constexpr const char *kBookNotFound = "BOOK_NOT_FOUND";
inline constexpr const char *kBookNotSynced = "BOOK_NOT_SYNCED";
inline constexpr const char *kCoverNotFound = "COVER_NOT_FOUND";
inline constexpr const char *kCoverInvalid = "COVER_INVALID";
inline constexpr const char *kInvalidPath = "INVALID_PATH";
}  // namespace error_codes

inline constexpr std::uint32_t kMaxPageLimit = 200;
inline constexpr std::uint32_t kMaxPageOffset = 1'000'000;
inline constexpr std::size_t kMaxTitleLength = 512;  // Unicode scalar values

// One page of the live books, newest change first, or (recent) the opened books, last opened
// first. `search` (trimmed; blank means none) matches title or author literally, ASCII letters
// in either case. Limit 1..200 and offset up to 1,000,000, else LIBRARY_PAGE_INVALID before the
// store is touched. Works in read-only safe mode.
Result<models::BookPage> list_books(storage::StorageManager &store, std::optional<std::string_view> search, bool recent,
                                    std::uint32_t offset, std::uint32_t limit);

// A live book's summary. REPOSITORY_INVALID (id not a UUID), BOOK_NOT_FOUND.
Result<models::BookSummary> get_book(storage::StorageManager &store, std::string_view local_book_id);

// The four changes refuse during a pending logout and in read-only safe mode. After a failure
// the database is unchanged and files moved by the call are moved back (as far as possible).
// `steps` is where tests make a step fail; callers leave it out.

// Sets the title (trimmed, 1..512 characters, else BOOK_TITLE_INVALID) and the change time.
Result<models::BookSummary> rename_book(storage::StorageManager &store, std::string_view local_book_id,
                                        std::string_view title, ChangeSteps &steps = real_change_steps());
// Sets the last-opened time; the change time stays.
Result<models::BookSummary> mark_book_opened(storage::StorageManager &store, std::string_view local_book_id);
// Marks the book deleted and moves its directory and covers to "trash/deleted-<id>-<ms>".
VoidResult delete_book(storage::StorageManager &store, std::string_view local_book_id,
                       ChangeSteps &steps = real_change_steps());
// Keeps a synced book as cloud-only: its directory moves to "trash/local-copy-<id>-<ms>".
// BOOK_NOT_SYNCED when the book does not exist or has no remote copy.
Result<models::BookSummary> delete_local_copy(storage::StorageManager &store, std::string_view local_book_id,
                                              ChangeSteps &steps = real_change_steps());

struct CoverResource {
  std::filesystem::path path;  // absolute; a regular file inside the profile's covers directory
  std::string content_type;    // "image/jpeg", "image/png", "image/gif" or "image/webp"
};
// COVER_NOT_FOUND (no cover, or not a regular file inside covers/), INVALID_PATH, COVER_INVALID.
// Reading the bytes is the caller's business.
Result<CoverResource> cover_resource(storage::StorageManager &store, std::string_view local_book_id);

// `relative` joined to the profile root; INVALID_PATH when it is absolute or has a component
// other than a plain name ("", ".", ".." or a root). An empty path gives the root.
Result<std::filesystem::path> safe_profile_file(const storage::ProfilePaths &paths, std::string_view relative);

}  // namespace repository
