// UTF-8 helpers. None of them throws; invalid input is reported or replaced, never skipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view text);
// `text` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// The longest prefix of `text` that is at most `max_bytes` long and does not cut a character.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);
// Number of UTF-16 code units of well-formed `text`.
std::size_t utf16_length(std::string_view text);
// Number of Unicode scalar values (code points) of well-formed `text`.
std::size_t code_point_count(std::string_view text);
// Trims ASCII white space (space, tab, CR, LF, VT, FF) from both ends.
std::string_view trim_ascii(std::string_view text);
// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);
// True when `text` contains CR, LF or NUL.
bool has_line_break_or_nul(std::string_view text);

}  // namespace support
