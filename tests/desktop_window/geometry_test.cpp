/*
 * Runs reader_window_geometry over a table of window positions, widths, requested side widths and
 * optional work areas, and compares the whole resulting geometry.
 */
#include <gtest/gtest.h>

#include <limits>

#include "desktop_window/reader_geometry.h"

namespace desktop_window {
namespace {

// One row of the table. `expected` lists x, the total width, then the left and right side widths.
struct GeometryCase {
  const char *name;
  std::int32_t x;
  std::uint32_t width;
  std::int32_t left, right;
  std::optional<WorkArea> area;
  ReaderGeometry expected;
};

TEST(ReaderGeometry, FollowsTheRuleInAndOutOfTheWorkArea) {
  constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
  constexpr auto i32_max = std::numeric_limits<std::int32_t>::max();
  constexpr auto i32_min = std::numeric_limits<std::int32_t>::min();
  // In the fifth row 800 + 0 + 600 = 1400 is cut to the area's 1200, which moves x from 1300 back
  // to 1000. In the sixth, 800 + 100 + 100 = 1000 fits, and x moves left by the left side, from
  // 500 to 400. Without an area nothing is cut, but x and the width stop at the limits of their
  // types instead of wrapping round.
  const GeometryCase cases[] = {
      {"fills the area and sticks to its left edge", 100, 1200, 300, 1000, WorkArea{0, 2000}, {0, 2000, 300, 1000}},
      {"left capped beside an empty right side", 0, 1200, 1900, 0, WorkArea{0, 2000}, {0, 2000, 1820, 0}},
      {"left cap never below 240", 0, 1200, 1900, 1700, WorkArea{0, 2000}, {0, 2000, 240, 1700}},
      {"negative requests count as nothing", 300, 1000, -50, -10, WorkArea{0, 2000}, {300, 1000, 0, 0}},
      {"x stays inside an area that starts right of 0", 1300, 800, 0, 600, WorkArea{1000, 1200}, {1000, 1200, 0, 600}},
      {"small growth keeps the left edge in place minus the left side",
       500,
       800,
       100,
       100,
       WorkArea{0, 2000},
       {400, 1000, 100, 100}},
      {"without an area the window just grows", 100, 1200, 300, 1000, std::nullopt, {-200, 2500, 300, 1000}},
      {"without an area sums saturate",
       i32_min + 5,
       u32_max - 10,
       100,
       100,
       std::nullopt,
       {i32_min, u32_max, 100, 100}},
      {"right side is never reduced in a narrow area", 0, 800, 0, 900, WorkArea{0, 1000}, {0, 1000, 0, 900}},
      {"huge requests saturate the width in the area",
       0,
       800,
       i32_max,
       i32_max,
       WorkArea{0, 3000},
       {0, 3000, 240, i32_max}},
  };
  for (const auto &c : cases) {
    // A mismatch names its row and the remaining rows still run.
    EXPECT_EQ(reader_window_geometry(c.x, c.width, c.left, c.right, c.area), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace desktop_window
