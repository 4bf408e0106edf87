/*
 * Sends cover requests straight to cover_scheme::handle and checks status, headers and body
 * against small files in a temporary directory. get() builds the request, and the fixture's
 * `lookup` answers for a single known book, `id`, with the file that `current` names at that
 * moment. A test therefore changes the cover by assigning `current` before it calls get(). The ids
 * that reach the lookup are kept in looked_up, which shows how the URL path was read.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "lib/cover_scheme.h"
#include "support/uuid.h"

namespace {

namespace fs = std::filesystem;
using Response = platform::SchemeResponse;
using Headers = std::vector<platform::Header>;

struct CoverFixture : ::testing::Test {
  // The members below are initialized in order and build on this one, so it has to stay first. The
  // fresh id gives each test a directory of its own.
  fs::path dir = fs::temp_directory_path() / ("qv-cover-" + support::new_uuid_text());
  std::string id = "0b5e54a4-6f2d-4a57-a1a3-8a6a1f2b9c10";
  fs::path ten = dir / "ten.png";
  fs::path empty = dir / "empty.png";
  fs::path current = ten;
  std::vector<std::string> looked_up;
  // Captures `this`, not the path, so a later change of `current` takes effect. The three failures
  // give the handler one case for each error status and code tested below.
  cover_scheme::CoverLookup lookup = [this](std::string_view book) -> Result<cover_scheme::CoverFile> {
    looked_up.emplace_back(book);
    if (book.empty()) return fail("INVALID_LOCAL_BOOK_ID", "The book id is not valid.");
    if (book == "no-cover") return fail("COVER_NOT_FOUND", "The book has no cover.");
    if (book != id) return fail("BOOK_NOT_FOUND", "The book was not found.");
    return cover_scheme::CoverFile{current, "image/png"};
  };

  void SetUp() override {
    fs::create_directories(dir);
    // Ten bytes whose value equals their position, so the body of a range shows directly which
    // bytes were sent.
    std::ofstream(ten, std::ios::binary) << "0123456789";
    std::ofstream(empty, std::ios::binary).close();
  }
  void TearDown() override { fs::remove_all(dir); }

  // `path` follows the host directly and so must begin with a slash.
  Response get(std::string method, std::string path, Headers headers = {}) {
    platform::SchemeRequest request;
    request.method = std::move(method);
    request.url = "quorvel-cover://localhost" + path;
    request.headers = std::move(headers);
    return cover_scheme::handle(request, lookup);
  }
  // Compares names exactly, so the spelling of response headers is tested too. A missing header
  // gives nullopt, which differs from an empty value.
  static std::optional<std::string> header(const Response &response, std::string_view name) {
    for (const auto &entry : response.headers)
      if (entry.name == name) return entry.value;
    return std::nullopt;
  }
  static std::string body(const Response &response) { return {response.body.begin(), response.body.end()}; }
};

TEST_F(CoverFixture, WholeFileGetAndHead) {
  // Slashes before and after the id are removed before the lookup, as looked_up shows.
  auto whole = get("GET", "//" + id + "///");
  EXPECT_EQ(looked_up.back(), id);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(body(whole), "0123456789");
  // Comparing the whole list pins the order and rules out further headers.
  EXPECT_EQ(whole.headers, (Headers{{"Content-Type", "image/png"},
                                    {"Content-Length", "10"},
                                    {"Accept-Ranges", "bytes"},
                                    {"Cache-Control", "private, max-age=3600"},
                                    {"Vary", "Origin"}}));
  // HEAD reports the length of the file, 10, although it sends no body.
  auto head = get("HEAD", "/" + id);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers, whole.headers);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(CoverFixture, RangeTable) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  // The last byte of the file is 9. "bytes=-3" asks for the last three, so it starts at 10 - 3 =
  // 7, and an end of 100 is cut to 9. A start of 10 lies past the end and is refused. The number
  // 18446744073709551616 is 2^64, one more than 64 bits hold; it is refused, not cut like 100. A
  // list of ranges is refused as a whole.
  const std::vector<Case> cases = {
      {"bytes=0-", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=+2-+3", 206, "bytes 2-3/10", "23"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=5-3", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      {"bytes=0-1,3-4", 416, "bytes */10", ""},
      {"items=0-1", 416, "bytes */10", ""},
      {"Bytes=0-1", 416, "bytes */10", ""},
      {"bytes=-", 416, "bytes */10", ""},
      {"bytes=+-1", 416, "bytes */10", ""},
      {"bytes=1x-2", 416, "bytes */10", ""},
      {"bytes=0-18446744073709551616", 416, "bytes */10", ""},
      {"bytes=3", 416, "bytes */10", ""},
  };
  for (const auto &c : cases) {
    auto response = get("GET", "/" + id, {{"Range", c.range}});
    EXPECT_EQ(response.status, c.status) << c.range;
    EXPECT_EQ(header(response, "Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(body(response), c.body) << c.range;
    if (c.status == 206) {
      // The length is that of the part sent, not of the file.
      EXPECT_EQ(header(response, "Content-Length"), std::to_string(c.body.size())) << c.range;
    }
  }
  // A value with a control character is no range at all: the whole file.
  EXPECT_EQ(get("GET", "/" + id, {{"range", "bytes=0-1\x01"}}).status, 200);
}

TEST_F(CoverFixture, EmptyCover) {
  current = empty;
  auto whole = get("GET", "/" + id);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(header(whole, "Content-Length"), "0");
  // An empty file has no byte 0 to start at, so even an open range is refused. The header name is
  // in lower case here and is still recognized.
  auto ranged = get("GET", "/" + id, {{"range", "bytes=0-"}});
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(header(ranged, "Content-Range"), "bytes */0");
}

TEST_F(CoverFixture, MethodsAndLookupErrors) {
  for (const char *method : {"POST", "OPTIONS", "PUT"}) {
    auto response = get(method, "/" + id);
    EXPECT_EQ(response.status, 405) << method;
    // A refused method gets the Allow header and no other.
    EXPECT_EQ(response.headers, (Headers{{"Allow", "GET, HEAD"}}));
  }
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // "/" leaves an empty id, which the lookup rejects as invalid. The body carries only the error
  // code, not its message.
  for (const auto &c : std::vector<Case>{{"/", 400, "INVALID_LOCAL_BOOK_ID"},
                                         {"/no-cover", 404, "COVER_NOT_FOUND"},
                                         {"/4b9a2f0e-0000-4000-8000-000000000000", 404, "BOOK_NOT_FOUND"}}) {
    auto response = get("GET", c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(body(response), c.body) << c.path;
    EXPECT_EQ(header(response, "Cache-Control"), "no-store");
    EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8");
  }
  // A cover file removed between the lookup and the answer: 404 without headers.
  current = dir / "gone.png";
  // The lookup still succeeds here and only reading the file fails, so this 404 differs from the
  // lookup errors above, which do carry headers.
  auto gone = get("GET", "/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_TRUE(gone.headers.empty());
}

TEST_F(CoverFixture, OnlyOwnOriginsAreAllowed) {
  for (const auto &origin : cover_scheme::allowed_origins()) {
    auto response = get("GET", "/" + id, {{"Origin", origin}});
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), origin);
    // Vary is sent whether or not the origin is allowed, so a cache does not reuse the answer for
    // one origin for another.
    EXPECT_EQ(header(response, "Vary"), "Origin");
  }
  // Fixes the size of the list, so that adding an origin also means changing this test.
  EXPECT_EQ(cover_scheme::allowed_origins().size(), 5u);
  for (const char *origin : {"https://evil.example", "http://localhost:1421", "null", ""}) {
    auto response = get("GET", "/" + id, {{"origin", origin}});
    EXPECT_FALSE(header(response, "Access-Control-Allow-Origin")) << origin;
    EXPECT_EQ(header(response, "Vary"), "Origin");
  }
}

}  // namespace
