// Exported and feedback archives of the session log: a zip of one snapshot (every session file
// plus "manifest.json"), each entry deflated at level 6, dated 1980-01-01 00:00:00, mode 0644.
// The archive is written beside its destination, synced and renamed into place, so the
// destination is either the old file or a complete archive. Errors are NativeError values with
// the message "Diagnostic logging operation failed.", not retryable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/host.h"
#include "diagnostics/session_log.h"
#include "error/native_error.h"
#include "support/clock.h"

namespace diagnostics {

inline constexpr const char *kLogErrorMessage = "Diagnostic logging operation failed.";

// Zips every file of `source_directory` into `destination`. Error: "LOG_EXPORT_FAILED".
VoidResult export_zip(const std::filesystem::path &source_directory, const std::filesystem::path &destination);

// Body of the command `export_diagnostic_logs` (blocking): save dialog, snapshot, archive.
// Returns the written path, nullopt when the user cancelled, or "LOG_EXPORT_FAILED" /
// "LOG_EXPORT_DESTINATION_INVALID".
Result<std::optional<std::string>> export_diagnostic_logs(const Host &host, const Diagnostics &log);

// Body of the command `prepare_feedback_diagnostic_logs` (blocking): the archive's bytes.
Result<std::vector<std::uint8_t>> feedback_archive(const Diagnostics &log);

// Body of the command `open_diagnostic_log_directory`: "LOG_DIRECTORY_UNAVAILABLE" without a
// directory, "LOG_OPEN_FAILED" when the opener fails.
VoidResult open_diagnostic_log_directory(const Host &host, const std::optional<std::filesystem::path> &log_directory);

// "quorvel-logs-%Y%m%d-%H%M%S.zip" of `now` in UTC.
std::string default_export_file_name(support::SystemTimePoint now);

}  // namespace diagnostics
