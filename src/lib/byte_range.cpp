/*
 * Turns a range header value into inclusive offsets within a file, with one strict digit parser
 * for both numbers.
 */
#include "lib/byte_range.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace cover_scheme {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number above 64 bits is reported by from_chars as out of range and refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
  // An empty file has no last byte, and size - 1 would wrap.
  if (!value.starts_with("bytes=") || size == 0) return std::nullopt;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first = value.substr(0, dash), second = value.substr(dash + 1);
  if (first.empty()) {
    auto suffix = parse_number(second);
    if (!suffix || *suffix == 0) return std::nullopt;
    // A suffix longer than the file means all of it: "bytes=-500" of 200 bytes gives 0 to 199.
    return ByteRange{size - std::min(*suffix, size), size - 1};
  }
  auto start = parse_number(first);
  if (!start || *start >= size) return std::nullopt;
  if (second.empty()) return ByteRange{*start, size - 1};
  auto end = parse_number(second);
  if (!end) return std::nullopt;
  std::uint64_t last = std::min(*end, size - 1);
  // Refuses reversed ends such as "bytes=5-3"; clamping cannot cause this, as start is below size.
  if (last < *start) return std::nullopt;
  return ByteRange{*start, last};
}

}  // namespace cover_scheme
