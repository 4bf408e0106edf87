/*
 * Turns a snapshot of the session log into a zip, delivered to a path the user picked or as bytes
 * in memory, and opens the log directory on request. Both deliveries go through `export_zip`:
 * libzip builds the archive in a memory buffer, which is copied to a temporary file in the
 * destination's directory, synced and renamed. The user's destination is resolved and checked
 * before the snapshot is taken. Only the final rename touches an existing destination, so an
 * earlier failure leaves it as it was.
 */
#include "diagnostics/export.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <fstream>

#include <zip.h>

#include "support/clock.h"
#include "support/utf8.h"

namespace diagnostics {
namespace {

constexpr zip_uint16_t kDosTimeMidnight = 0;                        // 00:00:00
// The DOS date packs years since 1980, month and day as year << 9 | month << 5 | day, so this
// value is 33. The fixed stamp replaces the files' own modification times.
constexpr zip_uint16_t kDosDate19800101 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr zip_uint32_t kRegularFile0644 = 0100644;
constexpr const char *kFeedbackArchiveName = "pc-diagnostics.zip";

std::unexpected<NativeError> export_failed() { return fail(codes::kExportFailed.data(), kLogErrorMessage); }

// Six characters from an alphabet of 62, picked by remainder: byte 200 gives 200 % 62 = 14, the
// letter 'o'. The callers retry when a name is taken.
std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<unsigned char, 6> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  std::string text;
  for (unsigned char byte : bytes) text.push_back(kAlphabet[byte % (sizeof kAlphabet - 1)]);
  return text;
}

// `write` may take only part of the data, so the loop advances by what was accepted. An
// interrupted call is retried; a return of 0 counts as failure, since retrying it could loop
// forever.
bool write_all(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// libzip reads the file's data only when the archive is closed, so the file must stay in place
// until then.
bool add_entry(zip_t *archive, const std::filesystem::path &file) {
  std::string name = support::to_valid_utf8(file.filename().native());
  zip_source_t *source = zip_source_file(archive, file.c_str(), 0, -1);
  if (source == nullptr) return false;
  zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  // A successful add hands the source to the archive; after a failed one it is still ours to free.
  if (index < 0) {
    zip_source_free(source);
    return false;
  }
  auto at = static_cast<zip_uint64_t>(index);
  return zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 6) == 0 &&
         zip_file_set_dostime(archive, at, kDosTimeMidnight, kDosDate19800101, 0) == 0 &&
         zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, kRegularFile0644 << 16) == 0;
}

// Builds the archive of every file in `source_directory` in memory and streams it to `fd`.
bool write_archive(const std::filesystem::path &source_directory, int fd) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) return false;
  zip_source_keep(buffer);  // it outlives the archive, which would otherwise free it
  struct BufferOwner {
    zip_source_t *source;
    ~BufferOwner() { zip_source_free(source); }
  } owner{buffer};
  zip_t *archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (archive == nullptr) return false;
  std::error_code listing_error;
  std::filesystem::directory_iterator it(source_directory, listing_error);
  bool ok = !listing_error;
  // A failing increment turns the iterator into the end iterator, so the loop can stop on an error
  // as if it were done; `listing_error` is therefore tested again below.
  for (; ok && it != std::filesystem::directory_iterator(); it.increment(listing_error)) {
    if (listing_error) break;
    ok = add_entry(archive, it->path());
  }
  // `zip_close` does the compressing and writes the result into the buffer. When it fails, or is
  // skipped because an earlier step failed, the archive is still open and must be discarded.
  if (!ok || listing_error || zip_close(archive) != 0) {
    zip_discard(archive);
    return false;
  }
  if (zip_source_open(buffer) != 0) return false;
  std::array<char, 64 * 1024> chunk;
  bool written = true;
  for (;;) {
    zip_int64_t got = zip_source_read(buffer, chunk.data(), chunk.size());
    if (got < 0) written = false;
    if (got <= 0) break;
    if (!write_all(fd, chunk.data(), static_cast<std::size_t>(got))) {
      written = false;
      break;
    }
  }
  zip_source_close(buffer);
  return written;
}

// The archive file beside its destination. Where the file system allows it the file has no
// name until it is complete, so an export killed half-way leaves nothing behind; it is then
// linked as ".tmp" and six random characters and renamed over the destination.
class TempArchive {
 public:
  // An empty `name_` with a valid `fd_` means a nameless file. If O_TMPFILE fails, a named file is
  // tried, and only a name already taken leads to another attempt, 16 in all. If nothing works
  // `fd_` stays -1, which the caller must check.
  explicit TempArchive(const std::filesystem::path &directory) : directory_(directory) {
    fd_ = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd_ >= 0) return;
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
      auto candidate = directory / (".tmp" + random_suffix());
      fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ >= 0) {
        name_ = candidate;
      } else if (errno != EEXIST) {
        return;
      }
    }
  }
  // A non-empty `name_` marks a temporary file that was not renamed, so a failed export removes it
  // here.
  ~TempArchive() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  int fd() const { return fd_; }

  // Syncs the file and moves it over `destination` in one step.
  bool commit(const std::filesystem::path &destination) {
    // Syncing first keeps the rename from exposing a file whose data has not reached the disk.
    if (::fsync(fd_) != 0) return false;
    if (name_.empty()) {
      for (int attempt = 0; attempt < 16 && name_.empty(); ++attempt) {
        auto candidate = directory_ / (".tmp" + random_suffix());
        auto proc = "/proc/self/fd/" + std::to_string(fd_);
        // The descriptor's /proc link has to be followed to reach the nameless file. `linkat`
        // refuses an existing name, so it cannot replace the destination itself; the rename below
        // does that.
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          name_ = candidate;
        } else if (errno != EEXIST) {
          return false;
        }
      }
      if (name_.empty()) return false;
    }
    if (::rename(name_.c_str(), destination.c_str()) != 0) return false;
    name_.clear();
    // Syncing the directory makes the rename itself durable. The outcome is ignored because the
    // archive is already in place.
    int directory_fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd >= 0) {
      ::fsync(directory_fd);
      ::close(directory_fd);
    }
    return true;
  }

 private:
  std::filesystem::path directory_;
  std::filesystem::path name_;
  int fd_ = -1;
};

// "Begins, component by component, with" — without resolving links.
bool is_inside(const std::filesystem::path &path, const std::filesystem::path &directory) {
  // Whole components are compared, so "/logs/app2/x.zip" is not inside "/logs/app", and
  // "/logs/app/../x.zip" normalizes to "/logs/x.zip", which is outside too. A path equal to the
  // directory counts as inside.
  auto normal_path = path.lexically_normal();
  auto normal_directory = directory.lexically_normal();
  auto it = normal_path.begin();
  for (auto part = normal_directory.begin(); part != normal_directory.end(); ++part) {
    if (part->empty()) continue;  // a trailing separator
    if (it == normal_path.end() || *it != *part) return false;
    ++it;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A file URL's path: "file://" with no host or "localhost", then a percent-encoded absolute path.
std::optional<std::filesystem::path> file_url_path(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size() || support::ascii_lower(url.substr(0, kScheme.size())) != kScheme)
    return std::nullopt;
  url.remove_prefix(kScheme.size());
  auto slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto host = url.substr(0, slash);
  if (!host.empty() && support::ascii_lower(host) != "localhost") return std::nullopt;
  auto encoded = url.substr(slash);
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path.push_back(encoded[i]);
      continue;
    }
    // Digits missing at the end of the text give -1 and reject the URL, as non-hex ones do. "%20"
    // gives 2 * 16 + 0 = 32, a space.
    int high = i + 1 < encoded.size() ? hex_value(encoded[i + 1]) : -1;
    int low = i + 2 < encoded.size() ? hex_value(encoded[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    char decoded = static_cast<char>(high * 16 + low);
    // A NUL would cut the path short once it is passed on as a C string.
    if (decoded == '\0') return std::nullopt;
    path.push_back(decoded);
    i += 2;
  }
  return std::filesystem::path(path);
}

}  // namespace

std::string default_export_file_name(support::SystemTimePoint now) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(now);
  auto day = floor<days>(seconds);
  year_month_day date{day};
  hh_mm_ss<std::chrono::seconds> clock{seconds - day};
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "quorvel-logs-%04d%02u%02u-%02d%02d%02d.zip", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buffer;
}

VoidResult export_zip(const std::filesystem::path &source_directory, const std::filesystem::path &destination) {
  // The temporary file shares the destination's directory, which keeps the rename within one file
  // system. A bare file name has no parent path and is refused.
  auto directory = destination.parent_path();
  if (directory.empty()) return export_failed();
  TempArchive temp(directory);
  if (temp.fd() < 0) return export_failed();
  if (!write_archive(source_directory, temp.fd())) return export_failed();
  if (!temp.commit(destination)) return export_failed();
  return {};
}

Result<std::optional<std::string>> export_diagnostic_logs(const Host &host, const Diagnostics &log) {
  SaveDialogRequest request{default_export_file_name(support::system_now()), "ZIP", "zip"};
  // Without a dialog the default answer is `std::monostate`, which is reported as a cancel: a
  // success without a path.
  SaveAnswer answer = host.save_dialog ? host.save_dialog(request) : SaveAnswer{};
  std::filesystem::path destination;
  if (std::holds_alternative<std::monostate>(answer)) return std::optional<std::string>{};
  if (auto *path = std::get_if<SavePath>(&answer)) {
    destination = path->path;
  } else {
    auto from_url = file_url_path(std::get<SaveUrl>(answer).url);
    if (!from_url) return export_failed();
    destination = *from_url;
  }
  // Tested before anything is written, because the rename would replace a session file that has
  // the chosen name.
  if (log.log_directory() && is_inside(destination, *log.log_directory())) {
    return fail(codes::kExportDestinationInvalid.data(), kLogErrorMessage);
  }
  auto snapshot = log.snapshot();
  if (!snapshot) return export_failed();
  if (auto written = export_zip(snapshot->path(), destination); !written) return std::unexpected(written.error());
  return std::optional<std::string>(support::to_valid_utf8(destination.native()));
}

Result<std::vector<std::uint8_t>> feedback_archive(const Diagnostics &log) {
  auto snapshot = log.snapshot();
  if (!snapshot) return export_failed();
  std::error_code error;
  // `mkdtemp` fills in the six X's in place, so the text must be mutable. The new directory is
  // separate from the snapshot, which keeps the archive out of its own input listing.
  auto pattern = (std::filesystem::temp_directory_path(error) / "quorvel-feedback-XXXXXX").string();
  if (error || ::mkdtemp(pattern.data()) == nullptr) return export_failed();
  SnapshotDirectory holder{std::filesystem::path(pattern)};
  auto archive = holder.path() / kFeedbackArchiveName;
  if (auto written = export_zip(snapshot->path(), archive); !written) return std::unexpected(written.error());
  std::ifstream in(archive, std::ios::binary);
  if (!in) return export_failed();
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is expected here; only a read error sets `bad`.
  if (in.bad()) return export_failed();
  return bytes;
}

VoidResult open_diagnostic_log_directory(const Host &host, const std::optional<std::filesystem::path> &log_directory) {
  if (!log_directory) return fail(codes::kDirectoryUnavailable.data(), kLogErrorMessage);
  if (!host.open_path || !host.open_path(support::to_valid_utf8(log_directory->native()))) {
    return fail(codes::kOpenFailed.data(), kLogErrorMessage);
  }
  return {};
}

}  // namespace diagnostics
