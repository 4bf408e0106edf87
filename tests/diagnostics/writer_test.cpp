// The file side of the log: names, listing, retention, rotation, snapshots, failures.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <sys/statvfs.h>

#include "diagnostics/log_files.h"
#include "diagnostics/session_log.h"
#include "diagnostics/shared.h"
#include "support/uuid.h"
#include "test_util.h"

namespace diagnostics {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Has the usual 36 characters, which the name test counts on.
constexpr std::string_view kUuid = "0f1e2d3c-4b5a-4697-8877-665544332211";

// The waits are long so that a slow machine does not turn a flush or snapshot into a failure. The
// default size, 10 MiB, is also the bound that the stress test checks.
Options waiting_options(std::uint64_t file_size_limit = 10'485'760) {
  Options options;
  options.file_size_limit = file_size_limit;
  options.flush_wait = 20s;
  options.snapshot_wait = 20s;
  return options;
}

// An entry whose queued line (line feed included) is exactly `length` bytes for `log`.
Entry entry_of_length(const Diagnostics &log, std::size_t length, Level level = Level::info) {
  // Serialized once with an empty pad to measure the fixed part. The session id is taken from
  // `log` so that the measured line has the same id as the session's own.
  Entry entry{"2025-01-02T03:04:05.678Z", level,        "native",     "app", "app.test",
              log.status().session_id,    std::nullopt, {{"pad", ""}}};
  std::size_t base = entry.serialize().size() + 1;
  // Each 'p' takes one byte in JSON, so a base of 200 and a length of 250 need 50 of them.
  // `length` must be at least `base`; below it the unsigned subtraction wraps and the string
  // constructor throws.
  entry.metadata["pad"] = std::string(length - base, 'p');
  return entry;
}

// `n` is the last digit of the day, so old_name(3) starts with "quorvel-20200103T000000" and names
// sort by `n`. It must be a single digit to keep the stamp's width.
std::string old_name(int n) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "2020010%dT000000.000000000-", n);
  return "quorvel-" + std::string(stamp) + std::string(kUuid) + ".jsonl";
}

// Sets both access and modification time to `when`, which must not lie before the epoch, as the
// remainder would then be negative. The assertion leaves only this helper; the calling test goes
// on after a failure.
void set_age(const std::filesystem::path &file, support::SystemTimePoint when) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = since_epoch / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = since_epoch % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(SessionFiles, NameHasTimeNanosecondsAndUuid) {
  auto when = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + 3h + 4min + 5s + 123456789ns;
  EXPECT_EQ(session_file_name(when, kUuid), "quorvel-20250102T030405.123456789-" + std::string(kUuid) + ".jsonl");
  // A time without a fraction still gets nine zeros, which keeps every name the same length and
  // lets names sort by time.
  auto whole = std::chrono::sys_days{std::chrono::year{2025} / 12 / 31} + 23h + 59min + 59s;
  EXPECT_EQ(session_file_name(whole, kUuid), "quorvel-20251231T235959.000000000-" + std::string(kUuid) + ".jsonl");

  TempDir dir;
  auto log = Diagnostics::start(dir.path(), waiting_options());
  log.enqueue(entry_of_length(log, 250));
  ASSERT_TRUE(log.flush());
  auto files = log_files(dir.path());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  const std::string name = files->front().filename();
  // "quorvel-" is 8 characters, the stamp 25 and the dash 1, so the id starts at 34 and runs for
  // 36. The 'T' follows the 8 characters of the prefix and the 8 digits of the date, at index 16.
  ASSERT_EQ(name.size(), std::string("quorvel-20250102T030405.123456789-.jsonl").size() + 36);
  EXPECT_TRUE(support::is_uuid(name.substr(34, 36))) << name;
  EXPECT_EQ(name[16], 'T');
}

TEST(SessionFiles, ListingKeepsOnlyRegularSessionFilesOldestFirst) {
  TempDir dir;
  // Created out of order, so that the sorted result below cannot come from the order of creation.
  for (int n : {3, 1, 2}) test::write_file(dir / old_name(n), "");
  test::write_file(dir / "other-20200101.jsonl", "");
  test::write_file(dir / "quorvel-20200101.json", "");
  // The directory and the link have valid session names, so only a check of the file type can
  // leave them out. The link points to a real session file and would pass a check that follows
  // links.
  std::filesystem::create_directory(dir / old_name(4));
  std::filesystem::create_symlink(dir / old_name(1), dir / old_name(5));
  auto files = log_files(dir.path());
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  for (const auto &file : *files) names.push_back(file.filename());
  EXPECT_EQ(names, (std::vector<std::string>{old_name(1), old_name(2), old_name(3)}));
  // A missing directory is an error, not an empty list.
  EXPECT_FALSE(log_files(dir / "missing"));

  // Keeping zero files deletes just what the listing returns; the near-miss names, the directory
  // and the link must stay.
  ASSERT_TRUE(cleanup(dir.path(), 0));
  EXPECT_TRUE(log_files(dir.path())->empty());
  for (const char *kept : {"other-20200101.jsonl", "quorvel-20200101.json"})
    EXPECT_TRUE(std::filesystem::exists(dir / kept));
  EXPECT_TRUE(std::filesystem::is_directory(dir / old_name(4)));
  // is_symlink looks at the link itself, so this holds although its target, old_name(1), has just
  // been deleted.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / old_name(5)));
}

// Separates the two rules: the first call has a count limit too high to matter, so only age can
// delete; the second has no file left that is too old, so only the count can.
TEST(SessionFiles, CleanupDeletesBySevenDaysThenByCount) {
  TempDir dir;
  const auto now = std::chrono::sys_days{std::chrono::year{2025} / 6 / 1} + 12h;
  struct Case {
    int n;
    std::chrono::nanoseconds age;
    bool kept;
  };
  // Seven days are 604'800 s. A file of exactly that age goes, while one 100 ms younger stays. A
  // negative age puts the modification time after `now`, and such a file is kept.
  const Case cases[] = {
      {1, 604'800s, false}, {2, 604'800s + 1h, false}, {3, 604'799s + 900ms, true}, {4, -1h, true},  // in the future
      {5, 0s, true},
  };
  for (const auto &c : cases) {
    test::write_file(dir / old_name(c.n), "x");
    set_age(dir / old_name(c.n), now - c.age);
  }
  ASSERT_TRUE(cleanup(dir.path(), 5, now));
  for (const auto &c : cases) EXPECT_EQ(std::filesystem::exists(dir / old_name(c.n)), c.kept) << c.n;
  // Files 3, 4 and 5 are left, so a limit of two removes the oldest, 3.
  ASSERT_TRUE(cleanup(dir.path(), 2, now));
  EXPECT_EQ(log_files(dir.path())->size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir / old_name(4)));
  EXPECT_TRUE(std::filesystem::exists(dir / old_name(5)));
}

TEST(Writer, RetentionAtStartAndBeforeEachNewFile) {
  TempDir dir;
  // The names say 2020 but the files have just been written. They survive the age rule because it
  // goes by modification time, which leaves the count as the only reason to delete.
  for (int n = 1; n <= 6; ++n) test::write_file(dir / old_name(n), "{}\n");
  auto log = Diagnostics::start(dir.path(), waiting_options());
  ASSERT_TRUE(log.flush());
  // Six files become five before anything is logged, and the five are all old ones: starting a
  // session cleans up but does not yet create its file.
  EXPECT_EQ(log_files(dir.path())->size(), 5u);
  EXPECT_FALSE(std::filesystem::exists(dir / old_name(1)));
  log.enqueue(entry_of_length(log, 300));
  ASSERT_TRUE(log.flush());
  auto files = *log_files(dir.path());
  ASSERT_EQ(files.size(), 5u);
  // Files 2 to 6 already fill the limit of five, so 2 has to go to make room for the new one,
  // leaving 3 to 6 and the session's file.
  EXPECT_EQ(files.front().filename(), old_name(3));
}

TEST(Writer, RotatesWhenTheNextLineWouldPassTheLimit) {
  TempDir dir;
  auto log = Diagnostics::start(dir.path(), waiting_options(3000));
  // Ten lines of 300 bytes come to exactly 3000. A file may reach the limit; only a line that
  // would pass it starts the next file, as the eleventh does below.
  for (int i = 0; i < 10; ++i) log.enqueue(entry_of_length(log, 300));
  ASSERT_TRUE(log.flush());
  auto files = *log_files(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(files[0]), 3000u);
  log.enqueue(entry_of_length(log, 300));
  ASSERT_TRUE(log.flush());
  files = *log_files(dir.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(std::filesystem::file_size(files[0]), 3000u);
  EXPECT_EQ(std::filesystem::file_size(files[1]), 300u);
}

TEST(Writer, SnapshotCopiesFilesWritesManifestAndStartsANewFile) {
  TempDir dir;
  test::write_file(dir / old_name(1), "{\"old\":true}\n");
  auto log = Diagnostics::start(dir.path(), waiting_options());
  log.enqueue(entry_of_length(log, 250));
  // There is no flush before this call, so the snapshot itself has to get the queued entry into a
  // file; otherwise only two names would be found below.
  auto snapshot = log.snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error();
  auto session = log.status().session_id;
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(snapshot->path()))
    names.push_back(entry.path().filename());
  // Directory iteration has no set order. Sorted, the manifest comes first, then the 2020 file,
  // then this session's file.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "manifest.json");
  EXPECT_EQ(names[1], old_name(1));
  EXPECT_EQ(test::read_file(snapshot->path() / names[1]), "{\"old\":true}\n");

  std::string manifest_text = test::read_file(snapshot->path() / "manifest.json");
  EXPECT_NE(manifest_text.back(), '\n');
  // Checks the text itself, since parsing would lose the layout: two spaces per level and
  // "architecture" as the first key of "build".
  EXPECT_NE(manifest_text.find("\n  \"build\": {\n    \"architecture\": \"x86_64\""), std::string::npos)
      << manifest_text;
  auto manifest = nlohmann::json::parse(manifest_text);
  EXPECT_EQ(manifest["schemaVersion"], 1);
  EXPECT_TRUE(support::is_rfc3339(manifest["exportedAt"].get<std::string>()));
  // The object is compared as a whole, so an extra or missing key fails too. A healthy session
  // reports its error as null instead of leaving the key out.
  EXPECT_EQ(
      manifest["status"],
      (nlohmann::json{
          {"dropped", 0}, {"enabled", true}, {"error", nullptr}, {"frontendDropped", 0}, {"sessionId", session}}));
  EXPECT_EQ(manifest["build"]["version"], "1.1.0");
  EXPECT_EQ(manifest["build"]["buildId"], "17");
  EXPECT_EQ(manifest["build"]["os"], "linux");

  // The first file is far below its size limit, yet this line goes to a new one: a snapshot closes
  // the current file.
  log.enqueue(entry_of_length(log, 250));
  ASSERT_TRUE(log.flush());
  EXPECT_EQ(log_files(dir.path())->size(), 3u);  // the old file, the snapshot's, and a new one

  // The path is copied first because the move takes it out of `snapshot`. The new owner dies at
  // the closing brace, and the directory is removed with it.
  auto kept = snapshot->path();
  { SnapshotDirectory dropped = std::move(*snapshot); }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// Follows the status through three errors in turn: the missing directory at start, the failed
// write at the flush and the failed export. The latest one is what status() reports at the end.
TEST(Writer, WithoutADirectoryLinesGoToStandardErrorAndCountAsDropped) {
  // Must come before start(), which already prints the message about the directory.
  testing::internal::CaptureStderr();
  auto log = Diagnostics::start(std::nullopt, waiting_options());
  EXPECT_EQ(log.status().error, std::string(codes::kDirectoryUnavailable));
  Entry entry = entry_of_length(log, 250);
  // The byte 0xFF is never valid in UTF-8. It comes out as the replacement character, bytes EF BF
  // BD, and the line is not lost because of it.
  entry.event = "app.bad\xff";
  log.enqueue(entry);
  EXPECT_EQ(log.flush(), std::unexpected(codes::kWriteFailed));
  EXPECT_EQ(log.snapshot().error(), codes::kExportFailed);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[diagnostics] log directory unavailable; using stderr\n"), std::string::npos);
  EXPECT_NE(err.find("\"event\":\"app.bad\xEF\xBF\xBD\""), std::string::npos) << err;
  // The directory message has already told the reader that the log is down, so the failed write
  // adds no second message.
  EXPECT_EQ(err.find("[diagnostics] log write failed"), std::string::npos);
  auto status = log.status();
  EXPECT_EQ(status.dropped, 1u);
  EXPECT_EQ(status.error, std::string(codes::kExportFailed));
}

TEST(Writer, RecoversAfterTheDirectoryIsDeleted) {
  TempDir dir;
  auto logs = dir / "logs";
  // Two lines of 250 bytes do not fit into 400, so the second entry needs a new file. With a
  // larger limit it could still go to the deleted file through an open descriptor and seem to
  // succeed.
  auto log = Diagnostics::start(logs, waiting_options(400));
  log.enqueue(entry_of_length(log, 250));
  ASSERT_TRUE(log.flush());
  std::filesystem::remove_all(logs);
  test::write_file(logs, "a file where the directory was");
  log.enqueue(entry_of_length(log, 250));  // needs a new file: the directory cannot be made
  EXPECT_EQ(log.flush(), std::unexpected(codes::kWriteFailed));
  EXPECT_EQ(log.status().dropped, 1u);
  std::filesystem::remove(logs);
  log.enqueue(entry_of_length(log, 250));
  ASSERT_TRUE(log.flush());
  EXPECT_EQ(log.status().error, std::nullopt);
  // The first line went with the directory and the second was dropped, so only the third is here.
  EXPECT_EQ(test::session_lines(logs).size(), 1u);
}

// A tiny file system that can be filled: a tmpfs when this process may mount one, else the
// file-size resource limit, which fails writes past it the same way (EFBIG instead of ENOSPC).
class FullDisk {
 public:
  // Mounting needs privileges. A refusal is no error: it leaves mounted_ false, and fill() then
  // uses the resource limit.
  explicit FullDisk(const std::filesystem::path &mount_point) : point_(mount_point) {
    std::filesystem::create_directories(point_);
    mounted_ = ::mount("tmpfs", point_.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~FullDisk() {
    if (limited_) ::setrlimit(RLIMIT_FSIZE, &previous_);
    // MNT_DETACH takes the mount out of the tree even if a file on it is still open, so the
    // temporary directory around it can be removed afterwards.
    if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills the disk (or limits file sizes) so that about `room` bytes still fit in a new file.
  void fill(std::size_t room) {
    if (mounted_) {
      struct statvfs info {};
      ASSERT_EQ(::statvfs(point_.c_str(), &info), 0);
      std::size_t free_bytes = static_cast<std::size_t>(info.f_bavail) * info.f_bsize;
      std::ofstream filler(point_ / "filler", std::ios::binary);
      // With 240 KiB free and a room of 16 KiB this writes 224 KiB; with less free than `room` it
      // writes nothing. The stream closes on return, which flushes the bytes.
      filler << std::string(free_bytes > room ? free_bytes - room : 0, 'f');
      return;
    }
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without privileges.
    limit.rlim_cur = room;
    ::signal(SIGXFSZ, SIG_IGN);
    // The signal has to be ignored before this, since its default action ends the process. Once
    // ignored, a write past the limit just fails. The limit holds for the whole process, not only
    // for the log.
    limited_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  // Makes room again by undoing whichever method fill() used. Clearing limited_ keeps the
  // destructor from restoring the limit a second time.
  void free() {
    if (mounted_) std::filesystem::remove(point_ / "filler");
    if (limited_) {
      ::setrlimit(RLIMIT_FSIZE, &previous_);
      limited_ = false;
    }
  }

 private:
  std::filesystem::path point_;
  bool mounted_ = false;
  bool limited_ = false;
  // Filled in just before the limit is lowered, and read only while limited_ is true.
  rlimit previous_{};
};

TEST(Writer, FullDiskKeepsEarlierSessionsAndReportsTheError) {
  TempDir dir;
  auto logs = dir / "logs";
  // Declared after `dir` and before `log`, so on the way out the log stops first, then the mount
  // goes, then the directory.
  FullDisk disk(logs);
  if (!disk.mounted()) std::cerr << "[note] no tmpfs mount allowed here; using the file-size limit instead\n";
  for (int n = 1; n <= 4; ++n) test::write_file(logs / old_name(n), "{\"earlier\":" + std::to_string(n) + "}\n");
  testing::internal::CaptureStderr();
  auto log = Diagnostics::start(logs, waiting_options(64 * 1024));
  log.enqueue(entry_of_length(log, 500));
  // The session's file must exist and be healthy before the disk fills, so that the failure
  // happens in the middle of a file.
  ASSERT_TRUE(log.flush());
  disk.fill(16 * 1024);
  // 2000 lines of 500 bytes are about 1 MB against 16 KiB of room, so most of them cannot be
  // written.
  for (int i = 0; i < 2000; ++i) log.enqueue(entry_of_length(log, 500, i % 10 == 0 ? Level::error : Level::info));
  // The status describes the last item worked, so look before a flush (which would succeed).
  for (int i = 0; i < 2000; ++i) {
    {
      // The lock is held only for the look at the queue and released before the sleep, so the
      // worker can go on. The loop gives up after 2000 turns of 5 ms, about ten seconds, and the
      // checks below then run anyway.
      std::lock_guard lock(log.shared().mutex);
      if (log.shared().queue.work.empty() && log.shared().queue.queued_bytes == 0) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(log.status().error, std::string(codes::kWriteFailed));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GT(log.status().dropped, 0u);
  // One message per change from healthy to failing, however many lines failed.
  auto first = err.find("[diagnostics] log write failed");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(err.find("[diagnostics] log write failed", first + 1), std::string::npos);

  auto files = *log_files(logs);
  for (int n = 1; n <= 4; ++n) EXPECT_TRUE(std::filesystem::exists(logs / old_name(n))) << n;
  // Four earlier files and the session's own make five; failed writes must not leave more behind.
  EXPECT_LE(files.size(), 5u);
  // A write can stop in the middle of a line when space runs out. Every line found must still
  // parse, so no such remainder may stay in the file.
  for (const auto &line : test::session_lines(logs)) EXPECT_TRUE(nlohmann::json::accept(line)) << line;

  disk.free();
  log.enqueue(entry_of_length(log, 500));
  ASSERT_TRUE(log.flush());
  EXPECT_EQ(log.status().error, std::nullopt);
  // The line after the failures follows the last whole line: no gap, no partial line.
  auto after = test::session_lines(logs);
  for (const auto &line : after) EXPECT_TRUE(nlohmann::json::accept(line)) << line.size();
}

TEST(Writer, StressStaysWithinRetentionAndWritesOnlyWholeJsonLines) {
  TempDir dir;
  auto log = Diagnostics::start(dir.path(), waiting_options());
  // At 300 bytes and more per line this is over 60 MB, while five files of 10 MiB hold about 52
  // MB. Unless lines are dropped, the run has to rotate and delete its own oldest files.
  constexpr int kRecords = 200'000;
  const Entry typical = entry_of_length(log, 300);
  for (int i = 0; i < kRecords; ++i) {
    // Copying one prepared entry avoids measuring the padding for each record. The added "i" makes
    // a line a few bytes longer than 300.
    Entry entry = typical;
    entry.metadata["i"] = i;
    log.enqueue(std::move(entry));
  }
  ASSERT_TRUE(log.flush());
  auto files = *log_files(dir.path());
  EXPECT_LE(files.size(), kKeepFiles);
  // A second file proves that rotation took place at all.
  EXPECT_GE(files.size(), 2u);
  std::uint64_t lines = 0;
  for (const auto &file : files) {
    EXPECT_LE(std::filesystem::file_size(file), 10'485'760u);
    std::string text = test::read_file(file);
    // split_lines() would accept a last line without its line feed, so the ending is checked
    // separately.
    ASSERT_EQ(text.back(), '\n');
    for (const auto &line : test::split_lines(text)) {
      ASSERT_TRUE(nlohmann::json::accept(line));
      ++lines;
    }
  }
  // Lines in deleted files are neither here nor dropped; what is here is a suffix of the run.
  EXPECT_GT(lines, 0u);
  EXPECT_LE(lines + log.status().dropped, static_cast<std::uint64_t>(kRecords));
}

}  // namespace
}  // namespace diagnostics
