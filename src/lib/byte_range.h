// The "range" request header of the cover scheme. Kept free of the rest of the shell so that the
// fuzzer can build it on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cover_scheme {

// A byte range, both ends inclusive, start <= end < file size.
struct ByteRange {
  std::uint64_t start;
  std::uint64_t end;
};

// The one range named by `value` ("bytes=S-E", "bytes=S-", "bytes=-N") for a file of `size`
// bytes; nullopt when the value is malformed or cannot be satisfied (answered 416). Numbers are
// decimal digits after an optional "+", fitting in 64 bits; lists of ranges are refused.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size);

}  // namespace cover_scheme
