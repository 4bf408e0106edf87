/*
 * Computes the digests and text encodings used for signing and for the PKCE proof. The functions
 * are pure and share no state; pkce_code_challenge chains sha256 into base64url_unpadded, while
 * lower_hex writes a digest as text.
 */
#include "auth/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace auth {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(message.data()),
       message.size(), digest.data(), &length);
  return digest;
}

std::string lower_hex(const Sha256Digest &digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (auto byte : digest) {
    // High half first, so the byte 0x0a becomes "0a" and a digest gives 64 characters.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

std::string base64url_unpadded(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to an unsigned byte matter: where char is signed, a byte of 0x80 or more would
    // otherwise be sign-extended and overwrite its neighbours' bits.
    std::uint32_t group =
        (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) text.push_back(kAlphabet[(group >> shift) & 0x3f]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and two give three. For the byte 0x66 the group is
    // 0x660000, whose top sextets are 25 and 32, written "Zg".
    std::uint32_t group = std::uint8_t(bytes[i]) << 16;
    if (rest == 2) group |= std::uint8_t(bytes[i + 1]) << 8;
    text.push_back(kAlphabet[(group >> 18) & 0x3f]);
    text.push_back(kAlphabet[(group >> 12) & 0x3f]);
    if (rest == 2) text.push_back(kAlphabet[(group >> 6) & 0x3f]);
  }
  return text;
}

std::string pkce_code_challenge(std::string_view code_verifier) {
  auto digest = sha256(code_verifier);
  // The raw 32 digest bytes are encoded, not their hexadecimal text, which gives 43 characters.
  return base64url_unpadded(std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()));
}

}  // namespace auth
