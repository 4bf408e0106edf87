// The writer thread: the only code that creates, writes, syncs, lists or deletes session files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "diagnostics/log_files.h"
#include "diagnostics/shared.h"
#include "support/clock.h"
#include "support/utf8.h"

namespace diagnostics {
namespace {

// Best effort: a short write continues with the rest and EINTR is retried, but any other failure
// ends the attempt, since there is nowhere further to report it.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Loops until every byte is accepted, because one write may take only part of them. On false, a
// prefix of the bytes may already be in the file, so the caller has to deal with the partial tail.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The return value of create_directories is ignored because it is also false when the directory
// already exists. Success is judged by the error code and a final is_directory test.
bool make_directory(const std::filesystem::path &directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  return !error && std::filesystem::is_directory(directory, error);
}

nlohmann::json manifest_status(const Status &status) {
  return nlohmann::json{
      {"dropped", status.dropped},
      {"enabled", status.enabled},
      {"error", status.error ? nlohmann::json(*status.error) : nlohmann::json(nullptr)},
      {"frontendDropped", status.frontend_dropped},
      {"sessionId", status.session_id},
  };
}

// The file side of one log. A failed write keeps the current file (cut back to its last whole
// line) instead of starting a new one, and no retention runs while writes keep failing: on a
// full disk a fresh file per failed line would let retention delete every earlier session's log.
class FileWriter {
 public:
  FileWriter(Shared &shared, std::optional<std::filesystem::path> directory)
      : shared_(shared), directory_(std::move(directory)), limit_(shared.options.file_size_limit) {}

  void startup_check() {
    if (!directory_) return;
    if (make_directory(*directory_) && cleanup(*directory_, kKeepFiles)) return;
    write_stderr("[diagnostics] log directory is not writable\n");
    std::lock_guard lock(shared_.mutex);
    // With the error already set, a line that fails next adds to the dropped count but prints no
    // second message. The first item that succeeds clears it.
    shared_.queue.error = std::string(codes::kWriteFailed);
  }

  bool write_line(const LineItem &line) {
    if (!directory_) {
      // Without a directory the line still reaches stderr, yet it counts as dropped because no
      // session file holds it.
      write_stderr(support::to_valid_utf8(line.bytes));
      return failed();
    }
    // With a limit of 100 and 90 bytes written, a 10-byte line still fits at exactly 100, while an
    // 11-byte line starts a new file. The limit is tested before writing, so a line is never
    // split, and one longer than the limit is written whole into a fresh file.
    if (fd_ < 0 || written_ + line.bytes.size() > limit_) {
      if (!start_new_file()) return failed();
    }
    if (!write_all(fd_, line.bytes)) {
      // written_ has not moved yet, so it marks the end of the last whole line. If the cut fails,
      // the file is closed so that no later line is appended to a torn one.
      if (::ftruncate(fd_, static_cast<off_t>(written_)) != 0) close_file();
      return failed();
    }
    // Counted before the sync, because the bytes are in the file even if the sync fails; a later
    // cut back to a smaller offset would remove this line too.
    written_ += line.bytes.size();
    if (line.level == Level::error && (!make_directory(*directory_) || ::fsync(fd_) != 0)) return failed();
    failing_ = false;
    return true;
  }

  bool sync() {
    if (!directory_ || !make_directory(*directory_)) return false;
    // With no file open there is nothing to sync, which counts as success.
    return fd_ < 0 || ::fsync(fd_) == 0;
  }

  // Closes the current file first, so the copies are of finished files and the next line opens a
  // new one. Any failed step gives up the whole export; a partial snapshot is never returned.
  SnapshotResult snapshot(const Status &status) {
    if (!directory_ || !make_directory(*directory_)) return std::unexpected(codes::kExportFailed);
    if (fd_ >= 0) {
      bool synced = ::fsync(fd_) == 0;
      close_file();
      if (!synced) return std::unexpected(codes::kExportFailed);
    }
    if (!make_directory(*directory_) || !cleanup(*directory_, kKeepFiles)) return std::unexpected(codes::kExportFailed);
    std::error_code error;
    auto pattern = (std::filesystem::temp_directory_path(error) / "quorvel-logs-XXXXXX").string();
    // The error is tested first, so no directory is made from a failed temp path lookup. mkdtemp
    // replaces the X characters in place, which leaves the real path in pattern.
    if (error || ::mkdtemp(pattern.data()) == nullptr) return std::unexpected(codes::kExportFailed);
    SnapshotDirectory snapshot{std::filesystem::path(pattern)};
    auto files = log_files(*directory_);
    if (!files) return std::unexpected(codes::kExportFailed);
    for (const auto &file : *files) {
      if (!std::filesystem::copy_file(file, snapshot.path() / file.filename(), error) || error) {
        return std::unexpected(codes::kExportFailed);
      }
    }
    nlohmann::json manifest;
    try {
      manifest = nlohmann::json{
          {"build", build_info()},
          {"exportedAt", support::rfc3339_utc(support::system_now())},
          {"schemaVersion", 1},
          {"status", manifest_status(status)},
      };
      // The replace handler turns invalid UTF-8 into replacement characters, where the default
      // would throw and lose the export.
      std::string text = manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
      int fd = ::open((snapshot.path() / "manifest.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return std::unexpected(codes::kExportFailed);
      bool ok = write_all(fd, text);
      // close stands on the left of && so that it runs even after a failed write; its own failure
      // also counts, as some write errors surface only there.
      ok = ::close(fd) == 0 && ok;
      if (!ok) return std::unexpected(codes::kExportFailed);
    } catch (...) {
      // An exception leaving here would end the writer thread, so it becomes an ordinary export
      // failure.
      return std::unexpected(codes::kExportFailed);
    }
    return snapshot;
  }

 private:
  // The old file is synced and closed before the new one is opened. If that sync fails, the
  // current line is dropped, and the next one finds no open file and tries again.
  bool start_new_file() {
    if (!make_directory(*directory_)) return false;
    if (fd_ >= 0) {
      bool synced = ::fsync(fd_) == 0;
      close_file();
      if (!synced) return false;
    }
    if (!make_directory(*directory_)) return false;
    if (!failing_ && !cleanup(*directory_, kKeepBeforeNewFile)) return false;
    auto name = session_file_name(support::system_now(), random_uuid_text());
    // Appending: after a partial write is cut off, the next write starts at the new end.
    fd_ = ::open((*directory_ / name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) return false;
    path_ = *directory_ / name;
    written_ = 0;
    return true;
  }

  // Closes the current file; a file that never received a line is removed, so failing writes
  // cannot leave a trail of empty files behind.
  void close_file() {
    if (fd_ < 0) return;
    ::close(fd_);
    // Must run before written_ is reset, which would make every file look empty.
    if (written_ == 0) ::unlink(path_.c_str());
    fd_ = -1;
    written_ = 0;
  }

  // Does the bookkeeping for a lost line and returns false so callers can return it directly.
  // run_writer stores the error only after write_line returns, so here it still shows the previous
  // item's outcome, and a run of failures prints one message. The lock is not held during the
  // stderr write, which may block.
  bool failed() {
    bool healthy;
    {
      std::lock_guard lock(shared_.mutex);
      healthy = !shared_.queue.error.has_value();
    }
    if (healthy) write_stderr("[diagnostics] log write failed\n");
    failing_ = true;
    {
      std::lock_guard lock(shared_.mutex);
      ++shared_.queue.dropped;
    }
    return false;
  }

  Shared &shared_;
  std::optional<std::filesystem::path> directory_;
  std::uint64_t limit_;
  int fd_ = -1;
  std::filesystem::path path_;
  // Bytes of whole lines in the current file: both the measure for the size limit and the offset a
  // failed write is cut back to.
  std::uint64_t written_ = 0;
  bool failing_ = false;
};

}  // namespace

// Handles one item completely before taking the next, and has no exit from its loop. FileWriter is
// local to this thread and needs no lock of its own; only the queue is shared.
void run_writer(std::shared_ptr<Shared> shared_handle, std::optional<std::filesystem::path> directory) {
  Shared &shared = *shared_handle;
  {
    std::lock_guard lock(shared.mutex);
    shared.writer = std::this_thread::get_id();
  }
  FileWriter files(shared, std::move(directory));
  files.startup_check();
  for (;;) {
    Work item;
    Status status;
    {
      std::unique_lock lock(shared.mutex);
      shared.wake.wait(lock, [&] { return !shared.queue.work.empty(); });
      item = shared.queue.pop_front();
      // Copied under the same lock as the pop, so a snapshot's manifest shows the state before the
      // export's own outcome is stored.
      status = shared.queue.status();
    }
    if (shared.options.before_item) shared.options.before_item();
    std::optional<std::string> outcome;
    if (auto *line = std::get_if<LineItem>(&item)) {
      if (!files.write_line(*line)) outcome = std::string(codes::kWriteFailed);
      std::lock_guard lock(shared.mutex);
      // Subtracted only after the write, so a line being written still counts towards the queued
      // bytes. An empty outcome clears an earlier error.
      shared.queue.queued_bytes -= line->bytes.size();
      shared.queue.error = std::move(outcome);
    } else if (auto *flush = std::get_if<FlushItem>(&item)) {
      bool synced = files.sync();
      {
        std::lock_guard lock(shared.mutex);
        if (!synced) outcome = std::string(codes::kWriteFailed);
        // Stored before the reply is set, so a caller woken by the reply already finds the new
        // error state.
        shared.queue.error = outcome;
      }
      flush->reply.set_value(synced ? LogResult{} : LogResult(std::unexpected(codes::kWriteFailed)));
    } else if (auto *request = std::get_if<SnapshotItem>(&item)) {
      auto snapshot = files.snapshot(status);
      {
        std::lock_guard lock(shared.mutex);
        if (!snapshot) outcome = std::string(codes::kExportFailed);
        shared.queue.error = outcome;
      }
      request->reply.set_value(std::move(snapshot));
    }
  }
}

}  // namespace diagnostics
