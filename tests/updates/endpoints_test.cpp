/*
 * Checks on fixed strings how the two update URLs are built and how version strings are parsed and
 * ordered. The URL builders treat their base differently: the upgrade endpoint keeps only scheme,
 * host and port, while the manifest endpoint extends the given directory and keeps its query.
 * Successful results are dereferenced, and refusals are read through error(), whose texts and
 * codes are part of what is checked.
 */
#include "updates/update_check.h"

#include <gtest/gtest.h>

namespace {

using updates::SemVer;

TEST(UpgradeEndpoint, ReplacesPathQueryAndFragmentOfTheBase) {
  EXPECT_EQ(*updates::upgrade_endpoint("https://svc.localhost:8443", "linux", "x86_64", 17),
            "https://svc.localhost:8443/api/configs/pc-upgrades?target=linux&arch=x86_64&innerVersion=17");
  EXPECT_EQ(*updates::upgrade_endpoint("https://svc.localhost/base/path?x=1#f", "darwin", "x86_64", 17),
            "https://svc.localhost/api/configs/pc-upgrades?target=darwin&arch=x86_64&innerVersion=17");
  const auto unsupported = updates::upgrade_endpoint("https://svc.localhost", "linux", "aarch64", 17);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message, "Unsupported update platform combination.");
  // A base that does not parse counts as a failed check that may be tried again, not as an
  // unsupported platform.
  const auto unparsable = updates::upgrade_endpoint("not a url", "linux", "x86_64", 17);
  ASSERT_FALSE(unparsable);
  EXPECT_STREQ(unparsable.error().code, updates::codes::kCheckFailed);
  EXPECT_TRUE(unparsable.error().retryable);
}

TEST(ManifestEndpoint, AppendsThePlatformFileToTheDirectory) {
  const struct {
    const char *directory;
    const char *expected;  // nullptr: refused with `message`
    const char *message;
  } cases[] = {
      {"https://cdn.localhost/dir", "https://cdn.localhost/dir/update-linux-x86_64.json", nullptr},
      {"https://cdn.localhost/dir/", "https://cdn.localhost/dir/update-linux-x86_64.json", nullptr},
      {"https://cdn.localhost", "https://cdn.localhost/update-linux-x86_64.json", nullptr},
      {"https://cdn.localhost/dir/?sig=abc", "https://cdn.localhost/dir/update-linux-x86_64.json?sig=abc", nullptr},
      {"http://cdn.localhost/dir/", nullptr, "The update manifest directory URL must use HTTPS."},
      {"ftp://cdn.localhost/dir/", nullptr, "The update manifest directory URL must use HTTPS."},
      {"no url at all", nullptr, "Invalid update manifest directory URL."},
  };
  // A null `expected` selects the refusal branch, where every row shares one code and differs in
  // its message. In the accepted rows a final slash makes no difference, and a query such as
  // ?sig=abc ends up behind the file name.
  for (const auto &c : cases) {
    const auto result = updates::updater_manifest_endpoint(c.directory, "linux", "x86_64");
    if (c.expected) {
      ASSERT_TRUE(result) << c.directory << ": " << result.error().message;
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result) << c.directory;
      EXPECT_EQ(result.error().message, c.message);
      EXPECT_STREQ(result.error().code, updates::codes::kManifestInvalid);
    }
  }
}

TEST(SemVer, ParsesAndOrdersByPrecedence) {
  for (const char *bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3", "1.2.x", ""})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  // Ascending order, so neighbours are enough to compare. Numeric parts count as numbers, which
  // puts beta.2 before beta.11 and 1.0.1 before 1.10.0, and a pre-release comes before its
  // release.
  const char *ordered[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",       "1.0.1",         "1.10.0",           "2.0.0"};
  // The bound i + 1 keeps the right-hand neighbour inside the array. Both directions are compared,
  // so an answer that ignores the operand order fails.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(compare(*SemVer::parse(ordered[i]), *SemVer::parse(ordered[i + 1])), 0) << ordered[i];
    EXPECT_GT(compare(*SemVer::parse(ordered[i + 1]), *SemVer::parse(ordered[i])), 0) << ordered[i];
  }
  // Build metadata after the plus sign takes no part in precedence.
  EXPECT_EQ(compare(*SemVer::parse("1.2.0+7"), *SemVer::parse("1.2.0")), 0);
}

}  // namespace
