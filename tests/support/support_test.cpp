/*
 * Checks the support helpers for UUIDs, RFC 3339 times, UTF-8 text and atomic file writes against
 * fixed inputs and results. The parsing and validation tests run lists of good and bad inputs,
 * mostly with one defect per bad entry. The clock test replaces the current time and restores it
 * before it ends, and the file test works in a directory of its own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>

#include "support/atomic_file.h"
#include "support/clock.h"
#include "support/utf8.h"
#include "support/uuid.h"

namespace {

TEST(Uuid, ParsesEveryFormAndWritesCanonicalText) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char *text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto uuid = support::Uuid::parse(text);
    ASSERT_TRUE(uuid) << text;
    EXPECT_EQ(uuid->to_string(), canonical);
  }
  // One digit too few or too many, wrong separators, a non-hex digit, an unclosed brace and
  // hyphens in only some places must all be refused.
  for (const char *text :
       {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8a",
        "67e55044_10b1_426f_9247_bb680e5fe0c8", "g7e55044-10b1-426f-9247-bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8", "../etc/passwd", "67e5504410b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(support::Uuid::parse(text)) << text;
  }
}

TEST(Uuid, RandomIsVersion4AndUnique) {
  auto a = support::Uuid::random_v4();
  auto b = support::Uuid::random_v4();
  EXPECT_NE(a, b);
  auto text = a.to_string();
  // In the 8-4-4-4-12 layout the third group starts at index 14 and holds the version digit. The
  // fourth starts at index 19, where the variant allows just 8, 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
}

TEST(Clock, Rfc3339RoundTripAndValidation) {
  using namespace std::chrono;
  support::SystemTimePoint time{milliseconds{1767323045678}};
  EXPECT_EQ(support::rfc3339_utc(time), "2026-01-02T03:04:05.678Z");
  // The milliseconds are cut off, not rounded: 5.678 seconds stay 05.
  EXPECT_EQ(support::rfc3339_utc_seconds(time), "2026-01-02T03:04:05Z");
  EXPECT_EQ(support::parse_rfc3339("2026-01-02T03:04:05.678Z"), time);
  // An offset is subtracted to reach UTC, so 05:04 at +02:00 is the same instant as 03:04Z.
  EXPECT_EQ(support::parse_rfc3339("2026-01-02T05:04:05.678+02:00"), time);
  for (const char *ok : {"2024-02-29T00:00:00Z", "2026-01-02t03:04:05z", "2026-01-02T03:04:05.123456789-07:30"})
    EXPECT_TRUE(support::is_rfc3339(ok)) << ok;
  // Among these are February 29 in a year that is not a leap year, hour 24, a missing zone, a dot
  // without digits and an offset without its colon.
  for (const char *bad :
       {"", "2026-01-02", "2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-01-02T24:00:00Z", "2026-01-02T03:04:05",
        "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0200", "2026-01-02T03:04:05Zjunk"})
    EXPECT_FALSE(support::is_rfc3339(bad)) << bad;
}

TEST(Clock, TestClockIsHeldStill) {
  using namespace std::chrono;
  support::set_clock_for_tests([] { return support::SystemTimePoint{milliseconds{42}}; });
  EXPECT_EQ(support::unix_ms(support::system_now()), 42);
  support::set_clock_for_tests([] { return support::SystemTimePoint{milliseconds{-1}}; });
  // A time before the epoch gives no value instead of a negative number.
  EXPECT_FALSE(support::unix_ms(support::system_now()));
  // The replacement clock outlives the test body, so it must be undone here or later tests would
  // see a fixed time.
  support::reset_clock();
  EXPECT_GT(*support::unix_ms(support::system_now()), 1700000000000);
}

TEST(Utf8, ValidationTruncationAndLengths) {
  EXPECT_TRUE(support::is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  // In order: an overlong form, a surrogate, a code point above U+10FFFF, a sequence cut short and
  // a byte that UTF-8 never uses.
  for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"})
    EXPECT_FALSE(support::is_valid_utf8(bad));
  // The literals are split because "b" is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(support::to_valid_utf8("a\xFF"
                                   "b"),
            "a\xEF\xBF\xBD"
            "b");
  // The limit counts bytes. The second character needs bytes 2 and 3, so a limit of 2 drops it
  // whole rather than splitting it.
  EXPECT_EQ(support::truncate_utf8("a\xC3\xA9", 2), "a");
  // The emoji lies outside the basic plane and takes two UTF-16 units, so the length is 1 + 2 = 3,
  // against 2 code points.
  EXPECT_EQ(support::utf16_length("a\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(support::code_point_count("a\xF0\x9F\x98\x80"), 2u);
  EXPECT_EQ(support::trim_ascii("  x y \n"), "x y");
  // The explicit length keeps the NUL and the "b"; built from the bare literal, the string would
  // end after "a".
  EXPECT_TRUE(support::has_line_break_or_nul(std::string("a\0b", 3)));
  EXPECT_FALSE(support::has_line_break_or_nul("a b"));
}

TEST(AtomicFile, ReplacesWithModeAndLeavesNoTemporary) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-atomic-" + support::new_uuid_text());
  std::filesystem::create_directories(dir);
  auto target = dir / "file.json";
  ASSERT_TRUE(support::write_file_atomically(target, "old", {.fsync = true, .mode = 0600}));
  ASSERT_TRUE(support::write_file_atomically(target, "new", {.fsync = true, .mode = 0600}));
  std::ifstream in(target);
  std::string contents((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(contents, "new");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask removes the file type bits, leaving the permissions to compare.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Counts the directory's entries: a temporary file left by either write would make it more than
  // 1.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  // A target in a missing directory fails cleanly.
  auto missing = support::write_file_atomically(dir / "nope" / "x", "data");
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.error().code, "FILE_OPERATION_FAILED");
  std::filesystem::remove_all(dir);
}

}  // namespace
