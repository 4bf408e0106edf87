/*
 * Checks which cover files the repository will serve and how strictly book ids are matched. Both
 * tests write rows and files through the fixture, then compare the answers with an expected
 * content type or error code. The summary and the cover look-up are checked side by side, since
 * has_cover can be true for a file that cover_resource still refuses.
 */
#include "repository/internal.h"
#include "repository/library_fixture.h"
#include "repository/repository.h"

namespace fs = std::filesystem;
using library_test::book_id;

namespace {

class CoverTest : public library_test::LibraryTest {
 protected:
  std::string code_of(const auto &result) { return result ? "<ok>" : result.error().code; }
};

TEST_F(CoverTest, CoversAreServedOnlyFromInsideTheCoversDirectory) {
  const fs::path outside = root_ / "outside.jpg";
  write_file(outside);
  write_file(paths_.books / book_id(50) / "inside-books.jpg");
  write_file(paths_.covers / "real.png");
  fs::create_symlink(outside, paths_.covers / "escape.jpg");
  fs::create_symlink(paths_.covers / "real.png", paths_.covers / "alias.png");
  fs::create_directories(paths_.covers / "folder.jpg");
  // Leads to root_, so covers/linked-dir/outside.jpg names a file that exists but lies outside.
  // The link alias.png above stays inside covers and is served.
  fs::create_directory_symlink(root_, paths_.covers / "linked-dir");
  fs::create_directories(paths_.covers / "nested");
  write_file(paths_.covers / "nested" / "deep.jpg");
  for (const char *name : {"a.jpg", "b.JPG", "c.jpeg", "d.gif", "e.webp", "f.bmp", "g", "h."})
    write_file(paths_.covers / name);

  struct Case {
    std::optional<std::string> cover;
    // True for a file inside the covers directory even if its type is not served: f.bmp has a
    // cover, yet cover_resource answers COVER_INVALID.
    bool has_cover;
    std::string result;  // a content type, or the error code
  };
  // A path with a . or .. component, an absolute path or one with a NUL byte is INVALID_PATH, even
  // where it would lead to a real file. A well-formed path that ends outside covers, or not at a
  // file, is COVER_NOT_FOUND. The last entry passes its length, 12 + 1 + 4 = 17, because the
  // string would otherwise stop at the NUL and become a plain covers/a.jpg.
  const Case cases[] = {
      {"covers/a.jpg", true, "image/jpeg"},
      {"covers/b.JPG", true, "image/jpeg"},
      {"covers/c.jpeg", true, "image/jpeg"},
      {"covers/real.png", true, "image/png"},
      {"covers/d.gif", true, "image/gif"},
      {"covers/e.webp", true, "image/webp"},
      {"covers//a.jpg", true, "image/jpeg"},
      {"covers/alias.png", true, "image/png"},
      {"covers/f.bmp", true, "COVER_INVALID"},
      {"covers/g", true, "COVER_INVALID"},
      {"covers/h.", true, "COVER_INVALID"},
      {std::nullopt, false, "COVER_NOT_FOUND"},
      {"covers/missing.jpg", false, "COVER_NOT_FOUND"},
      {"covers/folder.jpg", false, "COVER_NOT_FOUND"},
      {"covers/escape.jpg", false, "COVER_NOT_FOUND"},
      {"covers/linked-dir/outside.jpg", false, "COVER_NOT_FOUND"},
      {"covers/nested/deep.jpg", true, "image/jpeg"},
      {"books/" + book_id(50) + "/inside-books.jpg", false, "COVER_NOT_FOUND"},
      {"covers", false, "COVER_NOT_FOUND"},
      {"../outside.jpg", false, "INVALID_PATH"},
      {"covers/../books/" + book_id(50) + "/inside-books.jpg", false, "INVALID_PATH"},
      {"./covers/a.jpg", false, "INVALID_PATH"},
      {outside.string(), false, "INVALID_PATH"},
      {std::string("covers/a.jpg\0.png", 17), false, "INVALID_PATH"},
  };
  int n = 0;
  for (const auto &c : cases) {
    // The ids run from 1 to 24, clear of book 50, whose directory holds the file that two cases
    // point at.
    const std::string id = book_id(++n);
    add_book({.id = id, .cover = c.cover});
    SCOPED_TRACE(c.cover.value_or("<null>"));
    auto book = repository::get_book(*store_, id);
    ASSERT_TRUE(book) << book.error().debug();
    EXPECT_EQ(book->has_cover, c.has_cover);
    auto cover = repository::cover_resource(*store_, id);
    EXPECT_EQ(cover ? cover->content_type : std::string(cover.error().code), c.result);
    if (cover) {
      EXPECT_TRUE(cover->path.is_absolute());
      // Compares file identity and not spelling, so covers//a.jpg and the alias link pass.
      EXPECT_TRUE(fs::equivalent(cover->path, paths_.root / *c.cover));
      EXPECT_TRUE(repository::detail::lies_inside(fs::canonical(cover->path), fs::canonical(paths_.covers)));
    }
  }
}

TEST_F(CoverTest, BookIdsAreCheckedAndMatchedExactly) {
  // Contains hex letters, unlike the ids from book_id, so the upper-case spelling below really
  // differs.
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  add_book({.id = id, .remote_id = "r", .cover = "covers/" + id + ".jpg"});
  write_file(paths_.covers / (id + ".jpg"));
  write_file(paths_.books / id / "book.epub");

  // The order of the calls matters: the results are compared by position with not_found below.
  auto every_operation = [&](std::string_view given) {
    return std::vector<std::string>{
        code_of(repository::get_book(*store_, given)),          code_of(repository::rename_book(*store_, given, "t")),
        code_of(repository::mark_book_opened(*store_, given)),  code_of(repository::delete_book(*store_, given)),
        code_of(repository::delete_local_copy(*store_, given)), code_of(repository::cover_resource(*store_, given))};
  };
  // The last two begin with the book's valid id, so checking just a prefix would let them through.
  for (const char *bad : {"", "../x", "/etc/passwd", "not-a-uuid", "67e55044-10b1-426f-9247-bb680e5fe0c8/../x",
                          "67e55044-10b1-426f-9247-bb680e5fe0c8'--"}) {
    EXPECT_EQ(every_operation(bad), std::vector<std::string>(6, "REPOSITORY_INVALID")) << bad;
  }
  // Other spellings of the same UUID pass the check but find no row, and move nothing.
  const std::vector<std::string> not_found = {"BOOK_NOT_FOUND", "BOOK_NOT_FOUND",  "BOOK_NOT_FOUND",
                                              "BOOK_NOT_FOUND", "BOOK_NOT_SYNCED", "COVER_NOT_FOUND"};
  for (const char *other : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                            "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8"}) {
    EXPECT_EQ(every_operation(other), not_found) << other;
  }
  EXPECT_TRUE(fs::exists(paths_.books / id / "book.epub"));
  EXPECT_TRUE(fs::exists(paths_.covers / (id + ".jpg")));
  // Not even an empty deletion directory was made, so delete_book stopped before it touched the
  // files.
  EXPECT_TRUE(fs::is_empty(paths_.trash));
  EXPECT_EQ(column(id, "title"), "A Book");
  EXPECT_EQ(repository::cover_resource(*store_, id)->content_type, "image/jpeg");
}

}  // namespace
