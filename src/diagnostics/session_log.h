// The session log: every native record goes through `diagnostics::record` into one bounded
// in-memory queue that a single writer thread ("diagnostic-writer") drains into rotating
// JSON-lines files in the log directory. Producers never wait for the disk; only `flush` and
// `snapshot` wait, each for a bounded time.
//
// Thread safety: everything here may be called from any thread. The writer thread is never
// joined; the state it touches is never destroyed, so a process may exit at any moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/host.h"
#include "error/native_error.h"

namespace diagnostics {

enum class Level : std::uint8_t { debug = 0, info = 1, warn = 2, error = 3 };

// "debug", "info", "warn", "error".
std::string_view level_text(Level level);
std::optional<Level> parse_level(std::string_view text);

// One log record. `metadata` is a plain nlohmann::json so that objects keep their members in
// ascending byte order of their keys; null when the producer gave none.
struct Entry {
  std::string timestamp;  // RFC 3339 UTC, three fractional digits, "Z"
  Level level = Level::info;
  std::string source;  // "native" or "frontend"
  std::string module;
  std::string event;
  std::string session_id;  // replaced by the log's own id when queued
  std::optional<std::string> operation_id;
  nlohmann::json metadata;

  // One compact JSON line without the line feed, members in declaration order, `operationId`
  // left out when absent. Invalid UTF-8 is replaced by U+FFFD; never throws.
  std::string serialize() const;
};

// The compact list form "[e1,e2,...]" used to size a batch.
std::string serialize_entries(const std::vector<Entry> &entries);

struct Status {
  std::string session_id;
  std::uint64_t dropped = 0;
  std::uint64_t frontend_dropped = 0;
  std::optional<std::string> error;
  bool enabled = true;

  // {"sessionId","dropped","frontendDropped","error","enabled"} in that order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const Status &) const = default;
};

// Plain code texts of the log (the commands turn them into NativeError values).
namespace codes {
inline constexpr std::string_view kDirectoryUnavailable = "LOG_DIRECTORY_UNAVAILABLE";
inline constexpr std::string_view kWorkerUnavailable = "LOG_WORKER_UNAVAILABLE";
inline constexpr std::string_view kWriteFailed = "LOG_WRITE_FAILED";
inline constexpr std::string_view kExportFailed = "LOG_EXPORT_FAILED";
inline constexpr std::string_view kBusy = "LOG_BUSY";
inline constexpr std::string_view kFlushTimeout = "LOG_FLUSH_TIMEOUT";
inline constexpr std::string_view kExportTimeout = "LOG_EXPORT_TIMEOUT";
inline constexpr std::string_view kInvalidBatch = "LOG_INVALID_BATCH";
inline constexpr std::string_view kInvalidEntry = "LOG_INVALID_ENTRY";
inline constexpr std::string_view kExportDestinationInvalid = "LOG_EXPORT_DESTINATION_INVALID";
inline constexpr std::string_view kOpenFailed = "LOG_OPEN_FAILED";
}  // namespace codes

// A temporary directory that is deleted with its contents when its owner drops it.
class SnapshotDirectory {
 public:
  explicit SnapshotDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  SnapshotDirectory(SnapshotDirectory &&other) noexcept : path_(std::exchange(other.path_, {})) {}
  SnapshotDirectory &operator=(SnapshotDirectory &&other) noexcept;
  SnapshotDirectory(const SnapshotDirectory &) = delete;
  SnapshotDirectory &operator=(const SnapshotDirectory &) = delete;
  ~SnapshotDirectory();
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using LogResult = std::expected<void, std::string_view>;
using SnapshotResult = std::expected<SnapshotDirectory, std::string_view>;

// Limits of the log; tests shorten the waits and the file size.
struct Options {
  std::uint64_t file_size_limit = 10'485'760;
  std::chrono::milliseconds flush_wait{2000};
  std::chrono::milliseconds snapshot_wait{10000};
  // Called by the writer thread before it handles each item; lets a test hold the writer.
  std::function<void()> before_item;
};

inline constexpr std::size_t kLineLimit = 8191;         // bytes of a line without its line feed
inline constexpr std::size_t kQueueBudget = 1'048'576;  // bytes of admitted, unwritten lines
inline constexpr std::size_t kMaxWaitingControls = 7;   // an eighth waiting control is refused

struct Shared;

// The cloneable handle of one session log.
class Diagnostics {
 public:
  // Starts a log (session id, queue, writer thread). Without a directory the status error is
  // "LOG_DIRECTORY_UNAVAILABLE" and lines go to standard error.
  static Diagnostics start(std::optional<std::filesystem::path> log_directory, Options options = {});

  // Admits one record: drops debug, stamps the session id, redacts, sizes (metadata replaced by
  // {"truncated":true} over the line limit) and queues it with level-aware eviction. Never fails.
  void enqueue(Entry entry) const;
  // Waits until everything queued before the call is worked and the file synced.
  // Errors: "LOG_BUSY", "LOG_FLUSH_TIMEOUT", "LOG_WRITE_FAILED".
  LogResult flush() const;
  // Copies of every session file plus "manifest.json" in a fresh temporary directory.
  // Errors: "LOG_BUSY", "LOG_EXPORT_TIMEOUT", "LOG_EXPORT_FAILED".
  SnapshotResult snapshot() const;
  Status status() const;

  // A batch of the web interface, all or nothing: "LOG_INVALID_BATCH" / "LOG_INVALID_ENTRY"
  // (message "Diagnostic logging operation failed.", not retryable). Sets frontendDropped.
  VoidResult append(std::vector<Entry> entries, std::uint64_t dropped) const;

  const std::optional<std::filesystem::path> &log_directory() const { return log_directory_; }
  Shared &shared() const { return *shared_; }

 private:
  Diagnostics(std::optional<std::filesystem::path> log_directory, std::shared_ptr<Shared> shared)
      : log_directory_(std::move(log_directory)), shared_(std::move(shared)) {}
  std::optional<std::filesystem::path> log_directory_;
  std::shared_ptr<Shared> shared_;
};

// Sets up the process's log: asks `host` for the log directory, starts the log, keeps it as the
// global log, records "app.session.started" with the build record and installs the panic
// handling. Returns the global handle (for the shell's managed state). Only the first call does
// this; later calls return the global handle and change nothing.
Diagnostics initialize(const Host &host, Options options = {});

// The global log, or null before `initialize`. The pointee lives until the process ends.
const Diagnostics *global();

// Adds one native record to the global log; does nothing before `initialize`. Never fails.
void record(Level level, std::string_view module, std::string_view event,
            std::optional<std::string> operation_id = std::nullopt, nlohmann::json metadata = nullptr);

// Flushes the global log (at most 2 s) when there is one; the result is discarded.
void flush();

// The build record: version, buildId, channel, environment, os, architecture, osVersion, webview.
nlohmann::json build_info();

}  // namespace diagnostics
