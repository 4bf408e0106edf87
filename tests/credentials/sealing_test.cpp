/*
 * Checks that sealing hides a text and gives it back only with the same key and context, and that
 * keys survive being written as text. The tests call the sealing functions directly, with a new
 * random key each, and need no vault or secret store.
 */
#include <gtest/gtest.h>

#include "credentials/sealing.h"

namespace sealing = credentials::sealing;

namespace {

TEST(Sealing, RoundTripsAndHidesTheText) {
  auto key = sealing::random_key();
  for (std::string plain : {std::string(), std::string("token"), std::string(" spaced \n"), std::string(5000, 'x')}) {
    auto sealed = sealing::seal(key, plain, "ctx");
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(sealing::is_sealed(*sealed));
    // An empty string is found at the start of any text, so the search would fail for it.
    if (!plain.empty()) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = sealing::unseal(key, *sealed, "ctx");
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce every time: the same text never seals to the same value.
  EXPECT_NE(*sealing::seal(key, "same", "ctx"), *sealing::seal(key, "same", "ctx"));
}

TEST(Sealing, RefusesOtherKeyOtherContextAndAlteredValues) {
  auto key = sealing::random_key();
  auto sealed = *sealing::seal(key, "secret-token", "profile-a\naccessToken");
  EXPECT_FALSE(sealing::unseal(sealing::random_key(), sealed, "profile-a\naccessToken"));
  // The context is bound to the value, so the right key alone does not open it for another
  // profile.
  EXPECT_FALSE(sealing::unseal(key, sealed, "profile-b\naccessToken"));
  // Every digit matters, the last one's unused bits included.
  for (std::size_t at = sealing::kSealedPrefix.size(); at < sealed.size() && sealed[at] != '='; ++at) {
    std::string flipped = sealed;
    // Swapping in a different valid digit keeps the text well-formed, so the refusal has to come
    // from checking the content. The loop stops at the padding.
    flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(sealing::unseal(key, flipped, "profile-a\naccessToken")) << at;
  }
  for (std::string bad : {std::string("secret-token"), std::string(sealing::kSealedPrefix),
                          std::string(sealing::kSealedPrefix) + "not base64!", sealed.substr(0, sealed.size() - 4)}) {
    EXPECT_FALSE(sealing::unseal(key, bad, "profile-a\naccessToken")) << bad;
  }
}

TEST(Sealing, KeyTextRoundTripsAndRejectsOtherLengths) {
  auto key = sealing::random_key();
  auto decoded = sealing::decode_key(sealing::encode_key(key));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, key);
  // The four digits AAAA decode to just three bytes, too few for a key.
  for (const char *bad : {"", "AAAA", "not-base64-at-all-not-base64-at-all-not-base64=", "QUJD\nREVG"}) {
    EXPECT_FALSE(sealing::decode_key(bad)) << bad;
  }
}

}  // namespace
