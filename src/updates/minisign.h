// Minisign signatures: the public key and signature files, verified with Ed25519 (OpenSSL).
// Both signature kinds are accepted: "Ed" signs the message itself, "ED" signs its BLAKE2b-512
// digest. A signature is good only when its key id is the key's, the message signature verifies
// and the global signature over (signature || trusted comment) verifies too.
// Every function is pure and safe from several threads; failures carry a readable text in a
// NativeError with code UPDATE_SIGNATURE_INVALID (callers re-wrap it as their own error).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error/native_error.h"

namespace updates {

inline constexpr const char *kSignatureInvalid = "UPDATE_SIGNATURE_INVALID";

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the message's BLAKE2b-512 digest was signed
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Strict standard Base64 (padding required, no white space, zero unused bits).
Result<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

// The deployment form of the key: standard Base64 of the two-line public key file.
Result<MinisignPublicKey> parse_public_key_setting(std::string_view base64_file);
// The two-line public key file itself ("untrusted comment: …" then the key line).
Result<MinisignPublicKey> parse_public_key_file(std::string_view file);

// The signature text of a release: standard Base64 of the four-line signature file.
Result<MinisignSignature> parse_signature_text(std::string_view base64_file);
Result<MinisignSignature> parse_signature_file(std::string_view file);

// Verifies `message` against `signature` made with `key`.
VoidResult verify(const MinisignPublicKey &key, const MinisignSignature &signature,
                  std::span<const std::uint8_t> message);

// Parses the key setting and the signature text, then verifies.
VoidResult verify_package(std::string_view key_setting, std::string_view signature_text,
                          std::span<const std::uint8_t> message);

}  // namespace updates
