// Installation of an update package on Linux: a zip archive of the whole application tree.
//
// Layout under the installation root:
//   versions/<version>-<random>/…   one complete tree per installed version
//   current -> versions/<…>         the version in use, a relative symbolic link
// A package is unpacked into a staging directory, every file and directory is synced, the
// staging directory is renamed to its versioned name and `current` is replaced by rename, so a
// crash at any moment leaves `current` naming either the old or the new tree, each whole.
//
// Entries that could reach outside the new tree are refused, and so is the whole package:
// absolute names, "..", links whose target is absolute or leaves the tree (or passes through
// another link), devices, fifos and sockets; so is a tree without the launcher (kLauncher, a
// regular file its owner may execute), before `current` is switched to it. Set-user-id,
// set-group-id and sticky bits are dropped. Not safe to call concurrently for the same root (the
// update manager admits one install at a time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/native_error.h"

namespace updates {

inline constexpr const char *kPackageInvalid = "UPDATE_PACKAGE_INVALID";

struct InstallLimits {
  std::uint64_t max_entries = 200'000;
  std::uint64_t max_unpacked_bytes = 8ull << 30;
};

struct InstallLayout {
  std::filesystem::path root;
  InstallLimits limits{};
  // Called after each durable step (a file written, the tree staged, renamed, switched);
  // crash tests end the process there. Empty in the application.
  std::function<void(std::string_view step)> on_step;
};

// Unpacks `package` as a new version of the tree and makes it current. The version text names
// the new directory and must consist of letters, digits, '.', '-' and '_'. On failure nothing
// but leftovers in "versions/.staging-*" remains (removed by the next install) and `current` is
// unchanged. Errors: UPDATE_PACKAGE_INVALID for a refused archive, FILE_OPERATION_FAILED else.
VoidResult install_package(const InstallLayout &layout, std::string_view version,
                           std::span<const std::uint8_t> package);

// The tree `current` names, or an empty path when there is none.
std::filesystem::path current_tree(const std::filesystem::path &root);

// Every tree starts the application through this launcher.
inline constexpr std::string_view kLauncher = "bin/quorvel";

// The installation root of a program running from `executable` when it lies at
// "<root>/versions/<tree>/bin/quorvel" (or "<root>/current/bin/quorvel"); else nullopt, as for
// a development build, which is never updated in place.
std::optional<std::filesystem::path> installation_root_of(const std::filesystem::path &executable);

// Replaces the process image with the current tree's launcher, passing `arguments` (without
// the program name). Returns only on failure (FILE_OPERATION_FAILED).
VoidResult exec_current_launcher(const std::filesystem::path &root, const std::vector<std::string> &arguments);

// Restarts into the installed version once this process has ended: a detached helper process
// waits until this one is gone (so that the new instance does not hand its launch over to the
// old one) and then starts the current tree's launcher with `arguments`. The caller requests
// its own exit afterwards. Safe to call from any thread; FILE_OPERATION_FAILED when the helper
// cannot be started.
VoidResult restart_after_exit(const std::filesystem::path &root, const std::vector<std::string> &arguments);

}  // namespace updates
