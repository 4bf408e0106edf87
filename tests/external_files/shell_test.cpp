// Files from outside and covers through the whole application on the headless backend: launch
// arguments, a second launch, the desktop's open request and drops reach the page as batches,
// and their bytes come back once through read_external_file.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/shell_harness.h"
#include "support/uuid.h"

namespace {

namespace fs = std::filesystem;
using shell_test::Shell;

// Parent folders come first because an output stream doesn't create them. The stream is a
// temporary, so it is flushed and closed at the end of its statement and the contents are on disk
// when the path is returned.
fs::path write_file(const fs::path &path, const std::string &contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

// Taking the batches also empties the list: a second call without new files gives an empty array.
// A test must therefore keep the result it wants to look at.
nlohmann::json pending(Shell &shell) { return shell.json("take_pending_open_files"); }

// Spends the token. An answer that is not bytes becomes "error " followed by its JSON, so a test
// can compare contents with == and search a refusal for its code with find.
std::string read(Shell &shell, const std::string &token) {
  auto response = shell.call("read_external_file", nlohmann::json{{"token", token}}.dump());
  if (response.kind != platform::Response::Kind::Bytes) return "error " + response.json;
  return {response.bytes.begin(), response.bytes.end()};
}

std::size_t count(const std::vector<std::string> &names, std::string_view name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

TEST(FilesFromOutside, LaunchArgumentsBecomeOneBatchResolvedAgainstTheWorkingDirectory) {
  auto outside = fs::temp_directory_path() / ("qv-launch-" + support::new_uuid_text());
  auto absolute = write_file(outside / "Second.PDF", "pdf");
  // The first argument stands for the program name. Of the other five, the flag, the web address
  // and the PNG must drop out, which leaves two files. The relative path has to resolve to a file
  // under shell.root, while the absolute one lies outside it.
  Shell shell(lib::LaunchOptions{}, std::vector<std::string>{"quorvel", "sub/first.epub", absolute.string(), "--flag",
                                                             "https://example.invalid/x.epub", "notes.png"});
  ASSERT_TRUE(shell.started) << shell.started.error();
  // Written only after the start, since the path needs shell.root. The file has to exist by the
  // time its token is read, not when the arguments are taken in.
  write_file(shell.root / "sub" / "first.epub", "epub");

  auto batches = pending(shell);
  ASSERT_EQ(batches.size(), 1u) << batches.dump();
  EXPECT_EQ(batches[0]["source"], "open");
  ASSERT_EQ(batches[0]["files"].size(), 2u);
  // The files keep the order of the arguments, and the upper-case extension of Second.PDF is
  // accepted with its spelling unchanged.
  EXPECT_EQ(batches[0]["files"][0]["name"], "first.epub");
  EXPECT_EQ(batches[0]["files"][1]["name"], "Second.PDF");
  EXPECT_EQ(read(shell, batches[0]["files"][0]["token"]), "epub");
  EXPECT_EQ(read(shell, batches[0]["files"][1]["token"]), "pdf");
  EXPECT_EQ(pending(shell), nlohmann::json::array());
  EXPECT_EQ(count(shell.event_names(), "quorvel://external-files"), 0u) << "the launch batch sends no event";
  fs::remove_all(outside);
}

TEST(FilesFromOutside, SecondLaunchActivatesAndSendsTheEventEvenWithoutBooks) {
  Shell shell;
  ASSERT_TRUE(shell.started) << shell.started.error();
  auto cwd = shell.root / "elsewhere";
  write_file(cwd / "handed.txt", "text book");

  // The folder passed here differs from shell.root, so the read below succeeds only if the
  // relative name is resolved against the second launch's own working directory.
  shell.app->deliver_second_launch({"quorvel", "handed.txt", "-psn_0_1"}, cwd.string());
  shell.app->settle();
  auto batches = pending(shell);
  ASSERT_EQ(batches.size(), 1u) << batches.dump();
  EXPECT_EQ(read(shell, batches[0]["files"][0]["token"]), "text book");
  EXPECT_EQ(count(shell.event_names(), "quorvel://external-files"), 1u);

  // A launch without files adds no batch but still sends the event. The recorded names add up over
  // the whole test, so the count goes from 1 to 2.
  shell.app->deliver_second_launch({"quorvel"}, cwd.string());
  shell.app->settle();
  EXPECT_EQ(pending(shell), nlohmann::json::array());
  EXPECT_EQ(count(shell.event_names(), "quorvel://external-files"), 2u);
  auto calls = shell.app->recording().window_calls;
  // A lower bound, because the recording covers the whole run: the two launches account for two
  // focus calls, and others don't matter here.
  EXPECT_GE(count(calls, "main set_focus"), 2u);
}

TEST(FilesFromOutside, DesktopOpenRequestsAndDropsOnTheMainWindow) {
  Shell shell;
  ASSERT_TRUE(shell.started) << shell.started.error();
  auto book = write_file(shell.root / "My Book.epub", "opened");
  auto dropped = write_file(shell.root / "dropped.fb2", "dropped");

  // The %20 must be decoded to a space, or the name and the contents checked below would not match
  // "My Book.epub" on disk.
  shell.app->deliver_open_urls(
      {"file://" + (shell.root / "My%20Book.epub").string(), "https://example.invalid/a.epub"});
  shell.app->settle();
  auto opened = pending(shell);
  ASSERT_EQ(opened.size(), 1u) << opened.dump();
  EXPECT_EQ(opened[0]["files"][0]["name"], "My Book.epub");
  EXPECT_EQ(read(shell, opened[0]["files"][0]["token"]), "opened");

  // The page follows the drag over the window as it happens.
  platform::WindowEvent enter;
  enter.kind = platform::WindowEvent::Kind::DragEnter;
  shell.app->deliver_window_event("main", enter);
  shell.app->settle();
  EXPECT_EQ(count(shell.event_names(), "quorvel://window-drag"), 1u);

  platform::WindowEvent drop;
  drop.kind = platform::WindowEvent::Kind::DragDrop;
  // The order matters to the checks below: index 0 is the readable file and index 1 the folder.
  drop.paths = {dropped, shell.root};
  shell.app->deliver_window_event("main", drop);
  shell.app->settle();
  auto drops = pending(shell);
  ASSERT_EQ(drops.size(), 1u) << drops.dump();
  EXPECT_EQ(drops[0]["source"], "drop");
  EXPECT_EQ(read(shell, drops[0]["files"][0]["token"]), "dropped");
  // A dropped folder gets a token too; the read refuses it.
  EXPECT_NE(read(shell, drops[0]["files"][1]["token"]).find("EXTERNAL_FILE"), std::string::npos);
  // This token was already spent by the read that returned "dropped", so the same file is now
  // refused with the more specific code.
  auto token = drops[0]["files"][0]["token"].get<std::string>();
  EXPECT_NE(read(shell, token).find("EXTERNAL_FILE_DENIED"), std::string::npos) << "a token is good for one read";
}

TEST(Covers, SchemeAnswersThroughTheRepository) {
  Shell shell;
  ASSERT_TRUE(shell.started) << shell.started.error();
  ASSERT_TRUE(shell.call("initialize_storage").kind == platform::Response::Kind::Json);
  struct Case {
    std::string path;
    int status;
  };
  // The first two paths hold no book id and are malformed requests, hence 400. The third is a
  // well-formed id in a newly initialised storage that has no such cover, hence 404.
  for (const auto &c :
       std::vector<Case>{{"/", 400}, {"/../books/x", 400}, {"/5b8c7a1e-2f4d-4c3b-9a8e-1d2c3b4a5f60", 404}}) {
    platform::SchemeRequest request;
    request.method = "GET";
    request.url = "quorvel-cover://localhost" + c.path;
    auto response = shell.app->fetch(request);
    EXPECT_EQ(response.status, c.status) << c.path;
  }
  platform::SchemeRequest post;
  post.method = "POST";
  post.url = "quorvel-cover://localhost/5b8c7a1e-2f4d-4c3b-9a8e-1d2c3b4a5f60";
  // The same address gave 404 to a GET, so 405 shows that the method decides the answer before a
  // missing cover does.
  EXPECT_EQ(shell.app->fetch(post).status, 405);
}

}  // namespace
