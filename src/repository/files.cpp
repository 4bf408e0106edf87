/*
 * Turns stored relative names into paths under the profile root and moves a book's files by
 * renames. A name is first judged as text by `safe_profile_file`; `existing_cover` then asks the
 * disk where any symbolic links lead. The two move helpers do their work through the `ChangeSteps`
 * they are given, and their results tell the caller what to rename back should its own later step
 * fail.
 */
#include <system_error>

#include "repository/internal.h"
#include "repository/repository.h"

namespace fs = std::filesystem;

namespace repository {

VoidResult ChangeSteps::create_directories(const fs::path &directory) {
  std::error_code error;
  // The returned bool is ignored: false without an error means that the directory was already
  // there.
  fs::create_directories(directory, error);
  if (error) return std::unexpected(NativeError::from_io(error));
  return {};
}

VoidResult ChangeSteps::rename(const fs::path &from, const fs::path &to) {
  std::error_code error;
  // A rename stays within one file system; across two it fails instead of copying.
  fs::rename(from, to, error);
  if (error) return std::unexpected(NativeError::from_io(error));
  return {};
}

ChangeSteps &real_change_steps() {
  static ChangeSteps steps;
  return steps;
}

// Works on the text alone, so the file need not exist and links go unnoticed. "covers//a.jpg"
// gives covers/a.jpg under the root, while "../a" and "./a" fail. An empty name gives the root
// itself.
Result<fs::path> safe_profile_file(const storage::ProfilePaths &paths, std::string_view relative) {
  auto invalid = [] { return fail(error_codes::kInvalidPath, "The managed book path is invalid."); };
  // A NUL would end the name early at the system call, naming another file than was checked.
  if (relative.find('\0') != std::string_view::npos) return invalid();
  fs::path given(relative);
  // Appending a rooted component with `/=` would discard `paths.root`.
  if (given.has_root_name() || given.has_root_directory()) return invalid();
  fs::path joined = paths.root;
  bool first = true;
  for (const auto &component : given) {
    const auto &name = component.native();
    // "a//b" and a trailing slash give empty components; an inner "." names nothing new.
    if (name.empty() || (name == "." && !first)) continue;
    if (name == "." || name == "..") return invalid();
    joined /= component;
    first = false;
  }
  return joined;
}

namespace detail {
namespace {

std::vector<fs::path> plain_components(const fs::path &path) {
  std::vector<fs::path> components;
  for (const auto &component : path) {
    if (!component.empty()) components.push_back(component);
  }
  return components;
}

}  // namespace

// A directory counts as inside itself. Comparing whole components keeps "/x/covers2" out of
// "/x/covers", which a plain string prefix would let in.
bool lies_inside(const fs::path &file, const fs::path &directory) {
  auto inner = plain_components(file);
  auto outer = plain_components(directory);
  // The sizes must be compared first: this form of `std::equal` reads as many components of
  // `inner` as `outer` has.
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::optional<fs::path> existing_cover(const storage::ProfilePaths &paths, std::string_view relative) {
  auto file = safe_profile_file(paths, relative);
  if (!file || !lies_inside(*file, paths.covers)) return std::nullopt;
  std::error_code error;
  // The usual cover is a plain file right inside covers/: one lstat settles it.
  if (file->parent_path() == paths.covers) {
    auto status = fs::symlink_status(*file, error);
    if (error) return std::nullopt;
    if (fs::is_regular_file(status)) return *file;
    if (!fs::is_symlink(status)) return std::nullopt;
  }
  // A symbolic link at any level may point anywhere; what counts is where it leads.
  fs::path resolved = fs::canonical(*file, error);
  if (error) return std::nullopt;
  // The covers directory is resolved as well, since a link above it would otherwise make the two
  // paths differ from their start.
  fs::path covers = fs::canonical(paths.covers, error);
  if (error || !lies_inside(resolved, covers) || resolved == covers) return std::nullopt;
  if (!fs::is_regular_file(resolved, error) || error) return std::nullopt;
  return resolved;
}

Result<bool> move_if_exists(ChangeSteps &steps, const fs::path &from, const fs::path &to) {
  std::error_code error;
  // The link itself is examined, so a dangling one still counts as existing and is moved.
  auto status = fs::symlink_status(from, error);
  if (error || status.type() == fs::file_type::not_found) return false;
  if (auto made = steps.create_directories(to.parent_path()); !made) return std::unexpected(made.error());
  if (auto moved = steps.rename(from, to); !moved) return std::unexpected(moved.error());
  return true;
}

Result<std::vector<std::pair<fs::path, fs::path>>> move_matching_covers(ChangeSteps &steps, const fs::path &covers,
                                                                        const fs::path &target,
                                                                        std::string_view local_book_id) {
  // The names are read first: renaming entries out of a directory while reading it may skip some.
  std::vector<fs::path> matching;
  std::error_code error;
  fs::directory_iterator entries(covers, error);
  if (error) return std::unexpected(NativeError::from_io(error));
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return std::unexpected(NativeError::from_io(error));
    const fs::path name = entries->path().filename();
    if (name.stem().native() == local_book_id) matching.push_back(name);
  }
  // A failed increment makes the iterator the end one, so the loop stops before its own check and
  // the error is picked up here.
  if (error) return std::unexpected(NativeError::from_io(error));

  std::vector<std::pair<fs::path, fs::path>> moved;
  for (const auto &name : matching) {
    auto from = covers / name;
    auto to = target / name;
    if (auto renamed = steps.rename(from, to); !renamed) {
      // Results of the undo are dropped so that the caller gets the error that started it.
      for (auto undo = moved.rbegin(); undo != moved.rend(); ++undo) (void)steps.rename(undo->second, undo->first);
      return std::unexpected(renamed.error());
    }
    moved.emplace_back(std::move(from), std::move(to));
  }
  return moved;
}

}  // namespace detail
}  // namespace repository
