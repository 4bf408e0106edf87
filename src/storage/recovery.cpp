// Start-up recovery of interrupted work. Nothing here follows a symbolic link: a tmp, books or
// trash entry that is a link is treated as what it is (a link), never as the directory it names,
// so recovery cannot reach outside the profile's directories.
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <limits>
#include <system_error>

#include "migrations/migrations.h"
#include "storage/internal.h"
#include "support/utf8.h"
#include "support/uuid.h"

namespace storage {
namespace {

namespace fs = std::filesystem;
using support::sqlite::Connection;

constexpr std::string_view kDownloadSuffix = ".download.part";
// The order matters: interrupted_import stops at the first suffix that matches, and the other
// three also end in ".part". With ".part" first, "<uuid>.cover.part" would leave "<uuid>.cover",
// which is not a UUID, and would not be counted.
constexpr std::array<std::string_view, 4> kImportSuffixes{".converted.epub.part", ".converted.part", ".cover.part",
                                                          ".part"};

// A real directory, not a link to one.
bool is_plain_directory(const fs::path &path) {
  std::error_code error;
  auto status = fs::symlink_status(path, error);
  return !error && fs::is_directory(status);
}

// A directory of the profile (tmp, books, trash) that is real, inside a profile directory and a
// "profiles" directory that are real: none of the three is a link.
bool is_profile_directory(const fs::path &path) {
  return is_plain_directory(path) && is_plain_directory(path.parent_path()) &&
         is_plain_directory(path.parent_path().parent_path());
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// True only for "<uuid>.download.part" whose book still has an unfinished download row. A failed
// query answers false, just as a missing row does, and the caller then removes the entry.
bool resumable_download(Connection &library, std::string_view name) {
  if (!ends_with(name, kDownloadSuffix)) return false;
  const std::string_view book_id = name.substr(0, name.size() - kDownloadSuffix.size());
  if (!support::is_uuid(book_id)) return false;
  auto statement = library.prepare(
      "SELECT 1 FROM file_transfers WHERE local_book_id = ?1 AND direction = 'download' AND status <> 'complete'");
  if (!statement) return false;
  if (!statement->bind(1, book_id)) return false;
  auto row = statement->step();
  return row && *row;
}

bool interrupted_import(std::string_view name) {
  for (auto suffix : kImportSuffixes) {
    if (ends_with(name, suffix)) return support::is_uuid(name.substr(0, name.size() - suffix.size()));
  }
  return false;
}

// Removes a tmp entry without following it when it is a link.
VoidResult remove_entry(const fs::path &path) {
  std::error_code error;
  // The link-aware test decides: a real directory goes with its contents, while a link or file is
  // removed by itself. An entry that is already gone is no error.
  if (is_plain_directory(path)) {
    fs::remove_all(path, error);
  } else {
    fs::remove(path, error);
  }
  if (error) return fail(NativeError::from_io(error));
  return {};
}

Result<bool> live_book_exists(Connection &library, std::string_view book_id) {
  // A row with deleted_at set does not count as live, so the directory of a deleted book is
  // treated like one without a row.
  auto statement = library.prepare("SELECT 1 FROM books WHERE local_book_id = ?1 AND deleted_at IS NULL");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, book_id); !bound) return fail(bound.error());
  return statement->step();
}

bool is_damage(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

}  // namespace

// Three outcomes: true when the check's row says "ok", false for a reported problem or a damage
// code, an error for other failures such as a lock. Damage can surface while preparing, because
// SQLite reads the schema then, as well as while stepping, so both places look at the code.
Result<bool> quick_check_ok(Connection &library) {
  auto statement = library.prepare("PRAGMA quick_check(1)");
  if (!statement) {
    if (is_damage(library.last_error_code())) return false;
    return fail(statement.error());
  }
  auto row = statement->step();
  if (!row) {
    if (is_damage(library.last_error_code())) return false;
    return fail(row.error());
  }
  if (!*row) return fail(NativeError::from_database("quick_check returned no row"));
  return statement->column_text(0) == "ok";
}

Result<models::RecoverySummary> recover_interrupted_work(const fs::path &tmp, Connection &library,
                                                         models::RecoverySummary summary) {
  auto now = now_ms();
  if (!now) return fail(now.error());
  // A transfer in one of these states had its worker cut off. It goes back to pending with no wait
  // time, and this runs before the count below.
  auto reset = library.prepare(
      "UPDATE file_transfers SET status = 'pending', next_attempt_at = NULL, updated_at = ?1 "
      "WHERE status IN ('transferring', 'binding')");
  if (!reset) return fail(reset.error());
  if (auto bound = reset->bind(1, *now); !bound) return fail(bound.error());
  if (auto ran = reset->run(); !ran) return fail(ran.error());

  auto count = library.prepare("SELECT count(*) FROM file_transfers WHERE status <> 'complete'");
  if (!count) return fail(count.error());
  auto row = count->step();
  if (!row) return fail(row.error());
  summary.resumable_transfers = *row ? static_cast<std::uint64_t>(count->column_int64(0)) : 0;

  // A missing or linked tmp is not an error: the transfer count is returned and nothing is
  // cleaned.
  if (!is_profile_directory(tmp)) return summary;
  std::error_code error;
  fs::directory_iterator entries(tmp, error);
  if (error) return summary;
  // A failing increment sets the iterator to the end, so the loop stops in both cases and the
  // error test after it tells them apart.
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    const fs::path path = entries->path();
    const std::string name = support::to_valid_utf8(path.filename().native());
    if (resumable_download(library, name)) continue;
    // Only the counting depends on the name. Whatever is not a resumable download is removed
    // below, counted or not, and the count stops at its maximum instead of wrapping to zero.
    if (interrupted_import(name) && summary.interrupted_imports < std::numeric_limits<std::uint64_t>::max()) {
      ++summary.interrupted_imports;
    }
    if (auto removed = remove_entry(path); !removed) return fail(removed.error());
  }
  if (error) return fail(NativeError::from_io(error));
  return summary;
}

namespace {

constexpr auto kStaleAfter = std::chrono::minutes(1);

// ".tmp" and exactly six ASCII letters or digits: the temporary files of the window size, the
// update policy and the credential vault.
bool is_short_temporary_name(std::string_view name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (char c : name.substr(4)) {
    const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alphanumeric) return false;
  }
  return true;
}

// The atomic writer's ".<target name>.<UUID>.tmp".
bool is_atomic_writer_name(std::string_view name) {
  constexpr std::size_t kUuid = 36;
  // The shortest match is 43 characters: a dot, one name character, a dot, 36 for the UUID and 4
  // for ".tmp". This length also keeps the index below in range: without ".tmp" 39 remain, and 39
  // - 36 - 1 = 2 is the second dot.
  if (!name.starts_with('.') || !name.ends_with(".tmp") || name.size() < 1 + 1 + 1 + kUuid + 4) return false;
  const std::string_view rest = name.substr(0, name.size() - 4);
  return rest[rest.size() - kUuid - 1] == '.' && support::is_uuid(rest.substr(rest.size() - kUuid));
}

}  // namespace

// Best effort: an entry that cannot be examined or removed is passed over, and the caller hears of
// no failure.
void remove_stale_temporary_files(const fs::path &directory) {
  if (!is_plain_directory(directory)) return;
  const auto now = fs::file_time_type::clock::now();
  std::error_code error;
  for (fs::directory_iterator entries(directory, error), end; !error && entries != end; entries.increment(error)) {
    const fs::path path = entries->path();
    const std::string name = path.filename().string();
    if (!is_short_temporary_name(name) && !is_atomic_writer_name(name)) continue;
    std::error_code ignored;
    if (!fs::is_regular_file(fs::symlink_status(path, ignored))) continue;
    const auto changed = fs::last_write_time(path, ignored);
    if (ignored) continue;
    // The distance is taken in both directions, because a clock set back leaves files dated in the
    // future. One dated two hours ahead is removed; one 30 seconds ahead is kept.
    const auto age = now > changed ? now - changed : changed - now;
    if (age <= kStaleAfter) continue;
    fs::remove(path, ignored);
  }
}

VoidResult recover_orphan_book_directories(const ProfilePaths &paths) {
  std::error_code error;
  // Without a library file no row could vouch for a book, and every directory would look like an
  // orphan.
  if (!is_profile_directory(paths.books) || !paths.reached_without_links(paths.books) ||
      !fs::exists(fs::symlink_status(paths.library, error)))
    return {};
  // Moving into a trash that is a link would carry book files out of the profile.
  if (!is_profile_directory(paths.trash) || !paths.reached_without_links(paths.trash)) return {};
  auto library = migrations::open_configured(paths.library);
  if (!library) return fail(library.error());

  fs::directory_iterator entries(paths.books, error);
  if (error) return fail(NativeError::from_io(error));
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    const fs::path path = entries->path();
    if (!is_plain_directory(path)) continue;
    auto live = live_book_exists(*library, support::to_valid_utf8(path.filename().native()));
    if (!live) return fail(live.error());
    if (*live) continue;
    // Orphans are moved, not deleted, under a fresh UUID so that names in the trash do not
    // collide. If a move fails, the earlier ones stand and the next run meets only the rest.
    fs::rename(path, paths.trash / ("orphan-" + support::new_uuid_text()), error);
    if (error) return fail(NativeError::from_io(error));
  }
  if (error) return fail(NativeError::from_io(error));
  return {};
}

namespace {

// Decodes one code point of well-formed UTF-8 starting at `at`; returns its length.
std::size_t decode_at(std::string_view text, std::size_t at, char32_t &code_point) {
  const auto byte = static_cast<unsigned char>(text[at]);
  std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is read as one byte, which keeps the loop below
  // inside the view.
  if (at + length > text.size()) length = 1;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For E3 80 80, 0xE3 & 0x0F is 3, and two shifts by 6 give U+3000.
  code_point = length == 1 ? byte : byte & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (text[at + i] & 0x3F);
  return length;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// The result is a view into the caller's text, so it is valid only as long as that text. Input
// that is all white space gives an empty view.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    std::size_t length = decode_at(text, begin, c);
    if (!is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character. For
    // "a" followed by E3 80 80, end is 4 and start goes 3, 2, 1; U+3000 is white space, so end
    // becomes 1. The bound at begin keeps the scan out of the part already trimmed.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    decode_at(text, start, c);
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace storage
