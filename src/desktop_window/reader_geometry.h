// The geometry rule of the reader expansion, in physical pixels: how far the window may widen
// to the left and right of its base rectangle within the monitor's work area.
#pragma once

#include <cstdint>
#include <optional>

namespace desktop_window {

struct WorkArea {
  std::int32_t x = 0;
  std::uint32_t width = 0;
};

struct ReaderGeometry {
  std::int32_t x = 0;
  std::uint32_t width = 0;
  std::int32_t left = 0;
  std::int32_t right = 0;
  bool operator==(const ReaderGeometry &) const = default;
};

// The right side is granted in full (negative requests count as 0); the left side is capped so
// that the area keeps 180 pixels beside the right side, but never below 240. Within an area the
// window never grows past it and its x stays inside it; without one it simply grows. Sums
// saturate instead of wrapping. Pure; safe from any thread.
ReaderGeometry reader_window_geometry(std::int32_t x, std::uint32_t width, std::int32_t left, std::int32_t right,
                                      std::optional<WorkArea> area);

}  // namespace desktop_window
