/*
 * Names, lists and prunes the session files of one log directory. The name carries the creation
 * time in fixed-width UTC digits, so sorting by name is sorting by age, and `cleanup` relies on
 * that order to drop the oldest files first. File system errors are returned to the caller, and
 * the first one ends the work.
 */
#include "diagnostics/log_files.h"

#include <sys/random.h>
#include <algorithm>
#include <array>
#include <cstdio>

#include "diagnostics/shared.h"
#include "support/utf8.h"

namespace diagnostics {

// Sets the version 4 and variant bits over 16 random bytes: 0xab in byte 6 becomes 0x4b, and 0xff
// in byte 8 becomes 0xbf. Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form, 36
// characters.
std::string random_uuid_text() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0xf]);
  }
  return text;
}

// The zero padding matters for the sort in `log_files`: 6 ns past 03:04:05 is written
// "030405.000000006".
std::string session_file_name(support::SystemTimePoint created, std::string_view uuid) {
  using namespace std::chrono;
  auto ns = floor<nanoseconds>(created);
  auto day = floor<days>(ns);
  year_month_day date{day};
  hh_mm_ss<nanoseconds> clock{ns - day};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "quorvel-%04d%02u%02uT%02d%02d%02d.%09lld-", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<long long>(clock.subseconds().count()));
  return std::string(buffer) + std::string(uuid) + ".jsonl";
}

bool is_session_file_name(std::string_view name) {
  std::string text = support::to_valid_utf8(name);
  return text.starts_with("quorvel-") && text.ends_with(".jsonl");
}

std::expected<std::vector<std::filesystem::path>, std::error_code> log_files(const std::filesystem::path &directory) {
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  if (error) return std::unexpected(error);
  std::vector<std::filesystem::path> files;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return std::unexpected(error);
    // The link itself is examined, not its target, so a symbolic link with a matching name is left
    // out.
    auto type = it->symlink_status(error).type();
    if (error) return std::unexpected(error);
    if (type == std::filesystem::file_type::regular && is_session_file_name(it->path().filename().native())) {
      files.push_back(it->path());
    }
  }
  if (error) return std::unexpected(error);
  std::sort(files.begin(), files.end(),
            [](const auto &a, const auto &b) { return a.filename().native() < b.filename().native(); });
  return files;
}

// Deletes by age first, then by count. An error part-way leaves the earlier deletions done.
std::expected<void, std::error_code> cleanup(const std::filesystem::path &directory, std::size_t keep,
                                             support::SystemTimePoint now) {
  auto files = log_files(directory);
  if (!files) return std::unexpected(files.error());
  for (const auto &file : *files) {
    std::error_code error;
    auto modified = std::filesystem::last_write_time(file, error);
    if (error) return std::unexpected(error);
    auto modified_system = std::chrono::file_clock::to_sys(modified);
    // A file dated in the future has no usable age; it can still fall to the count limit below.
    if (modified_system > now) continue;
    auto age = std::chrono::floor<std::chrono::seconds>(now - modified_system).count();
    // Whole seconds are compared: 604,799.9 s floors to 604,799 and is kept, while 604,800 s,
    // exactly seven days, is deleted.
    if (age > kMaxAgeSeconds) {
      std::filesystem::remove(file, error);
      if (error) return std::unexpected(error);
    }
  }
  files = log_files(directory);
  if (!files) return std::unexpected(files.error());
  // The test keeps the unsigned subtraction from wrapping when there are fewer files than `keep`.
  // With 7 files and `keep` 5, indexes 0 and 1 go.
  if (files->size() > keep) {
    for (std::size_t i = 0; i < files->size() - keep; ++i) {
      std::error_code error;
      std::filesystem::remove((*files)[i], error);
      if (error) return std::unexpected(error);
    }
  }
  return {};
}

}  // namespace diagnostics
