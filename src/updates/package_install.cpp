/*
 * Turns a zip archive held in memory into a new versioned directory tree and switches the
 * `current` link to it. The whole archive is first checked into a plan of entries; the plan is
 * then unpacked into a staging directory, which is renamed to its final name before `current` is
 * replaced. That order matters: the link must not name a tree whose content and directory name
 * have not been synced. Older trees are deleted last. The remaining functions find the tree in
 * use, derive the installation root from an executable's path, and start the launcher through
 * `current`, either in place or from a forked helper.
 */
#include "updates/package_install.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "support/uuid.h"

namespace updates {
namespace {

namespace fs = std::filesystem;

// The kind decides the unpacking pass: directories and files are made in the first one, links in
// the second. It also tells plan_entries which paths may have children.
enum class Kind { directory, file, link };

// One checked archive member. `path` has been through split_name and join, so joining it to the
// staging directory cannot climb out; `link_target` is filled for links only, and `mode` is
// applied to files and directories only.
struct Entry {
  zip_uint64_t index = 0;
  std::string path;  // normalised, relative, without trailing '/'
  Kind kind = Kind::file;
  mode_t mode = 0644;
  std::string link_target;
};

// Counted in bytes, without a terminator.
constexpr std::size_t kMaxLinkTarget = 4096;

std::unexpected<NativeError> refuse(std::string message) { return fail(kPackageInvalid, std::move(message)); }

// The default argument reads errno at the call. A caller that cleans up first has to save errno
// and pass it in, because close, unlink or a recursive removal may overwrite it.
std::unexpected<NativeError> io_failure(std::string what, const fs::path &path, int error = errno) {
  return fail(NativeError::from_io_text(what + " " + path.string() + ": " + std::strerror(error)));
}

// zip_discard frees the archive without writing anything back; it also releases the source that a
// successful open took over.
struct ZipCloser {
  void operator()(zip_t *archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t *file) const { zip_fclose(file); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Owns one descriptor. Copying is deleted so that the same number is not closed twice, and a
// negative value from a failed open is simply not closed.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The first eight characters of a random UUID's text. They give a second install of the same
// version its own directory, so the tree in use is not the target of the rename.
std::string random_suffix() { return support::Uuid::random_v4().to_string().substr(0, 8); }

// The version becomes part of a directory name, so '/' must not pass. A leading '.' is refused
// because remove_leftovers and prune_versions treat dotted names specially: prune_versions would
// skip such a tree.
bool valid_version_name(std::string_view version) {
  if (version.empty() || version.size() > 64 || version.front() == '.') return false;
  for (const char c : version) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Splits an archive name into components, dropping empty and "." ones; nullopt for a name
// that is absolute or climbs with "..".
std::optional<std::vector<std::string>> split_name(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    const auto end = name.find('/');
    const std::string_view part = name.substr(0, end);
    if (part == "..") return std::nullopt;
    // "a//./b/" and "a/b" both yield {"a", "b"}, which lets later steps compare paths by text.
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return parts;
}

// Joins the first `count` components, so a smaller count gives an ancestor: {"a", "b", "c"} with 2
// gives "a/b". `count` must not exceed the number of parts.
std::string join(const std::vector<std::string> &parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

Result<std::string> read_small_entry(zip_t *archive, zip_uint64_t index, std::size_t limit) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return refuse("A link entry cannot be read.");
  // One byte more than the limit tells a target of exactly the limit from a longer one: with 4096
  // the buffer holds 4097 bytes, and a 4097th byte read means refusal.
  std::string data(limit + 1, '\0');
  std::size_t used = 0;
  while (used < data.size()) {
    const auto n = zip_fread(file.get(), data.data() + used, data.size() - used);
    if (n < 0) return refuse("A link entry is damaged.");
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return refuse("A link target is too long.");
  data.resize(used);
  return data;
}

// Reads the archive's directory into a checked plan. Nothing is written here.
Result<std::vector<Entry>> plan_entries(zip_t *archive, const InstallLimits &limits) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries)
    return refuse("The package has too many entries.");
  std::vector<Entry> entries;
  // Keyed by normalised path; serves to find duplicates now and to look up parents and link
  // targets in the second pass.
  std::map<std::string, Kind> kinds;
  std::uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return refuse("A package entry cannot be read.");
    const std::string_view name = st.name;
    const auto parts = split_name(name);
    if (!parts) return refuse("The package entry \"" + std::string(name) + "\" leaves the installation directory.");
    // Names such as "./" have no components left; the staging directory already stands for them.
    if (parts->empty()) continue;  // the tree's root itself

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
    // Unix archives keep st_mode in the upper 16 bits: attributes 0x81ED0000 give 0x81ED, octal
    // 0100755, a regular file with mode 0755. For another system the mode is taken as 0, and the
    // name's trailing '/' then decides between directory and file.
    const mode_t unix_mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    const mode_t type = unix_mode & S_IFMT;
    Entry entry;
    entry.index = static_cast<zip_uint64_t>(i);
    entry.path = join(*parts, parts->size());
    if (type == S_IFDIR || (type == 0 && name.ends_with('/'))) {
      entry.kind = Kind::directory;
      // The owner's rights are added so that the tree can still be entered and later deleted: 0555
      // becomes 0755.
      entry.mode = type ? ((unix_mode & 0777) | 0700) : 0755;
    } else if (type == S_IFREG || type == 0) {
      entry.kind = Kind::file;
      entry.mode = type ? (unix_mode & 0777) : 0644;  // no set-id or sticky bits
    } else if (type == S_IFLNK) {
      entry.kind = Kind::link;
    } else {
      return refuse("The package entry \"" + entry.path + "\" is not a file, directory or link.");
    }
    // The mode says regular file while the name says directory, so neither reading is chosen.
    if (entry.kind == Kind::file && name.ends_with('/'))
      return refuse("The package entry \"" + entry.path + "\" is ambiguous.");
    // An early check on the sizes the archive declares, before anything is written. write_file
    // counts the bytes that really come out, since the two may differ.
    if (entry.kind == Kind::file && (st.valid & ZIP_STAT_SIZE)) declared += st.size;
    if (declared > limits.max_unpacked_bytes) return refuse("The package unpacks to more than the allowed size.");
    if (entry.kind == Kind::link) {
      auto target = read_small_entry(archive, entry.index, kMaxLinkTarget);
      if (!target) return fail(target.error());
      entry.link_target = std::move(*target);
    }
    // Paths are compared after normalising, so "a/b" and "a//b" count as the same entry.
    if (!kinds.emplace(entry.path, entry.kind).second)
      return refuse("The package entry \"" + entry.path + "\" appears twice.");
    entries.push_back(std::move(entry));
  }

  // A second pass is needed because an archive may list a child before its parent, or a link
  // before its target; only now is `kinds` complete.
  for (const Entry &entry : entries) {
    const auto parts = *split_name(entry.path);
    // No entry may live below a file or a link: a link there would redirect the write.
    for (std::size_t n = 1; n < parts.size(); ++n) {
      // A parent missing from the map is allowed: unpack creates it as a directory.
      const auto parent = kinds.find(join(parts, n));
      if (parent != kinds.end() && parent->second != Kind::directory)
        return refuse("The package entry \"" + entry.path + "\" lies below a file or link.");
    }
    if (entry.kind != Kind::link) continue;
    const std::string &target = entry.link_target;
    if (target.empty() || target.find('\0') != std::string::npos || target.starts_with('/'))
      return refuse("The link \"" + entry.path + "\" has an absolute or empty target.");
    // Resolve the target by name from the link's directory. Passing through another link
    // would make the names lie about where ".." leads, so it is refused as well.
    std::vector<std::string> at(parts.begin(), parts.end() - 1);
    // Example: the link "lib/x" starts at {"lib"}. Target "../bin/y" pops to {} and ends at
    // {"bin", "y"}, inside the tree; "../../y" meets the second ".." with nothing left to pop and
    // is refused.
    std::string_view rest = target;
    while (!rest.empty()) {
      const auto end = rest.find('/');
      const std::string_view part = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (at.empty()) return refuse("The link \"" + entry.path + "\" points outside the installation directory.");
        at.pop_back();
        continue;
      }
      at.emplace_back(part);
      const auto found = kinds.find(join(at, at.size()));
      // Only a component with more text after it counts as passed through. The last one may itself
      // be a link, as that link gets the same check in its own turn.
      if (!rest.empty() && found != kinds.end() && found->second == Kind::link)
        return refuse("The link \"" + entry.path + "\" passes through another link.");
    }
  }
  return entries;
}

// Opening read-only is enough for fsync. Callers pass O_DIRECTORY to make the names inside a
// directory durable, which syncing the files alone does not promise.
VoidResult sync_path(const fs::path &path, int flags) {
  Fd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return io_failure("Could not open", path);
  if (::fsync(fd.fd) != 0) return io_failure("Could not sync", path);
  return {};
}

VoidResult make_directories(const fs::path &directory) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return fail(NativeError::from_io(error));
  return {};
}

// `unpacked` is shared by the whole package, so the size limit applies to the sum of the files and
// not to each one.
VoidResult write_file(zip_t *archive, const Entry &entry, const fs::path &target, std::uint64_t &unpacked,
                      const InstallLimits &limits) {
  std::unique_ptr<zip_file_t, ZipFileCloser> source(zip_fopen_index(archive, entry.index, 0));
  if (!source) return refuse("The package entry \"" + entry.path + "\" cannot be opened.");
  // O_EXCL makes an existing name an error instead of overwriting it. The file stays private to
  // its owner until its content is complete.
  Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd < 0) return io_failure("Could not create", target);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const auto n = zip_fread(source.get(), buffer.data(), buffer.size());
    if (n < 0) return refuse("The package entry \"" + entry.path + "\" is damaged.");
    if (n == 0) break;
    unpacked += static_cast<std::uint64_t>(n);
    if (unpacked > limits.max_unpacked_bytes) return refuse("The package unpacks to more than the allowed size.");
    // A write may take only part of the buffer: if 40000 of 65536 bytes go out, the next call
    // starts at offset 40000 with 25536 left. An interrupted call is repeated with the same range.
    for (zip_int64_t written = 0; written < n;) {
      const auto w = ::write(fd.fd, buffer.data() + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return io_failure("Could not write", target);
      written += w;
    }
  }
  // The mode is set explicitly because the one given to open is narrowed by the umask. It comes
  // before fsync so that the sync covers it too.
  if (::fchmod(fd.fd, entry.mode) != 0) return io_failure("Could not set the mode of", target);
  if (::fsync(fd.fd) != 0) return io_failure("Could not sync", target);
  return {};
}

void step(const InstallLayout &layout, std::string_view name) {
  if (layout.on_step) layout.on_step(name);
}

// Unpacks every entry below `staging` and syncs it; links come last so that no entry is ever
// written through one.
VoidResult unpack(zip_t *archive, const std::vector<Entry> &entries, const fs::path &staging,
                  const InstallLayout &layout) {
  std::vector<fs::path> directories{staging};
  std::uint64_t unpacked = 0;
  for (const Entry &entry : entries) {
    const fs::path target = staging / entry.path;
    // An archive need not list its directories, so a file's parents are created here on demand.
    if (auto made = make_directories(entry.kind == Kind::directory ? target : target.parent_path()); !made) return made;
    if (entry.kind == Kind::directory) {
      directories.push_back(target);
    } else if (entry.kind == Kind::file) {
      if (auto written = write_file(archive, entry, target, unpacked, layout.limits); !written) return written;
      directories.push_back(target.parent_path());
      step(layout, "file");
    }
  }
  for (const Entry &entry : entries) {
    if (entry.kind != Kind::link) continue;
    const fs::path target = staging / entry.path;
    if (::symlink(entry.link_target.c_str(), target.c_str()) != 0)
      return io_failure("Could not create the link", target);
    directories.push_back(target.parent_path());
    step(layout, "link");
  }
  // Directories were created with the umask's default mode; the planned modes are applied once the
  // content is in place and before the directories are synced.
  for (const Entry &entry : entries) {
    if (entry.kind == Kind::directory && ::chmod((staging / entry.path).c_str(), entry.mode) != 0)
      return io_failure("Could not set the mode of", staging / entry.path);
  }
  // Deepest first, so that each directory's entry in its parent is synced after its content.
  std::sort(directories.begin(), directories.end());
  // A directory was added once for each file or link in it; without this step it would be synced
  // as many times.
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    if (auto synced = sync_path(*it, O_DIRECTORY); !synced) return synced;
  }
  return {};
}

// Every start runs the tree's launcher: a tree without a launcher that can be started would be
// made current and leave the next start with nothing to run. Links inside the tree are followed
// (they were checked to stay inside it).
VoidResult check_launcher(const fs::path &tree) {
  const fs::path launcher = tree / kLauncher;
  struct stat st;
  // A file entry without a Unix mode was given 0644, so an archive that carries no Unix modes
  // fails here for want of the execute bit.
  if (::stat(launcher.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return refuse("The package has no launcher \"" + std::string(kLauncher) + "\" that can be started.");
  return {};
}

// For cleanup where a failure must not hide the real result. A link is removed itself, not what it
// points to.
void remove_quietly(const fs::path &path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Leftovers of an interrupted install: staging trees and temporary links.
void remove_leftovers(const fs::path &root) {
  std::error_code error;
  for (const auto &item : fs::directory_iterator(root / "versions", error)) {
    if (item.path().filename().string().starts_with(".staging-")) remove_quietly(item.path());
  }
  for (const auto &item : fs::directory_iterator(root, error)) {
    if (item.path().filename().string().starts_with(".current-")) remove_quietly(item.path());
  }
}

// Keeps the new tree and the one it replaced; older trees go.
void prune_versions(const fs::path &root, const fs::path &keep_new, const fs::path &keep_old) {
  std::error_code error;
  for (const auto &item : fs::directory_iterator(root / "versions", error)) {
    const auto name = item.path().filename();
    if (name == keep_new.filename() || (!keep_old.empty() && name == keep_old.filename())) continue;
    if (name.string().starts_with(".")) continue;
    remove_quietly(item.path());
  }
}

}  // namespace

// The link text is relative, so it is resolved against the root and not the working directory. A
// missing link, an entry that is not a link and a link to a missing directory all give an empty
// path.
fs::path current_tree(const fs::path &root) {
  std::error_code error;
  const fs::path target = fs::read_symlink(root / "current", error);
  if (error || target.empty()) return {};
  const fs::path tree = root / target;
  return fs::is_directory(tree, error) ? tree : fs::path{};
}

// Works on the names alone and does not touch the disk. For
// "/opt/app/versions/1.2.0-ab12cd34/bin/quorvel" the tree is the version directory, its parent is
// "versions", and the result is "/opt/app".
std::optional<fs::path> installation_root_of(const fs::path &executable) {
  const fs::path bin = executable.parent_path();
  if (executable.filename() != "quorvel" || bin.filename() != "bin") return std::nullopt;
  const fs::path tree = bin.parent_path();
  if (tree.filename() == "current") return tree.parent_path();
  if (tree.parent_path().filename() == "versions") return tree.parent_path().parent_path();
  return std::nullopt;
}

namespace {

// The launcher of the current tree with `arguments`, as execv takes them. `owned` keeps the
// texts that `argv` points into.
struct LauncherCommand {
  LauncherCommand(const fs::path &root, const std::vector<std::string> &arguments)
      : launcher(root / "current" / kLauncher), owned{launcher.string()} {
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    // Pointers are taken only after `owned` has its final size, because growing the vector would
    // move the strings. A copy of this struct would still point into the original's texts.
    for (auto &argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);
  }
  // Declared before `owned`, whose initialiser reads it. The path goes through `current`, so the
  // tree is chosen when execv runs, not when this is built.
  fs::path launcher;
  std::vector<std::string> owned;
  std::vector<char *> argv;
};

}  // namespace

VoidResult exec_current_launcher(const fs::path &root, const std::vector<std::string> &arguments) {
  LauncherCommand command(root, arguments);
  ::execv(command.launcher.c_str(), command.argv.data());
  // A successful execv does not return, so reaching this line means failure, with errno set by it.
  return io_failure("Could not start", command.launcher);
}

VoidResult restart_after_exit(const fs::path &root, const std::vector<std::string> &arguments) {
  // Everything the helper needs is made before the fork: after it only async-signal-safe calls.
  LauncherCommand command(root, arguments);
  const fs::path &launcher = command.launcher;
  char *const *argv = command.argv.data();
  int pipe_fds[2];
  // Close-on-exec on both ends keeps programs started by this process from inheriting the write
  // end, which would hold the helper back after this process has gone.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return io_failure("Could not prepare the restart of", launcher);
  const pid_t helper = ::fork();
  if (helper < 0) {
    const int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return io_failure("Could not prepare the restart of", launcher, error);
  }
  // The helper must close its own copy of the write end, or its read would never see end of file.
  // setsid detaches it from the caller's session.
  if (helper == 0) {
    ::close(pipe_fds[1]);
    ::setsid();
    // The write end lives in this process only; end of file means it has exited.
    char byte;
    // Nothing is written to the pipe, so read blocks until it returns 0 at end of file. An
    // interrupted read is retried; another error ends the wait and the launcher is started anyway.
    while (::read(pipe_fds[0], &byte, 1) != 0) {
      if (errno != EINTR) break;
    }
    ::execv(launcher.c_str(), argv);
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  // pipe_fds[1] stays open until this process ends (closed on exec for any program it starts).
  return {};
}

VoidResult install_package(const InstallLayout &layout, std::string_view version,
                           std::span<const std::uint8_t> package) {
  if (!valid_version_name(version)) return refuse("The update version cannot name a directory.");
  const fs::path &root = layout.root;
  const fs::path current = root / "current";
  // lstat looks at the entry itself. A missing `current` is fine and means a first install; a real
  // file or directory there is refused before anything is changed.
  struct stat current_stat;
  if (::lstat(current.c_str(), &current_stat) == 0 && !S_ISLNK(current_stat.st_mode))
    return fail(
        NativeError::from_io_text("The installation's current entry is not a symbolic link: " + current.string()));
  if (auto made = make_directories(root / "versions"); !made) return made;
  remove_leftovers(root);

  zip_error_t zip_error;
  zip_error_init(&zip_error);
  // The 0 tells libzip not to free the buffer, which stays the caller's. `package` must therefore
  // outlive the archive, as it does within this call.
  zip_source_t *source = zip_source_buffer_create(package.data(), package.size(), 0, &zip_error);
  if (!source) return refuse("The package cannot be read.");
  ZipPtr archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &zip_error));
  if (!archive) {
    // A failed open leaves the source with the caller, while a successful one passes it to the
    // archive. The error text is copied before zip_error_fini releases it.
    zip_source_free(source);
    const std::string text = zip_error_strerror(&zip_error);
    zip_error_fini(&zip_error);
    return refuse("The package is not a valid archive: " + text);
  }
  zip_error_fini(&zip_error);
  // Planning comes before the staging directory is made, so a refused archive leaves no tree
  // behind.
  auto entries = plan_entries(archive.get(), layout.limits);
  if (!entries) return fail(entries.error());

  const std::string name = std::string(version) + "-" + random_suffix();
  // Staging lies beside the final name, on the same file system, so the later rename is a single
  // step and not a copy.
  const fs::path staging = root / "versions" / (".staging-" + name);
  if (::mkdir(staging.c_str(), 0755) != 0) return io_failure("Could not create", staging);
  if (auto unpacked = unpack(archive.get(), *entries, staging, layout); !unpacked) {
    remove_quietly(staging);
    return unpacked;
  }
  if (auto launcher = check_launcher(staging); !launcher) {
    remove_quietly(staging);
    return launcher;
  }
  step(layout, "staged");

  const fs::path tree = root / "versions" / name;
  if (::rename(staging.c_str(), tree.c_str()) != 0) {
    const int error = errno;
    remove_quietly(staging);
    return io_failure("Could not move the new version to", tree, error);
  }
  // The new name must be durable before `current` refers to it; otherwise a crash could leave the
  // link naming a directory that is not there.
  if (auto synced = sync_path(root / "versions", O_DIRECTORY); !synced) return synced;
  step(layout, "renamed");

  // Read before the switch: afterwards `current` names the new tree, and prune_versions would
  // delete the one just replaced.
  const fs::path previous = current_tree(root);
  const fs::path temporary_link = root / (".current-" + random_suffix());
  const std::string link_text = "versions/" + name;
  // symlink cannot replace an existing name, so the link is made under a temporary one and renamed
  // over `current`, which leaves no moment without a link. Its relative text keeps working if the
  // root is moved.
  if (::symlink(link_text.c_str(), temporary_link.c_str()) != 0) return io_failure("Could not create", temporary_link);
  if (::rename(temporary_link.c_str(), current.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary_link.c_str());
    return io_failure("Could not switch", current, error);
  }
  // The switch is made durable before older trees are deleted.
  if (auto synced = sync_path(root, O_DIRECTORY); !synced) return synced;
  step(layout, "switched");
  prune_versions(root, tree, previous);
  return {};
}

}  // namespace updates
