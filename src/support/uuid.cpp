/*
 * Converts UUIDs between text and 16 bytes and makes random ones. Parsing picks the form by
 * length, strips any wrapper and leaves the digits to one shared routine; formatting writes a
 * single canonical form, so parsing and then formatting normalizes a UUID.
 */
#include "support/uuid.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace support {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only `text` is folded, so `prefix` must be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Parses 32 hex digits, with hyphens exactly at the canonical places when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid uuid;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int value = hex_value(text[i]);
    // The digit limit also keeps the write below inside the 16 bytes.
    if (value < 0 || digit >= 32) return std::nullopt;
    // The first digit of a pair fills the high half: "a7" gives 0xa0, then 0xa7. This relies on
    // the bytes starting at zero.
    uuid.bytes[digit / 2] = static_cast<std::uint8_t>(uuid.bytes[digit / 2] | (digit % 2 == 0 ? value << 4 : value));
    ++digit;
  }
  if (digit != 32) return std::nullopt;
  return uuid;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 36) return parse_digits(text, true);
  // 38 is the 36-character form plus two braces; 45 below is the same form after the nine
  // characters of the prefix.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_digits(text.substr(1, 36), true);
  if (text.size() == 45 && starts_with_ci(text, "urn:uuid:")) return parse_digits(text.substr(9), true);
  return std::nullopt;
}

Uuid Uuid::random_v4() {
  Uuid uuid;
  if (RAND_bytes(uuid.bytes.data(), static_cast<int>(uuid.bytes.size())) != 1) {
    // Without randomness no identifier of ours is safe to make; this cannot happen on a working system.
    std::abort();
  }
  // The high half of byte 6 holds the version, so 0xff becomes 0x4f. The top two bits of byte 8
  // hold the variant, so 0xff becomes 0xbf. The other 122 bits stay random.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
  return uuid;
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

bool is_uuid(std::string_view text) { return Uuid::parse(text).has_value(); }

std::string new_uuid_text() { return Uuid::random_v4().to_string(); }

}  // namespace support
