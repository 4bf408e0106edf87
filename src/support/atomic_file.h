// Atomic file replacement: a temporary file in the target's directory is written, optionally
// synced, and renamed over the target, so a crash at any moment leaves the old or the new file.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string_view>

#include "error/native_error.h"

namespace support {

struct AtomicWriteOptions {
  bool fsync = false;  // sync the file before the rename and the directory after it
  mode_t mode = 0644;  // permissions of the new file (applied before any byte is written)
};

// Replaces `target` with `contents`. The temporary file is named ".<target name>.<random>.tmp";
// on failure it is removed and the target is unchanged. Errors are FILE_OPERATION_FAILED.
VoidResult write_file_atomically(const std::filesystem::path &target, std::string_view contents,
                                 AtomicWriteOptions options = {});

// Moves an already written file `source` (in the same file system) over `target`, syncing
// `source` and the directory first when `fsync` is set.
VoidResult replace_file(const std::filesystem::path &source, const std::filesystem::path &target, bool fsync);

// True for names made by write_file_atomically for a temporary file.
bool is_atomic_temp_name(std::string_view file_name);

// Syncs a directory's entry list.
VoidResult sync_directory(const std::filesystem::path &directory);

}  // namespace support
