// Sealing of stored tokens: AES-256-GCM under the installation's vault key, with a fresh 96-bit
// nonce per value and the value's place (profile and kind) as associated data, so a sealed
// value copied to another profile or kind does not open.
//
// A sealed value is the text "\x01qv1:" followed by Base64 of nonce, cipher text and tag. Tokens
// are printable text, so no plain token can begin with the control character U+0001: a sealed
// value is always told from a plain one.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "error/native_error.h"

namespace credentials::sealing {

using VaultKey = std::array<unsigned char, 32>;

inline constexpr std::string_view kSealedPrefix = "\x01qv1:";

// A new key from OpenSSL's generator.
VaultKey random_key();
// The key as Base64 text, the form kept in the secret store, and back (nullopt unless the text
// is exactly a Base64 key of 32 bytes).
std::string encode_key(const VaultKey &key);
std::optional<VaultKey> decode_key(std::string_view text);

bool is_sealed(std::string_view value);
// Errors are plain NativeErrors with code SEALING_FAILED; the vault turns them into its own.
Result<std::string> seal(const VaultKey &key, std::string_view plain, std::string_view context);
Result<std::string> unseal(const VaultKey &key, std::string_view sealed, std::string_view context);

}  // namespace credentials::sealing
