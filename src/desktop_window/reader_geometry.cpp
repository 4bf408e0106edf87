/*
 * Works out a window's position and width when extra space is requested on its left and right. The
 * window grows by both amounts and moves left by the left one, then is fitted into the work area
 * if one is given. Sums are made in 64 bits and narrowed at the end, so they cannot wrap on the
 * way.
 */
#include "desktop_window/reader_geometry.h"

#include <algorithm>
#include <limits>

namespace desktop_window {
namespace {

constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::int32_t saturate_i32(std::int64_t value) { return static_cast<std::int32_t>(std::clamp(value, kI32Min, kI32Max)); }

std::uint32_t saturate_u32(std::int64_t value) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, kU32Max));
}

}  // namespace

ReaderGeometry reader_window_geometry(std::int32_t x, std::uint32_t width, std::int32_t left, std::int32_t right,
                                      std::optional<WorkArea> area) {
  // Negative requests count as zero.
  const std::int64_t granted_right = std::max(right, 0);
  std::int64_t granted_left = std::max(left, 0);
  const std::int64_t grown = static_cast<std::int64_t>(width) + granted_left + granted_right;

  if (!area) {
    return {saturate_i32(static_cast<std::int64_t>(x) - granted_left), saturate_u32(grown),
            static_cast<std::int32_t>(granted_left), static_cast<std::int32_t>(granted_right)};
  }

  const std::int64_t area_width = area->width;
  if (left > 0) {
    // With an area 1000 wide and 300 granted right, the limit is 1000 - 300 - 180 = 520; at 600
    // wide it would be 120, so the floor of 240 applies.
    granted_left = std::min(granted_left, std::max<std::int64_t>(area_width - granted_right - 180, 240));
  }
  const std::int64_t new_width = std::min(area_width, static_cast<std::int64_t>(width) + granted_left + granted_right);
  // `new_width` never exceeds the area, so the clamp below gets its bounds in order.
  const std::int64_t largest_x = saturate_i32(static_cast<std::int64_t>(area->x) + (area_width - new_width));
  const std::int64_t new_x =
      std::clamp(static_cast<std::int64_t>(x) - granted_left, static_cast<std::int64_t>(area->x), largest_x);
  return {static_cast<std::int32_t>(new_x), static_cast<std::uint32_t>(new_width),
          static_cast<std::int32_t>(granted_left), static_cast<std::int32_t>(granted_right)};
}

}  // namespace desktop_window
