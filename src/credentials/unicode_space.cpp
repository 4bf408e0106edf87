/*
 * Tells whether a text is blank by decoding its UTF-8 one sequence at a time and stopping at the
 * first that is ill-formed or not white space.
 */
#include "credentials/unicode_space.h"

#include <cstdint>

namespace credentials {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes the sequence at `at` (advancing it); false for an ill-formed one.
bool next_code_point(std::string_view text, std::size_t &at, std::uint32_t &out) {
  auto lead = static_cast<unsigned char>(text[at]);
  // The high bits of the lead byte give the length; a stray continuation byte, or 0xf8 and above,
  // gives 0 and is refused.
  std::size_t length = lead < 0x80             ? 1
                       : (lead & 0xe0) == 0xc0 ? 2
                       : (lead & 0xf0) == 0xe0 ? 3
                       : (lead & 0xf8) == 0xf0 ? 4
                                               : 0;
  if (length == 0 || at + length > text.size()) return false;
  // The mask keeps the lead byte's payload: for e3 80 80 it is 0x7f >> 3 = 0x0f, leaving 3, and
  // the two following bytes shift that to 0x3000.
  out = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return false;
    out = (out << 6) | (next & 0x3f);
  }
  at += length;
  return true;
}

}  // namespace

bool is_blank(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t c = 0;
    if (!next_code_point(text, at, c) || !is_white_space(c)) return false;
  }
  return true;
}

}  // namespace credentials
