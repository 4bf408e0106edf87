/*
 * Pins the PKCE challenge, HMAC, unpadded base64url and guest signing helpers to fixed inputs, so
 * a change in encoding or in the order of the signed text fails here; the tests share no state.
 */
#include <gtest/gtest.h>

#include "auth/crypto.h"
#include "auth/http_transport.h"

namespace auth {
namespace {

TEST(CryptoTest, PkceChallengeMatchesRfc7636AppendixB) {
  EXPECT_EQ(pkce_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(CryptoTest, HmacMatchesRfc4231Case2) {
  EXPECT_EQ(lower_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoTest, Base64UrlWithoutPadding) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
  // The last case reaches both URL-safe characters: bytes fb ff split into 62, 63 and 60, which
  // encode as "-_8".
  for (const auto &c : cases) EXPECT_EQ(base64url_unpadded(c.in), c.out);
}

TEST(CryptoTest, GuestSignatureCoversAgentDeviceTimestampAndNonceWithTheKeyTextAsKey) {
  DeviceMetadata metadata;
  metadata.user_agent = "PC/1.1.0";
  metadata.device_id = "";
  // No separators are added, so an empty device id vanishes and the timestamp follows the agent
  // directly.
  EXPECT_EQ(guest_signed_text(metadata, 1700000000123, "ab12"), "PC/1.1.01700000000123ab12");
  // The 64 hexadecimal characters are 64 key bytes; they are not decoded into 32.
  std::string key(64, 'a');
  EXPECT_EQ(guest_signature(key, "text"), lower_hex(hmac_sha256(key, "text")));
  // Decoding 64 letters "a" as hexadecimal would give these 32 bytes of 0xaa.
  EXPECT_NE(guest_signature(key, "text"), lower_hex(hmac_sha256(std::string(32, '\xaa'), "text")));
  EXPECT_EQ(guest_signature(key, "text").size(), 64u);
}

}  // namespace
}  // namespace auth
