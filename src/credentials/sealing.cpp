/*
 * Encrypts texts with AES-256-GCM and carries them as prefixed Base64, and converts keys to and
 * from the same strict Base64. Sealing fills one buffer with nonce, cipher text and tag and
 * encodes it; unsealing decodes it and takes it apart at the same offsets, so the two must change
 * together. No state is kept between calls: the caller brings the key and the context, and a value
 * opens only with the pair it was sealed under.
 */
#include "credentials/sealing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

namespace credentials::sealing {
namespace {

constexpr const char *kSealingFailed = "SEALING_FAILED";
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string base64_encode(const unsigned char *data, std::size_t size) {
  if (size == 0) return {};
  // Each started group of 3 bytes becomes 4 digits, so a 32-byte key gives 4 * 11 = 44 characters.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict Base64 with padding; EVP_DecodeBlock alone accepts white space, counts padding as zero
// bytes and ignores the unused bits of the last digit, so shape and canonical form are checked.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!is_base64_char(text[i])) return std::nullopt;
  }
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int written =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
  if (written < 0 || static_cast<std::size_t>(written) < padding) return std::nullopt;
  // The decoder counts padding as data: the 44 characters of a key end in one "=", decode to 33
  // bytes and are cut to 32 here.
  out.resize(static_cast<std::size_t>(written) - padding);
  // The unused low bits of the last digit must be zero: one value, one text.
  if (base64_encode(out.data(), out.size()) != text) return std::nullopt;
  return out;
}

std::unexpected<NativeError> sealing_failed(std::string message) { return fail(kSealingFailed, std::move(message)); }

}  // namespace

VaultKey random_key() {
  VaultKey key{};
  // RAND_bytes fails only without an entropy source, where nothing else in the program could
  // run safely either.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
  return key;
}

std::string encode_key(const VaultKey &key) { return base64_encode(key.data(), key.size()); }

std::optional<VaultKey> decode_key(std::string_view text) {
  auto bytes = base64_decode(text);
  // Valid Base64 of any other length stops here, so the copy below fills the array exactly.
  if (!bytes || bytes->size() != VaultKey{}.size()) return std::nullopt;
  VaultKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

bool is_sealed(std::string_view value) { return value.starts_with(kSealedPrefix); }

Result<std::string> seal(const VaultKey &key, std::string_view plain, std::string_view context) {
  // GCM output is as long as its input, so a 10-byte text needs 12 + 10 + 16 = 38 bytes.
  std::vector<unsigned char> box(kNonceBytes + plain.size() + kTagBytes);
  if (RAND_bytes(box.data(), static_cast<int>(kNonceBytes)) != 1) return sealing_failed("no random nonce");
  CipherContext cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  // The order is fixed: key and nonce, then the context, whose null output buffer means it is
  // authenticated but not encrypted, then the text, and the tag only after the final step has
  // computed it. The chain stops at the first call that fails.
  bool ok =
      cipher && EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), box.data()) == 1 &&
      EVP_EncryptUpdate(cipher.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(context.data()),
                        static_cast<int>(context.size())) == 1 &&
      EVP_EncryptUpdate(cipher.get(), box.data() + kNonceBytes, &length,
                        reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(cipher.get(), box.data() + kNonceBytes + length, &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          box.data() + kNonceBytes + plain.size()) == 1;
  if (!ok) return sealing_failed("the cipher failed");
  return std::string(kSealedPrefix) + base64_encode(box.data(), box.size());
}

Result<std::string> unseal(const VaultKey &key, std::string_view sealed, std::string_view context) {
  if (!is_sealed(sealed)) return sealing_failed("not a sealed value");
  auto box = base64_decode(sealed.substr(kSealedPrefix.size()));
  // A box of exactly 28 bytes is a sealed empty text and passes. Anything shorter must be refused
  // before the subtraction below, which is unsigned and would wrap.
  if (!box || box->size() < kNonceBytes + kTagBytes) return sealing_failed("malformed sealed value");
  std::size_t plain_size = box->size() - kNonceBytes - kTagBytes;
  std::string plain(plain_size, '\0');
  CipherContext cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  // The tag has to be set before the final step, which compares it. The update call has already
  // written text to `plain` by then, still unverified, so `plain` may leave this function only
  // when the whole chain succeeded.
  bool ok = cipher && EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), box->data()) == 1 &&
            EVP_DecryptUpdate(cipher.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_DecryptUpdate(cipher.get(), reinterpret_cast<unsigned char *>(plain.data()), &length,
                              box->data() + kNonceBytes, static_cast<int>(plain_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                                box->data() + kNonceBytes + plain_size) == 1 &&
            EVP_DecryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char *>(plain.data()) + length, &length) == 1;
  // A wrong key, a different context and altered bytes all end here alike, because GCM reports
  // only that the tag does not match.
  if (!ok) return sealing_failed("the sealed value does not open under this key");
  return plain;
}

}  // namespace credentials::sealing
