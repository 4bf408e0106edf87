/*
 * Builds the paths under one profile's root, creates its directories, checks a path for symbolic
 * links and reads the wall clock in milliseconds. profile_paths only computes names, so a new
 * profile has no directories until create_all has run. The UUID test comes before the id enters a
 * path, which keeps separators and ".." out of it.
 */
#include <chrono>
#include <limits>
#include <system_error>

#include "storage/internal.h"
#include "support/clock.h"
#include "support/uuid.h"

namespace storage {

VoidResult ProfilePaths::create_all() const {
  for (const auto *directory : {&root, &books, &covers, &tmp, &trash, &backups}) {
    std::error_code error;
    std::filesystem::create_directories(*directory, error);
    if (error)
      return fail(
          NativeError::from_io(std::filesystem::filesystem_error("cannot create directory", *directory, error)));
  }
  return {};
}

bool ProfilePaths::reached_without_links(const std::filesystem::path &directory) const {
  // root is <data>/profiles/<id>; the walk starts below the data directory, which may itself be
  // a link the user made.
  const std::filesystem::path data = root.parent_path().parent_path();
  const std::filesystem::path relative = directory.lexically_relative(data);
  if (relative.empty() || *relative.begin() == "..") return false;
  std::filesystem::path at = data;
  for (const auto &component : relative) {
    at /= component;
    std::error_code error;
    const auto status = std::filesystem::symlink_status(at, error);
    // A missing component ends the walk with true, since nothing below it can be a link. This is
    // tested before the error, which may be set for a missing path too.
    if (status.type() == std::filesystem::file_type::not_found) return true;
    if (error || std::filesystem::is_symlink(status)) return false;
  }
  return true;
}

Result<ProfilePaths> StorageManager::profile_paths(std::string_view profile_id) const {
  if (!support::is_uuid(profile_id)) return fail(invalid_profile_id_error());
  const auto root = root_ / "profiles" / std::string(profile_id);
  return ProfilePaths{root,         root / "library.sqlite3", root / "books",  root / "covers",
                      root / "tmp", root / "trash",           root / "backups"};
}

Result<std::int64_t> now_ms() {
  using namespace std::chrono;
  const auto since_epoch = support::system_now().time_since_epoch();
  if (since_epoch < system_clock::duration::zero()) {
    return fail(error_codes::kStorageInitFailed, "The system clock is invalid.");
  }
  const auto whole_seconds = duration_cast<seconds>(since_epoch);
  const auto sub_second = duration_cast<nanoseconds>(since_epoch - whole_seconds);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Seconds times 1000 plus at most 999 must fit in 64 bits, so 999 is taken off before dividing.
  // For 12.345678 s the result below is 12 * 1000 + 345678000 / 1000000 = 12345.
  if (whole_seconds.count() > (kMax - 999) / 1000) {
    return fail(error_codes::kStorageInitFailed, "The system clock value is out of range.");
  }
  return static_cast<std::int64_t>(whole_seconds.count()) * 1000 + sub_second.count() / 1'000'000;
}

}  // namespace storage
