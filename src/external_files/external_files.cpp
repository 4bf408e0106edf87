/*
 * Keeps an inbox of files opened from outside and hands out their bytes against tokens. Paths
 * enter through enqueue, which files each one under a new token and adds a batch to the pending
 * list; take_pending passes the batches on, and read or release ends a token's life. The token map
 * and the pending list share one mutex, held only for the bookkeeping. The free functions turn
 * launch arguments and URLs into paths that enqueue can take.
 */
#include "external_files/external_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>

#include "support/utf8.h"
#include "support/uuid.h"

namespace external_files {
namespace {

constexpr std::array<std::string_view, 10> kBookExtensions = {"epub", "mobi", "azw3", "azw",  "pdf",
                                                              "txt",  "fb2",  "cbz",  "docx", "md"};

NativeError denied() { return NativeError::make("EXTERNAL_FILE_DENIED", "File authorization has expired."); }
NativeError wrong_format() { return NativeError::make("EXTERNAL_FILE_FORMAT", "Unsupported book format."); }
NativeError not_regular() {
  return NativeError::make("EXTERNAL_FILE_NOT_REGULAR", "Only regular files can be imported.");
}
NativeError too_large() { return NativeError::make("EXTERNAL_FILE_SIZE", "Book must be smaller than 200 MB."); }
NativeError io_failure(int error) { return NativeError::from_io(std::error_code(error, std::generic_category())); }

// Returns -1 for a character that is not a hex digit, so callers must test the result before using
// it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Closes the descriptor on every path out of the read.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

nlohmann::ordered_json to_json(const OpenBatch &batch) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  // Only the token and the display name are sent; the path stays in the inbox.
  for (const auto &file : batch.files) files.push_back({{"token", file.token}, {"name", file.name}});
  return {{"source", batch.source}, {"files", std::move(files)}};
}

nlohmann::ordered_json to_json(const std::vector<OpenBatch> &batches) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto &batch : batches) list.push_back(to_json(batch));
  return list;
}

bool is_book_path(const std::filesystem::path &path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // Refuses names without a dot, hidden names such as ".epub" and names ending in a dot. For
  // "a.tar.EPUB" the last dot counts, giving "epub".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!support::is_valid_utf8(extension)) return false;
  std::string lower = support::ascii_lower(extension);
  for (auto book : kBookExtensions)
    if (lower == book) return true;
  return false;
}

// Judges names only and does not look at the disk; whether a file exists and is regular is found
// out in read.
std::vector<std::filesystem::path> argument_paths(const std::vector<std::string> &arguments,
                                                  const std::filesystem::path &working_dir) {
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string &argument = arguments[i];
    if (argument.starts_with("-") || argument.find("://") != std::string::npos) continue;
    if (!support::is_valid_utf8(argument)) continue;
    std::filesystem::path path(argument);
    if (!is_book_path(path)) continue;
    paths.push_back(path.is_absolute() ? path : working_dir / path);
  }
  return paths;
}

std::optional<std::filesystem::path> file_url_path(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("/")) return std::nullopt;  // an opaque path
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && support::ascii_lower(host) != "localhost") return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // Cut before decoding, so an encoded %3F or %23 stays part of the file name instead of ending
  // the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string decoded;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, the letter A. An incomplete or malformed escape such as "%4" at
    // the end is kept literally.
    if (rest[i] == '%' && i + 2 < rest.size() && hex_digit(rest[i + 1]) >= 0 && hex_digit(rest[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_digit(rest[i + 1]) * 16 + hex_digit(rest[i + 2])));
      i += 2;
    } else {
      decoded.push_back(rest[i]);
    }
  }
  // A NUL cannot be part of a path; such a URL names no file.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(decoded);
}

// The tokens and their batch are added under one lock, so a batch that can be taken has its tokens
// registered. A path given twice gets two independent tokens.
void ExternalFiles::enqueue(const std::vector<std::filesystem::path> &paths, std::string_view source) {
  if (paths.empty()) return;
  OpenBatch batch{std::string(source), {}};
  std::lock_guard lock(mutex_);
  for (const auto &path : paths) {
    std::string token = support::new_uuid_text();
    files_[token] = path;
    // Cleaned for display only; the map keeps the path with its original bytes, which opening the
    // file needs.
    batch.files.push_back({token, support::to_valid_utf8(path.filename().string())});
  }
  pending_.push_back(std::move(batch));
}

std::vector<OpenBatch> ExternalFiles::take_pending() {
  std::lock_guard lock(mutex_);
  // Empties the list, so each batch is handed out once. Its tokens stay valid until read or
  // released.
  return std::exchange(pending_, {});
}

void ExternalFiles::release(const std::vector<std::string> &tokens) {
  std::lock_guard lock(mutex_);
  for (const auto &token : tokens) files_.erase(token);
}

Result<std::string> ExternalFiles::read(std::string_view token) {
  std::filesystem::path path;
  {
    std::lock_guard lock(mutex_);
    auto found = files_.find(std::string(token));
    if (found == files_.end()) return fail(denied());
    path = std::move(found->second);
    // Erased before any check, so a failed read uses the token up too, and two threads with the
    // same token cannot both get the file.
    files_.erase(found);
  }
  // enqueue accepts any path, so the extension has to be checked here.
  if (!is_book_path(path)) return fail(wrong_format());
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(io_failure(errno));
  // Tested before opening, so that opening never waits on a pipe or a device.
  if (!S_ISREG(info.st_mode)) return fail(not_regular());
  // The path may have come to name a pipe since the stat; O_NONBLOCK keeps the open from waiting
  // in that case, and the fstat below tests the object actually opened.
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return fail(io_failure(errno));
  if (::fstat(file.fd, &info) != 0) return fail(io_failure(errno));
  if (!S_ISREG(info.st_mode)) return fail(not_regular());
  if (static_cast<std::uint64_t>(info.st_size) >= kReadLimit) return fail(too_large());
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (true) {
    // The size from fstat is only a first guess, as the file may grow meanwhile. A 1000-byte file
    // fills the buffer, which grows to 66536 before the next read returns 0. Growing first also
    // matters for an empty buffer, where a zero-length read would look like the end of the file.
    if (filled == bytes.size()) {
      if (bytes.size() >= kReadLimit) break;
      bytes.resize(std::min<std::size_t>(kReadLimit, bytes.size() + 65536));
    }
    ssize_t count = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(io_failure(errno));
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  // Reaching the limit means the file grew to at least that size after the fstat, so it is refused
  // instead of returned cut short.
  if (filled >= kReadLimit) return fail(too_large());
  bytes.resize(filled);
  return bytes;
}

}  // namespace external_files
