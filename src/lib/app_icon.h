#pragma once
// The application's icon, drawn from data/icons/quorvel.svg and compiled in as PNG images.

#include <cstdint>
#include <span>
#include <vector>

namespace lib {

// The 32, 128 and 256 pixel images, smallest first; they live as long as the program.
std::vector<std::span<const std::uint8_t>> app_icon_pngs();

}  // namespace lib
