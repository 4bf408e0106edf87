// Files opened from outside: launch arguments, a second launch's arguments, files the desktop
// asks us to open and files dropped on the main window. Each file gets a random single-use token;
// the page learns of waiting batches and reads each file once, against its token. The page can
// therefore read only files the user opened, once each, only books, only regular files, and only
// below the size limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/native_error.h"

namespace external_files {

inline constexpr std::string_view kExternalFilesEvent = "quorvel://external-files";
// Files dragged over the main window: {"type": "enter" | "leave" | "drop"}, as the drag happens.
inline constexpr std::string_view kWindowDragEvent = "quorvel://window-drag";
inline constexpr std::uint64_t kReadLimit = 209'715'200;  // 200 MiB; a file of this size is refused

struct ExternalFile {
  std::string token;
  std::string name;
};

struct OpenBatch {
  std::string source;  // "open" or "drop"
  std::vector<ExternalFile> files;
};

nlohmann::ordered_json to_json(const OpenBatch &batch);
nlohmann::ordered_json to_json(const std::vector<OpenBatch> &batches);

// True when the file name's last extension is a book extension (ASCII case-insensitive).
bool is_book_path(const std::filesystem::path &path);

// The book paths among launch arguments: the first argument (the program) is skipped, and so are
// options ("-…"), links ("…://…") and non-book names; relative paths are joined to `working_dir`.
std::vector<std::filesystem::path> argument_paths(const std::vector<std::string> &arguments,
                                                  const std::filesystem::path &working_dir);

// A file: URL (or any hierarchical URL without a host or with host "localhost") as a local path,
// percent-decoded; nullopt when it does not convert.
std::optional<std::filesystem::path> file_url_path(std::string_view url);

// The inbox. Safe from several threads; file work never happens under its mutex.
class ExternalFiles {
 public:
  void enqueue(const std::vector<std::filesystem::path> &paths, std::string_view source);
  std::vector<OpenBatch> take_pending();
  void release(const std::vector<std::string> &tokens);
  // Uses the token up, then reads the file's bytes (checks: book, regular file, size limit).
  Result<std::string> read(std::string_view token);

 private:
  std::mutex mutex_;
  std::vector<OpenBatch> pending_;
  std::unordered_map<std::string, std::filesystem::path> files_;
};

}  // namespace external_files
