// The session files of a log directory: naming, listing and retention. Used by the writer
// thread; the functions themselves hold no state.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/clock.h"

namespace diagnostics {

inline constexpr std::size_t kKeepFiles = 5;          // at start and before a snapshot
inline constexpr std::size_t kKeepBeforeNewFile = 4;  // the new file makes the fifth
inline constexpr long long kMaxAgeSeconds = 604'799;  // older (in whole seconds) is deleted

// "quorvel-" + "%Y%m%dT%H%M%S" + "." + nine digits of nanoseconds + "-" + uuid + ".jsonl".
std::string session_file_name(support::SystemTimePoint created, std::string_view uuid);
// A name that begins with "quorvel-" and ends with ".jsonl" (read as UTF-8).
bool is_session_file_name(std::string_view name);

// Full paths of the regular session files directly in `directory`, oldest first.
std::expected<std::vector<std::filesystem::path>, std::error_code> log_files(const std::filesystem::path &directory);

// Deletes session files seven days old or older, then the oldest beyond `keep`.
std::expected<void, std::error_code> cleanup(const std::filesystem::path &directory, std::size_t keep,
                                             support::SystemTimePoint now = support::system_now());

}  // namespace diagnostics
