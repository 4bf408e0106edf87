/*
 * Trims Unicode white space off both ends of UTF-8 text, one code point at a time and stopping at
 * bytes it cannot decode, and wraps search text into a LIKE pattern.
 */
#include <cstdint>

#include "repository/internal.h"

namespace repository::detail {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3 : (lead & 0xf8) == 0xf0 ? 4 : 0;
}

// The code point of the sequence [at, at + length); none for an ill-formed one.
std::optional<std::uint32_t> decode(std::string_view text, std::size_t at, std::size_t length) {
  if (length == 0 || at + length > text.size()) return std::nullopt;
  auto lead = static_cast<unsigned char>(text[at]);
  // The shifted mask strips the length bits from the lead byte: E3 80 80 starts as 3 and ends as
  // 0x3000, which is white space.
  std::uint32_t value = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3f);
  }
  return value;
}

}  // namespace

// The result is a view into the caller's buffer, empty when the text is all white space.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = sequence_length(static_cast<unsigned char>(text[begin]));
    auto c = decode(text, begin, length);
    if (!c || !is_white_space(*c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    auto c = decode(text, start, sequence_length(static_cast<unsigned char>(text[start])));
    // The sequence must reach end exactly. For a space followed by a stray 0x80, the walk back
    // lands on the space, whose length of 1 stops short, so nothing is cut.
    if (!c || start + sequence_length(static_cast<unsigned char>(text[start])) != end || !is_white_space(*c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// SQLite's LIKE has no default escape character, so the query must declare the backslash with
// ESCAPE. The search 5% becomes %5\%%.
std::string like_pattern(std::string_view search) {
  std::string pattern = "%";
  for (char c : search) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

}  // namespace repository::detail
