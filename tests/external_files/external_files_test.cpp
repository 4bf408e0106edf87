/*
 * Checks how book files from outside are taken in and read by token. The rules for paths,
 * arguments and file URLs are plain functions and are tested first, without files. After that,
 * enqueue() puts paths into an ExternalFiles inbox, take_pending() hands over the waiting batches
 * once with a token for each file, and read() trades a token for the contents. A token is used up
 * by a read, even a failed one, or by release().
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <fstream>
#include <thread>

#include "external_files/external_files.h"
#include "support/uuid.h"

namespace {

namespace fs = std::filesystem;
using external_files::ExternalFiles;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("qv-external-" + support::new_uuid_text());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  // Returns the full path, so a file can be created and enqueued in one go.
  fs::path write(const std::string &name, const std::string &contents) const {
    std::ofstream(path / name, std::ios::binary) << contents;
    return path / name;
  }
};

// Expects nothing else to be pending, since it takes all batches and returns the token of the
// first. at() throws if there is none.
std::string only_token(ExternalFiles &inbox, const fs::path &path, std::string_view source = "open") {
  inbox.enqueue({path}, source);
  auto batches = inbox.take_pending();
  return batches.at(0).files.at(0).token;
}

TEST(ExternalFiles, BookPathRules) {
  // Only the part after the last dot counts, in any case: "b.fb2.zip" is judged as zip. A name
  // that is nothing but ".epub" has no extension. The files need not exist.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.epub", true},   {"A.EPUB", true},     {"x.Pdf", true},      {"book.azw3", true},
      {"notes.md", true}, {"b.fb2.zip", false}, {"c.epub2", false},   {"noext", false},
      {".epub", false},   {"trail.", false},    {"image.png", false}, {"dir/x.cbz", true},
      {"w.DocX", true},   {"t.txt", true},      {"m.mobi", true},     {"k.azw", true},
  };
  for (const auto &[name, book] : cases) EXPECT_EQ(external_files::is_book_path(name), book) << name;
  // An extension that is not valid UTF-8 is simply not a book.
  EXPECT_FALSE(external_files::is_book_path(std::string("bad.\xFF\xFE")));
}

// The first argument is the program itself. The option and the app URL both end in ".epub" and are
// still left out, so the extension alone is not enough. A relative path is joined to the given
// directory.
TEST(ExternalFiles, ArgumentFilterSkipsProgramOptionsLinksAndNonBooks) {
  auto paths = external_files::argument_paths(
      {"/usr/bin/quorvel", "rel/one.epub", "/abs/TWO.PDF", "-psn_0_12345", "--flag=x.epub",
       "quorvel://auth/callback?x.epub", "cover.png", std::string("bad\xFF.epub")},
      "/home/reader/dir");
  EXPECT_EQ(paths, (std::vector<fs::path>{"/home/reader/dir/rel/one.epub", "/abs/TWO.PDF"}));
  EXPECT_TRUE(external_files::argument_paths({"/usr/bin/quorvel"}, "/").empty());
}

TEST(ExternalFiles, FileUrlRule) {
  // An empty host and localhost, in any case, mean this machine; another host is refused. Percent
  // escapes become bytes, so %E4%B9%A6 is one UTF-8 character, but %00 is refused, since a zero
  // byte would end the path early in system calls.
  const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
      {"file:///home/a/My%20Book.epub", fs::path("/home/a/My Book.epub")},
      {"file://localhost/tmp/x.pdf", fs::path("/tmp/x.pdf")},
      {"file://LOCALHOST/tmp/x.pdf", fs::path("/tmp/x.pdf")},
      {"file:/tmp/y.epub", fs::path("/tmp/y.epub")},
      {"file://otherhost/tmp/x.pdf", std::nullopt},
      {"mailto:someone@example.invalid", std::nullopt},
      {"file:///tmp/%00evil.epub", std::nullopt},
      {"file:///tmp/%E4%B9%A6.epub", fs::path("/tmp/\xE4\xB9\xA6.epub")},
  };
  for (const auto &[url, path] : cases) EXPECT_EQ(external_files::file_url_path(url), path) << url;
}

TEST(ExternalFiles, BatchesAreTakenOnceAndTokensStayUntilUsed) {
  TempDir dir;
  auto book = dir.write("Book.EPUB", "epub-bytes");
  ExternalFiles inbox;
  // An empty list makes no batch.
  inbox.enqueue({}, "open");
  EXPECT_TRUE(inbox.take_pending().empty());
  // other.pdf does not exist, yet it gets a token: enqueue() accepts the path, and a missing file
  // shows only when it is read.
  inbox.enqueue({book, dir.path / "other.pdf"}, "drop");
  auto batches = inbox.take_pending();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].source, "drop");
  ASSERT_EQ(batches[0].files.size(), 2u);
  EXPECT_EQ(batches[0].files[0].name, "Book.EPUB");
  EXPECT_TRUE(support::is_uuid(batches[0].files[0].token));
  EXPECT_TRUE(inbox.take_pending().empty());
  auto json = external_files::to_json(batches).dump();
  // Only the start is compared, because the token differs on every run.
  EXPECT_EQ(json.find(R"([{"source":"drop","files":[{"token":")"), 0u) << json;

  EXPECT_EQ(inbox.read(batches[0].files[0].token), "epub-bytes");
  EXPECT_STREQ(inbox.read(batches[0].files[0].token).error().code, "EXTERNAL_FILE_DENIED");
  // Releasing ends a token that was never read. An unknown token in the list does no harm to the
  // others.
  inbox.release({batches[0].files[1].token, "unknown-token"});
  EXPECT_STREQ(inbox.read(batches[0].files[1].token).error().code, "EXTERNAL_FILE_DENIED");
}

TEST(ExternalFiles, ReadRefusals) {
  TempDir dir;
  ExternalFiles inbox;
  fs::create_directory(dir.path / "folder.epub");
  auto fifo = dir.path / "pipe.epub";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto image = dir.write("image.png", "png");
  auto target = dir.write("real.epub", "linked");
  // Links are followed and the target decides: the link to a regular file can be read, while the
  // one to /dev/null is refused as a device.
  fs::create_symlink(target, dir.path / "link.epub");
  fs::create_symlink("/dev/null", dir.path / "device.epub");

  struct Case {
    fs::path path;
    const char *code;  // nullptr: the read succeeds
  };
  // Each path gets its token without complaint, even the image and the missing file, so each
  // refusal comes from read().
  const std::vector<Case> cases = {
      {dir.path / "folder.epub", "EXTERNAL_FILE_NOT_REGULAR"},
      {fifo, "EXTERNAL_FILE_NOT_REGULAR"},  // refused without opening, so it cannot block
      {dir.path / "device.epub", "EXTERNAL_FILE_NOT_REGULAR"},
      {image, "EXTERNAL_FILE_FORMAT"},
      {dir.path / "missing.pdf", "FILE_OPERATION_FAILED"},
      {dir.path / "link.epub", nullptr},
  };
  for (const auto &c : cases) {
    auto token = only_token(inbox, c.path, "drop");
    auto result = inbox.read(token);
    if (c.code) {
      ASSERT_FALSE(result) << c.path;
      EXPECT_STREQ(result.error().code, c.code) << c.path;
      EXPECT_STREQ(inbox.read(token).error().code, "EXTERNAL_FILE_DENIED") << "a failed read uses the token up";
    } else {
      EXPECT_EQ(result.value_or("<error>"), "linked");
    }
  }
}

TEST(ExternalFiles, SizeLimitAtItsBoundary) {
  TempDir dir;
  ExternalFiles inbox;
  auto below = dir.path / "below.txt";
  auto at = dir.path / "at.txt";
  std::ofstream(below).close();
  std::ofstream(at).close();
  fs::resize_file(below, external_files::kReadLimit - 1);  // sparse: no disk needed
  // The limit itself is already too large: a file has to be at least one byte smaller.
  fs::resize_file(at, external_files::kReadLimit);
  auto read = inbox.read(only_token(inbox, below));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), external_files::kReadLimit - 1);
  // Lets go of the large buffer before the next read.
  read = {};
  auto refused = inbox.read(only_token(inbox, at));
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().code, "EXTERNAL_FILE_SIZE");
  EXPECT_EQ(refused.error().message, "Book must be smaller than 200 MB.");
}

// Looking up a token and using it up must be one step. If they were separate, both threads could
// find the token before either removed it, and both would succeed.
TEST(ExternalFiles, ConcurrentReadsOfOneTokenAdmitExactlyOne) {
  TempDir dir;
  auto book = dir.write("race.txt", "x");
  ExternalFiles inbox;
  // A race shows only now and then, hence the many rounds. Each one needs a new token, as the last
  // has been used.
  for (int round = 0; round < 1000; ++round) {
    auto token = only_token(inbox, book);
    std::atomic<int> successes = 0, denials = 0;
    auto reader = [&] {
      // Any other error is counted in neither total, so it fails the check on denials or successes
      // below.
      auto result = inbox.read(token);
      if (result)
        ++successes;
      else if (std::string_view(result.error().code) == "EXTERNAL_FILE_DENIED")
        ++denials;
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();
    ASSERT_EQ(successes, 1) << "round " << round;
    ASSERT_EQ(denials, 1) << "round " << round;
  }
}

}  // namespace
