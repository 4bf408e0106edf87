/*
 * Installs small zip trees into temporary roots and checks what is on disk afterwards. The tests
 * cover the normal sequence of versions, refusal of archives that must change nothing, an install
 * killed after each of its steps, and the start of the new launcher from a running process. Most
 * checks compare snapshots, maps from relative path to content, so a stray or missing entry shows
 * up as a difference. Forked children leave through _exit, so that the test framework and the
 * parent's temporary directories are not torn down twice.
 */
#include "updates/package_install.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "updates/update_fixtures.h"

namespace {

namespace fs = std::filesystem;
using updates_test::make_zip;
using updates_test::TempDir;
using updates_test::ZipItem;

std::span<const std::uint8_t> bytes(const std::string &text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// Every entry below `tree`: its relative path with a type mark and its content or link target.
std::map<std::string, std::string> snapshot(const fs::path &tree) {
  std::map<std::string, std::string> out;
  for (const auto &item : fs::recursive_directory_iterator(tree)) {
    const std::string name = fs::relative(item.path(), tree).string();
    // Links are tested first because is_directory follows them: bin-link would otherwise be noted
    // as a directory. The iterator does not descend into linked directories, so their content is
    // not listed twice.
    if (item.is_symlink()) {
      out[name] = "link:" + fs::read_symlink(item.path()).string();
    } else if (item.is_directory()) {
      out[name] = "dir";
    } else {
      out[name] = "file:" + updates_test::read_file(item.path());
    }
  }
  return out;
}

// A valid package whose contents differ by version. The last field is the Unix mode with its type
// digits: 04 for a directory, 010 for a file, 012 for a link, whose content is its target. The
// link "../../bin" climbs two levels from share/quorvel and so still ends inside the tree, which
// must be allowed.
std::vector<ZipItem> tree_of(const std::string &version) {
  return {
      {"bin/", "", 040755},
      {"bin/quorvel", "#!/bin/sh\necho " + version + "\n", 0104755},  // set-uid bit must go
      {"share/quorvel/VERSION", version, 0102644},                    // set-gid bit must go
      {"share/quorvel/data.bin", std::string(70000, 'x') + version, 0100600},
      {"lib/libquorvel.so.1", "library " + version, 0100644},
      {"lib/libquorvel.so", "libquorvel.so.1", 0120777},
      {"share/quorvel/bin-link", "../../bin", 0120777},
  };
}

updates::InstallLayout at(const fs::path &root, updates::InstallLimits limits = {}) {
  updates::InstallLayout layout;
  layout.root = root;
  layout.limits = limits;
  return layout;
}

mode_t mode_of(const fs::path &path) {
  // lstat looks at the entry itself, not at what a link points to.
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(PackageInstall, InstallsATreeAndSwitchesCurrentToIt) {
  TempDir dir;
  const fs::path root = dir.path() / "install";
  const std::string v1 = make_zip(tree_of("1.1.0"));
  ASSERT_TRUE(updates::install_package(at(root), "1.1.0", bytes(v1)));
  const fs::path first = updates::current_tree(root);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(fs::is_symlink(root / "current"));
  EXPECT_EQ(updates_test::read_file(first / "share/quorvel/VERSION"), "1.1.0");
  // The mask keeps the permission and set-id bits and drops the file type, so 0104755 in the
  // archive must come out as 0755.
  EXPECT_EQ(mode_of(first / "bin/quorvel") & 07777, 0755u);
  EXPECT_EQ(mode_of(first / "share/quorvel/VERSION") & 07777, 0644u);
  EXPECT_EQ(mode_of(first / "share/quorvel/data.bin") & 07777, 0600u);
  EXPECT_EQ(fs::read_symlink(first / "lib/libquorvel.so"), "libquorvel.so.1");
  EXPECT_EQ(updates_test::read_file(first / "lib/libquorvel.so"), "library 1.1.0");

  ASSERT_TRUE(updates::install_package(at(root), "1.2.0", bytes(make_zip(tree_of("1.2.0")))));
  const fs::path second = updates::current_tree(root);
  EXPECT_NE(second, first);
  EXPECT_EQ(updates_test::read_file(second / "share/quorvel/VERSION"), "1.2.0");
  EXPECT_TRUE(fs::exists(first)) << "the tree in use until now stays for the running process";

  // The third install is the first that may delete a tree: 1.1.0 goes, while 1.2.0 stays as the
  // previous one.
  ASSERT_TRUE(updates::install_package(at(root), "1.3.0", bytes(make_zip(tree_of("1.3.0")))));
  EXPECT_FALSE(fs::exists(first)) << "trees older than the previous one are removed";
  EXPECT_TRUE(fs::exists(second));
}

// Refused before `current` switches: entries that could reach outside the tree, and a tree
// without a launcher that can start (the next start would have nothing to run).
TEST(PackageInstall, RefusesEveryEntryThatCouldReachOutsideOrATreeThatCannotStartAndInstallsNothing) {
  struct Case {
    const char *name;
    std::vector<ZipItem> items;
    bool without_launcher = false;  // the tree's own bin/quorvel is left out
  };
  // The rows are added to an otherwise valid tree. "bin/../../escaped" goes one level down and two
  // up. "here/.." looks like the tree itself when shortened as text, but `here` links to the tree,
  // so following it ends in the tree's parent. "./a" and "a" name the same path, and quorvel-real
  // is not in the archive.
  const std::vector<Case> cases = {
      {"parent climb", {{"../escaped", "x"}}},
      {"inner climb", {{"bin/../../escaped", "x"}}},
      {"absolute name", {{"/tmp/escaped", "x"}}},
      {"absolute link", {{"etc", "/etc", 0120777}}},
      {"link climbing out", {{"sub/", "", 040755}, {"sub/up", "../..", 0120777}}},
      {"link to the root's parent via a link", {{"here", ".", 0120777}, {"out", "here/..", 0120777}}},
      {"write through a link", {{"dir", "share", 0120777}, {"dir/escaped", "x"}}},
      {"entry below a file", {{"a", "x"}, {"a/b", "y"}}},
      {"duplicate entry", {{"a", "x"}, {"./a", "y"}}},
      {"character device", {{"dev", "", 020644}}},
      {"block device", {{"disk", "", 060644}}},
      {"fifo", {{"pipe", "", 010644}}},
      {"socket", {{"sock", "", 0140644}}},
      {"empty link target", {{"l", "", 0120777}}},
      {"no launcher", {}, true},
      {"launcher that is not executable", {{"bin/quorvel", "#!/bin/sh\n", 0100644}}, true},
      {"launcher that is a directory", {{"bin/quorvel/", "", 040755}}, true},
      {"launcher that is a link to nothing", {{"bin/quorvel", "quorvel-real", 0120777}}, true},
  };
  for (const Case &c : cases) {
    TempDir dir;
    // The root is one level below the temporary directory and the snapshots cover that whole
    // directory, so a file written beside the root is noticed as well.
    const fs::path root = dir.path() / "install";
    // A working install comes first, so the comparison below also proves that a refusal leaves the
    // current version and its link as they were.
    ASSERT_TRUE(updates::install_package(at(root), "1.1.0", bytes(make_zip(tree_of("1.1.0")))));
    const auto before = snapshot(dir.path());
    std::vector<ZipItem> items = tree_of("1.2.0");
    if (c.without_launcher) std::erase_if(items, [](const ZipItem &item) { return item.name == "bin/quorvel"; });
    items.insert(items.end(), c.items.begin(), c.items.end());
    const auto result = updates::install_package(at(root), "1.2.0", bytes(make_zip(items)));
    EXPECT_FALSE(result) << c.name;
    if (!result) {
      EXPECT_STREQ(result.error().code, updates::kPackageInvalid) << c.name << ": " << result.error().message;
    }
    EXPECT_EQ(snapshot(dir.path()), before) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/escaped"));
  }
}

TEST(PackageInstall, RefusesBrokenArchivesOversizeTreesAndBadVersionNames) {
  TempDir dir;
  const fs::path root = dir.path() / "install";
  const std::string good = make_zip(tree_of("1.2.0"));
  std::string damaged = good;
  damaged[damaged.find("library 1.2.0")] ^= 0x01;  // stored data: only the checksum can tell
  EXPECT_FALSE(updates::install_package(at(root), "1.2.0", bytes("not a zip")));
  EXPECT_FALSE(updates::install_package(at(root), "1.2.0", bytes(good.substr(0, good.size() / 2))));
  EXPECT_FALSE(updates::install_package(at(root), "1.2.0", bytes(damaged)));
  // Each limit is well below what the archive needs: it has seven entries, and data.bin alone
  // unpacks to more than 70000 bytes.
  EXPECT_FALSE(updates::install_package(at(root, {.max_entries = 3}), "1.2.0", bytes(good)));
  EXPECT_FALSE(updates::install_package(at(root, {.max_unpacked_bytes = 1000}), "1.2.0", bytes(good)));
  for (const char *version : {"", "../1.2.0", "1.2.0/x", ".hidden"})
    EXPECT_FALSE(updates::install_package(at(root), version, bytes(good))) << version;
  // Nothing was installed in this root before, so one accepted archive above would leave a current
  // tree. The same archive then installs, which shows that the limits and version names were what
  // got it refused.
  EXPECT_TRUE(updates::current_tree(root).empty());
  EXPECT_TRUE(updates::install_package(at(root), "1.2.0", bytes(good)));
}

// A child process installs and is killed right after one durable step; whatever the step,
// `current` names the old tree or the new one, whole, and the next install succeeds.
TEST(PackageInstall, AKilledInstallLeavesTheOldOrTheNewTreeWhole) {
  TempDir dir;
  const fs::path root = dir.path() / "install";
  const std::string old_zip = make_zip(tree_of("1.1.0"));
  const std::string new_zip = make_zip(tree_of("1.2.0"));
  // Complete installs in a directory of their own give the two trees that a killed install is
  // compared with.
  TempDir reference_dir;
  ASSERT_TRUE(updates::install_package(at(reference_dir.path() / "old"), "1.1.0", bytes(old_zip)));
  ASSERT_TRUE(updates::install_package(at(reference_dir.path() / "new"), "1.2.0", bytes(new_zip)));
  const auto old_tree = snapshot(updates::current_tree(reference_dir.path() / "old"));
  const auto new_tree = snapshot(updates::current_tree(reference_dir.path() / "new"));

  int seen_new = 0;
  // Round n kills the child in its nth on_step call. Once n exceeds the number of steps the child
  // finishes and exits normally, which ends the loop, so new steps are covered without changing
  // the test. The limit of 100 stops a loop that would never end.
  for (int kill_at = 1;; ++kill_at) {
    ASSERT_LT(kill_at, 100) << "the install never finished";
    std::error_code ignored;
    // Each round starts again from a plain 1.1.0 install, so leftovers of the last kill do not
    // influence it.
    fs::remove_all(root, ignored);
    ASSERT_TRUE(updates::install_package(at(root), "1.1.0", bytes(old_zip)));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int steps = 0;
      updates::InstallLayout layout = at(root);
      layout.on_step = [&](std::string_view) {
        // SIGKILL cannot be caught, so no destructor or handler of the child gets to tidy up.
        // `steps` is the child's own copy and starts at zero in every round.
        if (++steps == kill_at) ::raise(SIGKILL);
      };
      ::_exit(updates::install_package(layout, "1.2.0", bytes(new_zip)) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const auto now = snapshot(updates::current_tree(root));
    const bool is_old = now == old_tree;
    const bool is_new = now == new_tree;
    EXPECT_TRUE(is_old || is_new) << "killed at step " << kill_at;
    seen_new += is_new;
    // A normal exit means that no step was left to kill at: the install must have succeeded and
    // the new tree must be current.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_TRUE(is_new);
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status));
    // The next attempt cleans up what the killed one left and completes.
    ASSERT_TRUE(updates::install_package(at(root), "1.2.0", bytes(new_zip))) << "after kill at " << kill_at;
    EXPECT_EQ(snapshot(updates::current_tree(root)), new_tree);
  }
  EXPECT_GE(seen_new, 1);
}

}  // namespace

namespace {

TEST(PackageInstall, TheInstallationRootIsFoundFromTheExecutableAndRestartRunsTheNewTree) {
  // Both layouts lead to the root: <root>/versions/<name>/bin/quorvel and
  // <root>/current/bin/quorvel. Another directory layout or another program name gives no root.
  EXPECT_EQ(updates::installation_root_of("/opt/q/versions/1.2.0-ab12cd34/bin/quorvel"), fs::path("/opt/q"));
  EXPECT_EQ(updates::installation_root_of("/opt/q/current/bin/quorvel"), fs::path("/opt/q"));
  EXPECT_EQ(updates::installation_root_of("/opt/build/app/quorvel"), std::nullopt);
  EXPECT_EQ(updates::installation_root_of("/opt/q/versions/x/bin/other"), std::nullopt);

  TempDir dir;
  const fs::path root = dir.path() / "install";
  const fs::path out = dir.path() / "ran";
  // The launcher writes its first two arguments to a file, which proves both that it ran and that
  // the arguments arrived in order.
  const std::string script = "#!/bin/sh\necho \"new $1 $2\" > '" + out.string() + "'\n";
  ASSERT_TRUE(updates::install_package(at(root), "1.2.0", bytes(make_zip({{"bin/quorvel", script, 0100755}}))));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // On success the call does not return, because the launcher takes over the child process. The
  // status 0 checked below is then the script's own, and 99 would mean that the call came back.
  if (child == 0) {
    (void)updates::exec_current_launcher(root, {"book.epub", "--flag"});
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(updates_test::read_file(out), "new book.epub --flag\n");
  // Called in the test process itself: with no installed tree it must return false and replace
  // nothing.
  EXPECT_FALSE(updates::exec_current_launcher(dir.path() / "nothing", {}));
}

}  // namespace

namespace {

// The new instance starts only once the old process is gone.
TEST(PackageInstall, RestartStartsTheNewTreeAfterTheOldProcessEnded) {
  TempDir dir;
  const fs::path root = dir.path() / "install";
  const fs::path marker = dir.path() / "old-ended";
  const fs::path out = dir.path() / "ran";
  // The script reports whether the marker existed when it started. It writes to a .tmp file and
  // renames it, so the polling loop below never reads a half-written result.
  const std::string script = "#!/bin/sh\nif [ -e '" + marker.string() + "' ]; then s=after; else s=before; fi\n" +
                             "echo \"$s $1\" > '" + out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" +
                             out.string() + "'\n";
  ASSERT_TRUE(updates::install_package(at(root), "1.2.0", bytes(make_zip({{"bin/quorvel", script, 0100755}}))));
  const pid_t old_process = ::fork();
  ASSERT_GE(old_process, 0);
  if (old_process == 0) {
    // The old process lives on for 200 ms after asking for the restart and writes the marker just
    // before it ends. A launcher started too early would find no marker and report "before".
    if (!updates::restart_after_exit(root, {"book.epub"})) ::_exit(1);
    ::usleep(200'000);
    updates_test::write_file(marker, "x");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(old_process, &status, 0), old_process);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The test has no process id for the new launcher to wait on, so it polls for the file, at most
  // 400 times 50 ms, or 20 seconds.
  for (int i = 0; i < 400 && !fs::exists(out); ++i) ::usleep(50'000);
  EXPECT_EQ(updates_test::read_file(out), "after book.epub\n");
}

}  // namespace
