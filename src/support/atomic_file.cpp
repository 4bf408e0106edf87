/*
 * Writes and replaces files so that the target changes in a single rename. New contents go to a
 * hidden temporary file beside the target, because rename works only within one file system; with
 * syncing on, the data reaches the disk before the rename and the directory entry after it.
 * Failures carry the path and the system's error text.
 */
#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "support/uuid.h"

namespace support {
namespace {

NativeError io_error(std::string_view what, const std::filesystem::path &path, int error) {
  return NativeError::from_io_text(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

VoidResult write_all(int fd, std::string_view contents, const std::filesystem::path &path) {
  while (!contents.empty()) {
    ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("could not write", path, errno));
    }
    // write may accept fewer bytes than asked, so the rest goes round again.
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

VoidResult sync_directory(const std::filesystem::path &directory) {
  // A bare file name has an empty parent path, which stands for the current directory.
  int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("could not open directory", directory, errno));
  int result = ::fsync(fd);
  // close may overwrite errno, so the value from fsync is kept first.
  int error = errno;
  ::close(fd);
  if (result != 0) return std::unexpected(io_error("could not sync directory", directory, error));
  return {};
}

bool is_atomic_temp_name(std::string_view name) {
  // Looser than the names made below: ".notes.tmp" matches too, while ".tmp" alone is too short.
  return name.size() > 5 && name.front() == '.' && name.ends_with(".tmp");
}

VoidResult write_file_atomically(const std::filesystem::path &target, std::string_view contents,
                                 AtomicWriteOptions options) {
  auto directory = target.parent_path();
  auto temp = directory / ("." + target.filename().string() + "." + new_uuid_text() + ".tmp");
  // O_EXCL makes an existing file or link of that name an error instead of something to write
  // through.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
  if (fd < 0) return std::unexpected(io_error("could not create", temp, errno));
  // The umask may have narrowed the mode; the caller's mode is what the file must have.
  VoidResult status =
      ::fchmod(fd, options.mode) == 0 ? VoidResult{} : std::unexpected(io_error("could not chmod", temp, errno));
  if (status) status = write_all(fd, contents, temp);
  if (status && options.fsync && ::fsync(fd) != 0) status = std::unexpected(io_error("could not sync", temp, errno));
  // close runs whatever happened before, but its error counts only when no earlier one is held.
  if (::close(fd) != 0 && status) status = std::unexpected(io_error("could not close", temp, errno));
  if (status && ::rename(temp.c_str(), target.c_str()) != 0)
    status = std::unexpected(io_error("could not replace", target, errno));
  if (!status) {
    ::unlink(temp.c_str());
    return status;
  }
  if (options.fsync) return sync_directory(directory);
  return {};
}

VoidResult replace_file(const std::filesystem::path &source, const std::filesystem::path &target, bool fsync) {
  if (fsync) {
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error("could not open", source, errno));
    int result = ::fsync(fd);
    int error = errno;
    ::close(fd);
    if (result != 0) return std::unexpected(io_error("could not sync", source, error));
  }
  if (::rename(source.c_str(), target.c_str()) != 0)
    return std::unexpected(io_error("could not replace", target, errno));
  if (fsync) return sync_directory(target.parent_path());
  return {};
}

}  // namespace support
