// Hashes of the sign-in road: the guest login's signature and the PKCE proof (S256).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace auth {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// HMAC-SHA256 (RFC 2104) of `message` with the bytes of `key` as the key.
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);
// Two lower-case hexadecimal digits per byte.
std::string lower_hex(const Sha256Digest &digest);
// Base64 with the URL-safe alphabet and no padding (RFC 4648 section 5).
std::string base64url_unpadded(std::string_view bytes);
// The S256 code challenge of a PKCE code verifier: base64url(SHA-256(verifier)), unpadded.
std::string pkce_code_challenge(std::string_view code_verifier);

}  // namespace auth
