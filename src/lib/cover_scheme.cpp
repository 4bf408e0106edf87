/*
 * Turns a cover request into an HTTP answer in one pass. The book id is cut from the URL and given
 * to the caller's lookup, then the method, the lookup's result, the file's size and the range are
 * checked in turn, each able to end the request with its own status. Only then are the bytes read
 * and the headers built. No state is kept between requests except the constant origin list.
 */
#include "lib/cover_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace cover_scheme {
namespace {

// A header value that fails this test is treated as absent. Bytes above 127 fail whether char is
// signed (negative, below space) or unsigned (above '~').
bool is_visible_ascii_or_tab(std::string_view value) {
  for (char c : value)
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  return true;
}

// The local book id: the URI's path with every leading and trailing "/" removed, not decoded.
std::string_view book_id(std::string_view uri) {
  auto scheme_end = uri.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
  if (scheme_end != std::string_view::npos) {
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (rest.starts_with("/")) rest.remove_prefix(1);
  while (rest.ends_with("/")) rest.remove_suffix(1);
  return rest;
}

// The body is the bare error code; no-store makes a later request ask again.
platform::SchemeResponse plain_error(int status, std::string_view code) {
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}},
          {code.begin(), code.end()}};
}

struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly `length` bytes at `start`; nullopt on any failure, a file that got shorter included.
std::optional<std::vector<std::uint8_t>> read_exactly(const std::filesystem::path &path, std::uint64_t start,
                                                      std::uint64_t length) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // pread may deliver less than asked, so the loop goes on behind what it has: with start 100
    // and length 50, a first read of 30 bytes is followed by one for 20 at offset 130.
    ssize_t count = ::pread(file.fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(start + filled));
    if (count < 0 && errno == EINTR) continue;
    // Zero means the file ended before the promised length.
    if (count <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(count);
  }
  return bytes;
}

}  // namespace

const std::vector<std::string> &allowed_origins() {
  static const std::vector<std::string> origins = {std::string(kAppOrigin), "http://quorvel.localhost",
                                                   "https://quorvel.localhost", "http://localhost:1420",
                                                   "http://127.0.0.1:1420"};
  return origins;
}

platform::SchemeResponse handle(const platform::SchemeRequest &request, const CoverLookup &lookup) {
  auto cover = lookup(book_id(request.url));
  // A foreign or missing origin does not refuse the request; the answer only lacks the permission
  // header.
  std::optional<std::string> origin;
  if (auto value = request.header("origin"); value && is_visible_ascii_or_tab(*value)) {
    for (const auto &allowed : allowed_origins())
      if (*value == allowed) origin = allowed;
  }
  bool head = request.method == "HEAD";
  // Checked before the lookup's error, so a POST for an unknown book gets 405, not 404.
  if (!head && request.method != "GET") return {405, {{"Allow", "GET, HEAD"}}, {}};
  if (!cover) {
    std::string_view code = cover.error().code;
    return plain_error(code == "BOOK_NOT_FOUND" || code == "COVER_NOT_FOUND" ? 404 : 400, cover.error().code);
  }
  struct stat info {};
  if (::stat(cover->path.c_str(), &info) != 0) return {404, {}, {}};
  auto size = static_cast<std::uint64_t>(info.st_size);

  // Both ends are inclusive. An empty file needs its own case, as size - 1 would wrap around.
  ByteRange range{0, size == 0 ? 0 : size - 1};
  bool partial = false;
  if (auto value = request.header("range"); value && is_visible_ascii_or_tab(*value)) {
    auto parsed = parse_range(*value, size);
    if (!parsed) return {416, {{"Content-Range", "bytes */" + std::to_string(size)}}, {}};
    range = *parsed;
    partial = true;
  }
  // With 1000 bytes and the range 200 to 299 this gives 100, and Content-Range reads "bytes
  // 200-299/1000".
  std::uint64_t length = size == 0 ? 0 : range.end - range.start + 1;
  platform::SchemeResponse response{partial ? 206 : 200, {}, {}};
  // HEAD skips the read but still reports the length a GET would have.
  if (!head && length > 0) {
    auto bytes = read_exactly(cover->path, range.start, length);
    if (!bytes) return {500, {}, {}};
    response.body = std::move(*bytes);
  }
  response.headers = {{"Content-Type", cover->content_type},
                      {"Content-Length", std::to_string(length)},
                      {"Accept-Ranges", "bytes"},
                      {"Cache-Control", "private, max-age=3600"},
                      {"Vary", "Origin"}};
  if (origin) response.headers.push_back({"Access-Control-Allow-Origin", *origin});
  if (partial)
    response.headers.push_back({"Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                     std::to_string(range.end) + "/" + std::to_string(size)});
  return response;
}

}  // namespace cover_scheme
