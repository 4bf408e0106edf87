// UUIDs: parsing of every textual form, canonical text, random version 4.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts hyphenated, simple (32 hex digits), braced ("{…}") and URN ("urn:uuid:…") forms,
  // hexadecimal digits in either case. Anything else gives nullopt.
  static std::optional<Uuid> parse(std::string_view text);
  // A random version 4 UUID from OpenSSL's generator.
  static Uuid random_v4();
  // Canonical lower-case hyphenated text.
  std::string to_string() const;

  bool operator==(const Uuid &) const = default;
};

// True when `text` parses as a UUID in any accepted form.
bool is_uuid(std::string_view text);
// A fresh random UUID as canonical text.
std::string new_uuid_text();

}  // namespace support
