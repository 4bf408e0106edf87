/*
 * Checks a package against a minisign public key and signature, both given as Base64 of the whole
 * minisign file. Each outer text is decoded and split into lines, and the Base64 lines inside are
 * decoded again into fixed-size fields. Verification then compares key ids, checks the signature
 * over the package, and last the global signature over that signature and the trusted comment. A
 * failure at any step ends the check with an error.
 */
#include "updates/minisign.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace updates {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Gives the failures found here one error code; the returned type converts to a failed result of
// whatever value type the caller returns.
std::unexpected<NativeError> invalid(std::string message) { return fail(kSignatureInvalid, std::move(message)); }

// The position in the alphabet is the six-bit value. '=' is not in it and gives -1, so padding has
// to be handled before this call.
int base64_value(char c) {
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Splits a file into its lines; a final line break is optional and "\r\n" counts as one break.
std::vector<std::string_view> split_lines(std::string_view file) {
  std::vector<std::string_view> lines;
  while (!file.empty()) {
    // "a\nb" and "a\nb\n" both give two lines, but an extra blank line counts as a line and makes
    // the parsers' exact line counts fail.
    const auto end = file.find('\n');
    std::string_view line = file.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    file.remove_prefix(end + 1);
  }
  return lines;
}

// Reads N bytes without checking, so the caller must have checked the length of `from`; the
// parsers compare the decoded size first.
template <std::size_t N>
void copy_bytes(std::string_view from, std::array<std::uint8_t, N> &to) {
  std::copy_n(reinterpret_cast<const std::uint8_t *>(from.data()), N, to.begin());
}

struct PkeyDeleter {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

bool ed25519_verify(const MinisignPublicKey &key, std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing, and OpenSSL offers it only as the
  // one-shot call below.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; 0 and negative results both count as a failed check.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size())
    return std::nullopt;
  return digest;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  // Empty text is refused too, so a successful decode gives at least one byte.
  if (text.empty() || text.size() % 4 != 0) return invalid("Base64 text has an invalid length.");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[at + i];
      // Padding is accepted only as the third or fourth character of the last group.
      if (c == '=' && last && i >= 2) {
        values[i] = 0;
        ++padding;
        continue;
      }
      // Once padding has begun, a further alphabet character is refused, as in "Zg=g".
      if (padding > 0 || (values[i] = base64_value(c)) < 0) return invalid("Base64 text has an invalid character.");
    }
    // For "Zg==" the values 25 and 32 give 0x660000, and the single byte 0x66 is written. "Zh=="
    // gives 0x661000, whose leftover bits make the test below refuse it.
    const std::uint32_t group = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    // Unused bits before the padding must be zero, so that each byte string has one text.
    if ((padding == 2 && (group & 0xffff) != 0) || (padding == 1 && (group & 0xff) != 0))
      return invalid("Base64 text has non-canonical padding.");
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = 0;
    // A short last group is filled with zero bytes, which keeps the unused bits zero as
    // decode_base64 demands. The single byte 0x66 gives 0x660000.
    for (std::size_t i = 0; i < 3; ++i) group = (group << 8) | (i < n ? static_cast<std::uint8_t>(bytes[at + i]) : 0);
    // n bytes need n + 1 characters and the rest is padding, so one byte gives "Zg==".
    for (std::size_t i = 0; i < 4; ++i) out.push_back(i <= n ? kAlphabet[(group >> (18 - 6 * i)) & 0x3f] : '=');
  }
  return out;
}

Result<MinisignPublicKey> parse_public_key_file(std::string_view file) {
  const auto lines = split_lines(file);
  // Only the prefix of the untrusted comment is checked; the rest of that line is dropped, as no
  // signature covers it.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return invalid("The public key must be a comment line followed by the key line.");
  const auto raw = decode_base64(lines[1]);
  if (!raw) return invalid("The public key line is not valid Base64.");
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  if (raw->size() != 42) return invalid("The public key has an invalid length.");
  if (raw->substr(0, 2) != "Ed") return invalid("The public key uses an unsupported algorithm.");
  MinisignPublicKey key;
  copy_bytes(std::string_view(*raw).substr(2, 8), key.key_id);
  copy_bytes(std::string_view(*raw).substr(10, 32), key.key);
  return key;
}

Result<MinisignPublicKey> parse_public_key_setting(std::string_view base64_file) {
  // The setting is Base64 around a whole key file, whose key line is Base64 again, so the key is
  // decoded twice.
  const auto file = decode_base64(base64_file);
  if (!file) return invalid("The update public key is not valid Base64.");
  return parse_public_key_file(*file);
}

Result<MinisignSignature> parse_signature_file(std::string_view file) {
  const auto lines = split_lines(file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return invalid(
        "The signature must have an untrusted comment, a signature, a trusted comment and a global signature.");
  const auto raw = decode_base64(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!raw || raw->size() != 74) return invalid("The signature line is malformed.");
  const auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return invalid("The global signature line is malformed.");
  MinisignSignature signature;
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  // The case of the second letter decides what was signed: "ED" means the BLAKE2b-512 digest of
  // the package, "Ed" the package bytes themselves.
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return invalid("The signature uses an unsupported algorithm.");
  }
  copy_bytes(std::string_view(*raw).substr(2, 8), signature.key_id);
  copy_bytes(std::string_view(*raw).substr(10, 64), signature.signature);
  // The global signature covers the comment without its prefix and line break, so exactly this
  // text must be kept; trimming or changing it would make verification fail.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(std::string_view(*global), signature.global_signature);
  return signature;
}

Result<MinisignSignature> parse_signature_text(std::string_view base64_file) {
  const auto file = decode_base64(base64_file);
  if (!file) return invalid("The update signature is not valid Base64.");
  return parse_signature_file(*file);
}

VoidResult verify(const MinisignPublicKey &key, const MinisignSignature &signature,
                  std::span<const std::uint8_t> message) {
  // The id only tells which key was meant and gives a clearer error for a wrong one; the proof is
  // in the signature checks that follow.
  if (signature.key_id != key.key_id) return invalid("The signature was made with another key.");
  bool good = false;
  if (signature.prehashed) {
    const auto digest = blake2b512(message);
    if (!digest) return invalid("The package digest could not be computed.");
    good = ed25519_verify(key, signature.signature, *digest);
  } else {
    good = ed25519_verify(key, signature.signature, message);
  }
  if (!good) return invalid("The package signature does not match.");
  // The trusted comment is bound to this signature by the global signature.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  // The order is fixed by the format: the 64 signature bytes, then the comment. A trusted comment
  // taken from another signature therefore fails.
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key, signature.global_signature, global_message))
    return invalid("The trusted comment signature does not match.");
  return {};
}

VoidResult verify_package(std::string_view key_setting, std::string_view signature_text,
                          std::span<const std::uint8_t> message) {
  // Errors from parsing the key or the signature are passed on unchanged, and the package bytes
  // are not looked at until both have parsed.
  const auto key = parse_public_key_setting(key_setting);
  if (!key) return fail(key.error());
  const auto signature = parse_signature_text(signature_text);
  if (!signature) return fail(signature.error());
  return verify(*key, *signature, message);
}

}  // namespace updates
