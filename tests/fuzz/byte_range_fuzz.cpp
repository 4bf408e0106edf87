// The cover scheme's range parser: any header value and file size either gives no range or a
// range inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/byte_range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the file size: small sizes and the ends of the 64-bit range.
  static constexpr std::uint64_t kSizes[] = {0, 1, 2, 10, 4096, UINT64_MAX - 1, UINT64_MAX};
  std::uint64_t file_size = kSizes[data[0] % (sizeof kSizes / sizeof kSizes[0])];
  std::string_view value(reinterpret_cast<const char *>(data + 1), size - 1);
  auto range = cover_scheme::parse_range(value, file_size);
  if (range && !(range->start <= range->end && range->end < file_size)) std::abort();
  return 0;
}
