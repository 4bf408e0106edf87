/*
 * Checks the signature verification of update packages against signatures made by a minisign tool
 * through the MinisignKey fixture. A good signature must verify in both the prehashed and the
 * legacy form; then the key, signature or message is changed in one way at a time and each variant
 * must be refused with the same code. Key settings and signature texts are Base64 around a whole
 * minisign file, whose lines are Base64 again, so the edits decode twice and encode twice.
 */
#include "updates/minisign.h"

#include <gtest/gtest.h>

#include <functional>

#include "updates/update_fixtures.h"

namespace {

using updates::decode_base64;
using updates::encode_base64;
using updates_test::MinisignKey;
using updates_test::TempDir;

// The span only points into `text`, so the string must outlive its use.
std::span<const std::uint8_t> bytes(const std::string &text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// Rewrites the signature file inside a signature text.
std::string edit_signature(const std::string &text, const std::function<void(std::string &)> &edit) {
  std::string file = *decode_base64(text);
  edit(file);
  return encode_base64(file);
}

class MinisignTest : public ::testing::Test {
 protected:
  // The two key pairs are made once for the suite and shared by its tests. They lie inside the
  // directory, so it is created first and deleted last.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    key_ = new MinisignKey(dir_->path() / "a");
    other_ = new MinisignKey(dir_->path() / "b");
  }
  static void TearDownTestSuite() {
    delete other_;
    delete key_;
    delete dir_;
  }
  static TempDir *dir_;
  static MinisignKey *key_;
  static MinisignKey *other_;
  // The length is explicit because the text holds a zero byte, where a plain literal would end: 13
  // bytes, the zero, then 11 more make 25.
  const std::string message_ = std::string("package bytes\0with a zero", 25);
};
TempDir *MinisignTest::dir_ = nullptr;
MinisignKey *MinisignTest::key_ = nullptr;
MinisignKey *MinisignTest::other_ = nullptr;

TEST(Base64, StrictDecodingRefusesWhatOpenSslWouldBend) {
  EXPECT_EQ(*decode_base64("aGVsbG8="), "hello");
  EXPECT_EQ(*decode_base64("aGk="), "hi");
  EXPECT_EQ(encode_base64("hello"), "aGVsbG8=");
  // In "aGl=" only the unused bits are wrong: k is 36 and ends in 00, while l is 37 and leaves a
  // bit set that belongs to no byte. A lenient decoder would read both as "hi".
  for (const char *bad : {"", "aGVsbG8", "aGVsbG8=\n", "aGV sbG8=", "aGk=aGk=", "aGl=", "a===", "aG=k", "aGVs-G8="})
    EXPECT_FALSE(decode_base64(bad)) << bad;
}

TEST_F(MinisignTest, BothSignatureKindsMadeByTheToolVerify) {
  for (const bool legacy : {false, true}) {
    const std::string signature = key_->sign(message_, legacy);
    const auto parsed = updates::parse_signature_text(signature);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:package.zip");
    const auto verified = updates::verify_package(key_->public_setting(), signature, bytes(message_));
    EXPECT_TRUE(verified) << (verified ? "" : verified.error().message);
  }
}

TEST_F(MinisignTest, TheDeploymentKeyIsTheBase64OfTheKeyFile) {
  // 152 characters hold 112 to 114 bytes, the whole key file with its comment line rather than the
  // bare key.
  EXPECT_EQ(key_->public_setting().size(), 152u);
  const auto from_setting = updates::parse_public_key_setting(key_->public_setting());
  const auto from_file = updates::parse_public_key_file(key_->public_file());
  ASSERT_TRUE(from_setting && from_file);
  EXPECT_EQ(from_setting->key, from_file->key);
  EXPECT_EQ(from_setting->key_id, from_file->key_id);
}

TEST_F(MinisignTest, AnythingAlteredOrMalformedIsRefused) {
  for (const bool legacy : {false, true}) {
    const std::string good = key_->sign(message_, legacy);
    std::string flipped = message_;
    flipped[3] ^= 0x01;
    // The other key with this key's id: only the signature itself can catch it.
    std::string disguised = *decode_base64(other_->public_setting());
    {
      std::string file = *decode_base64(key_->public_setting());
      // The second line of a key file is 56 characters for 42 bytes: 2 of algorithm, 8 of key id
      // and 32 of key. Copying bytes 2 to 9 therefore changes the id alone.
      const auto own_line = *decode_base64(file.substr(file.find('\n') + 1, 56));
      const auto pos = disguised.find('\n') + 1;
      std::string other_line = *decode_base64(disguised.substr(pos, 56));
      other_line.replace(2, 8, own_line.substr(2, 8));
      disguised.replace(pos, 56, encode_base64(other_line));
    }
    struct Case {
      const char *name;
      std::string key;
      std::string signature;
      std::string message;
    };
    const std::string key = key_->public_setting();
    // Dropping four characters removes a whole Base64 group, so what remains still decodes and the
    // shortened file itself must be refused. The cut at "trusted" uses rfind because "untrusted"
    // in the first line contains the word too.
    const std::vector<Case> cases = {
        {"flipped bit", key, good, flipped},
        {"truncated message", key, good, message_.substr(0, message_.size() - 1)},
        {"other key (key id mismatch)", other_->public_setting(), good, message_},
        {"other key with the same id", encode_base64(disguised), good, message_},
        {"tampered trusted comment", key,
         edit_signature(good, [](std::string &f) { f.replace(f.find("timestamp:1"), 11, "timestamp:2"); }), message_},
        {"truncated Base64", key, good.substr(0, good.size() - 4), message_},
        {"truncated signature file", key, edit_signature(good, [](std::string &f) { f.resize(f.rfind("trusted")); }),
         message_},
        {"unknown algorithm", key,
         edit_signature(good,
                        [](std::string &f) {
                          // The second line of a signature file is 100 characters for 74 bytes: 2
                          // of algorithm, 8 of key id and 64 of signature. Index 1 lies in the
                          // algorithm, and re-encoding gives 100 characters again.
                          const auto start = f.find('\n') + 1;
                          std::string line = *decode_base64(f.substr(start, 100));
                          line[1] = 'x';
                          f.replace(start, 100, encode_base64(line));
                        }),
         message_},
        {"key id mismatch in the signature", key,
         edit_signature(good,
                        [](std::string &f) {
                          const auto start = f.find('\n') + 1;
                          std::string line = *decode_base64(f.substr(start, 100));
                          // Byte 2 is the first of the key id, so the signature now names a key
                          // other than the one given.
                          line[2] ^= 0x40;
                          f.replace(start, 100, encode_base64(line));
                        }),
         message_},
        {"key setting not Base64", "not a key", good, message_},
        {"raw key file instead of its Base64", key_->public_file(), good, message_},
        {"empty signature", key, "", message_},
    };
    for (const Case &c : cases) {
      const auto result = updates::verify_package(c.key, c.signature, bytes(c.message));
      ASSERT_FALSE(result) << c.name << (legacy ? " (legacy)" : "");
      EXPECT_STREQ(result.error().code, updates::kSignatureInvalid) << c.name;
    }
  }
}

}  // namespace
