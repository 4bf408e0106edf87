// Log archives: zip layout checked with Python's zipfile, atomic replacement, the commands' bodies.
#include <gtest/gtest.h>

#include <cstdio>

#include "diagnostics/export.h"
#include "test_util.h"

namespace diagnostics {
namespace {

using test::TempDir;

// Both waits are long, so an export or flush on a slow machine does not run out of time.
Options waiting() {
  Options options;
  options.flush_wait = std::chrono::seconds(20);
  options.snapshot_wait = std::chrono::seconds(20);
  return options;
}

// The system's interpreter when there is one: version-manager shims start far slower.
std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Returns what the command prints to standard output. A command that cannot run gives empty text,
// which callers see as missing entries. The shell splits the line at spaces, so paths passed in
// must not contain any.
std::string run(const std::string &command) {
  std::string out;
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

// One JSON line per entry: name, compression method, date_time, mode, and a CRC test result.
std::vector<nlohmann::json> zip_entries(const std::filesystem::path &archive) {
  // The upper 16 bits of external_attr hold the Unix mode. testzip gives the first damaged member
  // or None, so "ok" speaks for the whole archive and is the same on each line.
  const std::string script =
      "import json,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "bad=z.testzip()\n"
      "for i in z.infolist():\n"
      "  print(json.dumps({'name':i.filename,'method':i.compress_type,'time':list(i.date_time),"
      "'mode':i.external_attr>>16,'system':i.create_system,'encrypted':bool(i.flag_bits&1),"
      "'size':i.file_size,'ok':bad is None}))\n";
  TempDir dir;
  // The script goes into a file because its quotes and line breaks would not survive the shell
  // command line.
  test::write_file(dir / "check.py", script);
  std::vector<nlohmann::json> entries;
  for (const auto &line : test::split_lines(run(python() + " " + (dir / "check.py").string() + " " + archive.string())))
    entries.push_back(nlohmann::json::parse(line));
  return entries;
}

// Writes without adding a line break, so the result can be compared exactly with the member's
// text. The member has to be valid UTF-8.
std::string zip_member(const std::filesystem::path &archive, const std::string &name) {
  return run(python() +
             " -c \"import sys,zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())\" " +
             archive.string() + " " + name);
}

std::vector<std::string> names_in(const std::filesystem::path &directory) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

// Stands in for the desktop: it answers the save dialog with a prepared value and notes what was
// asked and opened. A default answer acts as a cancelled dialog. The callbacks hold a pointer to
// this object, so it must stay where it was built while its host is in use.
struct FakeHost {
  Host host;
  int dialogs = 0;
  std::vector<std::string> opened;
  SaveAnswer answer;
  bool open_succeeds = true;
  SaveDialogRequest seen;
  FakeHost() {
    host.save_dialog = [this](const SaveDialogRequest &request) {
      ++dialogs;
      seen = request;
      return answer;
    };
    host.open_path = [this](const std::string &path) {
      opened.push_back(path);
      return open_succeeds;
    };
  }
};

TEST(ExportZip, EntriesAreDeflatedUndatedAndReadable) {
  TempDir source;
  TempDir out;
  test::write_file(source / "quorvel-1.jsonl", std::string(5000, 'a') + "\n");
  test::write_file(source / "manifest.json", "{\n  \"schemaVersion\": 1\n}");
  auto destination = out / "logs.zip";
  // An archive is already there, so the export has to replace a file and not just create one.
  test::write_file(destination, "old archive");
  ASSERT_TRUE(export_zip(source.path(), destination));
  EXPECT_EQ(names_in(out.path()), std::vector<std::string>{"logs.zip"});  // no temporary file left

  auto entries = zip_entries(destination);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto &entry : entries) {
    // In the zip format 8 is deflate, and system 3 is Unix, which is what gives the mode its
    // meaning. 1980-01-01 is the earliest date the format can hold, so the archive does not reveal
    // when the files were written. 0100644 is a regular file that its owner may write.
    EXPECT_EQ(entry["method"], 8) << entry;
    EXPECT_EQ(entry["time"], (nlohmann::json{1980, 1, 1, 0, 0, 0})) << entry;
    EXPECT_EQ(entry["mode"], 0100644) << entry;
    EXPECT_EQ(entry["system"], 3) << entry;
    EXPECT_FALSE(entry["encrypted"]);
    EXPECT_TRUE(entry["ok"]);
  }
  EXPECT_EQ(zip_member(destination, "manifest.json"), "{\n  \"schemaVersion\": 1\n}");
  // A second opinion from unzip where it is installed. Without it the output is empty and the
  // check is passed over.
  std::string unzip = run("unzip -Z -v " + destination.string() + " 2>/dev/null");
  if (!unzip.empty()) {
    EXPECT_NE(unzip.find("compression method:                             deflated"), std::string::npos);
  }
}

TEST(ExportZip, FailureLeavesTheDestinationAndNoTemporaryFile) {
  TempDir out;
  auto destination = out / "logs.zip";
  test::write_file(destination, "old archive");
  // The source does not exist, so the export fails while a good archive is already in place; that
  // archive must keep its content.
  auto missing = export_zip(out / "no-such-source", destination);
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.error().code, "LOG_EXPORT_FAILED");
  EXPECT_EQ(missing.error().message, "Diagnostic logging operation failed.");
  EXPECT_EQ(test::read_file(destination), "old archive");
  EXPECT_EQ(names_in(out.path()), std::vector<std::string>{"logs.zip"});
  // The destination has to be absolute, and its directory has to exist: unlike save_size_file, the
  // export does not create it.
  EXPECT_FALSE(export_zip(out.path(), "relative.zip"));
  EXPECT_FALSE(export_zip(out.path(), out / "missing-dir" / "logs.zip"));
}

TEST(ExportDiagnosticLogs, CancelTakesNoSnapshot) {
  TempDir logs;
  FakeHost fake;
  auto log = Diagnostics::start(logs.path(), waiting());
  // Native entries go in through enqueue, because append refuses the source "native".
  log.enqueue(Entry{"2025-01-02T03:04:05.678Z", Level::info, "native", "app", "a.b", "", std::nullopt, nullptr});
  auto result = export_diagnostic_logs(fake.host, log);
  ASSERT_TRUE(result);
  // Cancelling is a success without a path, which callers can tell apart from an error.
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_EQ(fake.dialogs, 1);
  EXPECT_EQ(fake.seen.filter_name, "ZIP");
  EXPECT_EQ(fake.seen.filter_extension, "zip");
  EXPECT_TRUE(fake.seen.default_file_name.starts_with("quorvel-logs-")) << fake.seen.default_file_name;
  // A snapshot would close the session file, and this entry would then open a second one.
  log.enqueue(Entry{"2025-01-02T03:04:05.678Z", Level::info, "native", "app", "a.c", "", std::nullopt, nullptr});
  ASSERT_TRUE(log.flush());
  EXPECT_EQ(log_files(logs.path())->size(), 1u);  // the file stayed open: no snapshot closed it
  // A fixed time shows the zero padding: 3:04:05 becomes 030405.
  EXPECT_EQ(default_export_file_name(std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::hours(3) +
                                     std::chrono::minutes(4) + std::chrono::seconds(5)),
            "quorvel-logs-20250102-030405.zip");
}

TEST(ExportDiagnosticLogs, DestinationsAndUrls) {
  TempDir root;
  // The logs sit one level below the temporary directory, so destinations can be tried both inside
  // them and next to them.
  auto logs = root / "logs";
  auto log = Diagnostics::start(logs, waiting());
  ASSERT_TRUE(log.flush());
  struct Case {
    const char *name;
    SaveAnswer answer;
    std::optional<std::string> expected_path;  // nullopt: refused
    const char *code;
  };
  // "beside" begins with the same letters as the log directory, so comparing paths as plain text
  // would wrongly refuse it. "below" goes through a directory that does not exist, so the check
  // cannot rely on the file system to resolve it. File URLs are percent-decoded, and only an empty
  // host or localhost is accepted.
  const Case cases[] = {
      {"inside", SavePath{logs / "a.zip"}, std::nullopt, "LOG_EXPORT_DESTINATION_INVALID"},
      {"below", SavePath{logs / "sub" / ".." / "sub" / "a.zip"}, std::nullopt, "LOG_EXPORT_DESTINATION_INVALID"},
      {"url inside", SaveUrl{"file://" + (logs / "b.zip").string()}, std::nullopt, "LOG_EXPORT_DESTINATION_INVALID"},
      {"beside", SavePath{root / "logs-2.zip"}, (root / "logs-2.zip").string(), nullptr},
      {"file url", SaveUrl{"file://" + (root / "with%20space.zip").string()}, (root / "with space.zip").string(),
       nullptr},
      {"localhost url", SaveUrl{"file://localhost" + (root / "c.zip").string()}, (root / "c.zip").string(), nullptr},
      {"other host", SaveUrl{"file://server" + (root / "d.zip").string()}, std::nullopt, "LOG_EXPORT_FAILED"},
      {"not a file url", SaveUrl{"https://example.invalid/x.zip"}, std::nullopt, "LOG_EXPORT_FAILED"},
  };
  for (const auto &c : cases) {
    FakeHost fake;
    fake.answer = c.answer;
    auto result = export_diagnostic_logs(fake.host, log);
    if (c.expected_path) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().code;
      EXPECT_EQ(*result, c.expected_path) << c.name;
      // The first star takes the value out of the result, the second the path out of the optional.
      EXPECT_TRUE(std::filesystem::exists(**result)) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_STREQ(result.error().code, c.code) << c.name;
    }
  }
  // The refused exports must leave neither an archive nor a temporary file among the logs.
  for (const auto &name : names_in(logs)) EXPECT_TRUE(name.starts_with("quorvel-")) << name;
}

TEST(ExportDiagnosticLogs, WithoutALogDirectory) {
  // Keeps whatever the start without a directory prints out of the test's output.
  testing::internal::CaptureStderr();
  auto log = Diagnostics::start(std::nullopt, waiting());
  testing::internal::GetCapturedStderr();
  TempDir out;
  FakeHost fake;
  fake.answer = SavePath{out / "a.zip"};
  EXPECT_STREQ(export_diagnostic_logs(fake.host, log).error().code, "LOG_EXPORT_FAILED");
  EXPECT_STREQ(open_diagnostic_log_directory(fake.host, std::nullopt).error().code, "LOG_DIRECTORY_UNAVAILABLE");
  EXPECT_STREQ(feedback_archive(log).error().code, "LOG_EXPORT_FAILED");
  // With no directory to show, the opener must not be called at all.
  EXPECT_TRUE(fake.opened.empty());
}

TEST(OpenDiagnosticLogDirectory, UsesTheOpener) {
  FakeHost fake;
  EXPECT_TRUE(open_diagnostic_log_directory(fake.host, std::filesystem::path("/var/log/q")));
  EXPECT_EQ(fake.opened, std::vector<std::string>{"/var/log/q"});
  fake.open_succeeds = false;
  EXPECT_STREQ(open_diagnostic_log_directory(fake.host, std::filesystem::path("/x")).error().code, "LOG_OPEN_FAILED");
  // A host without an opener gives the same error as an opener that reports failure.
  EXPECT_STREQ(open_diagnostic_log_directory(Host{}, std::filesystem::path("/x")).error().code, "LOG_OPEN_FAILED");
}

TEST(FeedbackArchive, BytesOfAnArchiveAndNothingLeftBehind) {
  TempDir logs;
  TempDir temp;
  // Copied into a string, because setenv may invalidate the pointer that getenv returned.
  std::string previous = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  // TMPDIR now points to an empty directory of this test, so anything feedback_archive leaves
  // behind can be found there.
  auto log = Diagnostics::start(logs.path(), waiting());
  ASSERT_TRUE(log.flush());
  auto empty = feedback_archive(log);  // no session file yet: the manifest alone
  log.enqueue(Entry{"2025-01-02T03:04:05.678Z", Level::info, "native", "app", "a.b", "", std::nullopt, {{"n", 1}}});
  auto bytes = feedback_archive(log);
  // Restored before the first ASSERT after the archives are made: a failing ASSERT leaves the
  // function and would otherwise pass the changed variable on to later tests.
  previous.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", previous.c_str(), 1);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));

  // Created after TMPDIR is restored, and used only to give the Python check real files to open.
  TempDir out;
  test::write_file(out / "empty.zip", std::string(empty->begin(), empty->end()));
  test::write_file(out / "full.zip", std::string(bytes->begin(), bytes->end()));
  auto only_manifest = zip_entries(out / "empty.zip");
  ASSERT_EQ(only_manifest.size(), 1u);
  EXPECT_EQ(only_manifest[0]["name"], "manifest.json");
  auto entries = zip_entries(out / "full.zip");
  // The manifest and the one session file that the entry caused.
  ASSERT_EQ(entries.size(), 2u);
  auto manifest = nlohmann::json::parse(zip_member(out / "full.zip", "manifest.json"));
  EXPECT_EQ(manifest["status"]["sessionId"], log.status().session_id);
}

}  // namespace
}  // namespace diagnostics
