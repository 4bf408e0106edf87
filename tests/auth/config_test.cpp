/*
 * Pins down how a sign-in configuration is built from a region, when it counts as valid, and which
 * URLs it produces or accepts as authorization pages. The last two tests cover the URL parser and
 * the query lookup on their own. Most tests run a table of inputs and print the failing one. The
 * configurations are built in memory, so nothing is sent over a network.
 */
#include <gtest/gtest.h>

#include "auth/auth_config.h"
#include "auth/url.h"

namespace auth {
namespace {

// Only the base URL varies. Region and origins are fixed, so a different validation result can
// come only from `base`.
AuthConfig config_for(std::string base) {
  return AuthConfig::from_region(base, "GLOBAL", {"https://accounts.example", "https://cn.accounts.example"});
}

// The third case shows that only ASCII letters are lowered: "Cn-Ä" becomes "cn-Ä", with the
// non-ASCII letter left as it was. The client id and the redirect address are the same for each
// region.
TEST(AuthConfigTest, FromRegionLowerCasesTheRegionAndFixesClientValues) {
  struct Case {
    const char *region;
    const char *code;
  } cases[] = {{"GLOBAL", "global"}, {"CN", "cn"}, {"Cn-Ä", "cn-Ä"}};
  for (const auto &c : cases) {
    auto config = AuthConfig::from_region("https://accounts.example", c.region, {"https://accounts.example"});
    EXPECT_EQ(config.region, c.code);
    EXPECT_EQ(config.base_url, "https://accounts.example");
    EXPECT_EQ(config.client_id, "palvex-pc");
    EXPECT_EQ(config.redirect_uri, "quorvel://auth/callback");
    EXPECT_EQ(config.authorization_origins, std::vector<std::string>{"https://accounts.example"});
  }
}

TEST(AuthConfigTest, FromTheResolvedRegion) {
  auto region = region::fallback_for(region::ServiceEnvironment::production, false);
  auto config = AuthConfig::from_region(region);
  EXPECT_EQ(config.base_url, region.base);
  EXPECT_EQ(config.region, "global");
  EXPECT_EQ(config.authorization_origins, region.authorization_origins());
  // Has to stop the test on failure, because `front()` on an empty vector is undefined.
  ASSERT_FALSE(config.authorization_origins.empty());
  EXPECT_EQ(config.authorization_origins.front(), region.base);
  EXPECT_TRUE(config.validate());
}

// A port and a path prefix are allowed, but a query or fragment is not, even an empty one: a bare
// "?" or "#" at the end is enough to refuse the base. "https:accounts.example" is refused as well,
// although browsers would read it as if the slashes were there.
TEST(AuthConfigTest, ValidateAcceptsOnlyPlainHttpsOrigins) {
  struct Case {
    const char *base;
    bool valid;
  } cases[] = {
      {"https://accounts.example", true},
      {"https://accounts.example:8443/prefix", true},
      {"HTTPS://Accounts.Example", true},
      {"http://accounts.example", false},
      {"https://accounts.example?", false},
      {"https://accounts.example?x=1", false},
      {"https://accounts.example#", false},
      {"https:accounts.example", false},
      {"accounts.example", false},
      {"", false},
      {"https://", false},
      {"https://accounts example", false},
      {"https://accounts.example:99999", false},
  };
  for (const auto &c : cases) {
    auto result = config_for(c.base).validate();
    EXPECT_EQ(result.has_value(), c.valid) << c.base;
    if (!result) {
      // Each refused base gives the same error, whatever the cause. It is not retryable, since
      // trying again would not change the configuration.
      EXPECT_STREQ(result.error().code, "AUTH_UNAVAILABLE");
      EXPECT_EQ(result.error().message, "Desktop sign-in configuration is unavailable.");
      EXPECT_FALSE(result.error().retryable);
    }
  }
}

// One trailing space or slash is enough, so the values are compared exactly. The configuration is
// rebuilt in between so that only one value is wrong at a time.
TEST(AuthConfigTest, ValidateRefusesChangedClientValues) {
  auto config = config_for("https://accounts.example");
  config.client_id = "palvex-pc ";
  EXPECT_FALSE(config.validate());
  config = config_for("https://accounts.example");
  config.redirect_uri = "quorvel://auth/callback/";
  EXPECT_FALSE(config.validate());
}

// The path replaces that of the base and is not appended: "/old/path" disappears. The result is
// also normalized, so the host is lowered and port 443, the default for https, is dropped, while
// 8443 stays. A base without https or a path without a leading slash gives an error instead of a
// URL.
TEST(AuthConfigTest, EndpointReplacesTheBasePath) {
  EXPECT_EQ(config_for("https://accounts.example").endpoint("/api/guests/login").value(),
            "https://accounts.example/api/guests/login");
  EXPECT_EQ(config_for("https://accounts.example/old/path").endpoint("/api/users/tokens").value(),
            "https://accounts.example/api/users/tokens");
  EXPECT_EQ(config_for("https://Accounts.Example:443/").endpoint("/api/users/logout").value(),
            "https://accounts.example/api/users/logout");
  EXPECT_EQ(config_for("https://127.0.0.1:8443").endpoint("/x").value(), "https://127.0.0.1:8443/x");
  EXPECT_STREQ(config_for("http://accounts.example").endpoint("/api/guests/login").error().code, "AUTH_UNAVAILABLE");
  EXPECT_STREQ(config_for("https://accounts.example").endpoint("api/relative").error().code, "AUTH_UNAVAILABLE");
}

TEST(AuthConfigTest, AuthorizationOriginComparesSerializedOrigins) {
  auto config = AuthConfig::from_region("https://accounts.example", "GLOBAL",
                                        {"https://accounts.example", "https://trailing.example/"});
  struct Case {
    const char *url;
    bool trusted;
  } cases[] = {
      {"https://accounts.example/pc-auth?x=1", true},
      {"https://ACCOUNTS.example:443/", true},
      {"https://accounts.example:8443/", false},
      {"http://accounts.example/", false},
      {"https://evil.example/", false},
      {"https://accounts.example.evil.example/", false},
      {"https://user@accounts.example/", true},
      {"https://trailing.example/", false},
  };
  for (const auto &c : cases) {
    auto url = Url::parse(c.url);
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(config.is_authorization_origin(*url), c.trusted) << c.url;
  }
}

// A key made only of whitespace counts as absent, just like an empty one.
TEST(AuthConfigTest, GuestSigningKeyBlankSwitchesGuestSignInOff) {
  auto config = config_for("https://accounts.example");
  for (const char *key : {"", "   ", "\t\n"}) {
    config.guest_signing_key = key;
    EXPECT_FALSE(config.has_guest_signing_key());
  }
  config.guest_signing_key = std::string(64, 'a');
  EXPECT_TRUE(config.has_guest_signing_key());
}

// Of two "code" parameters the first wins, and "Code" is a different name. Form decoding turns
// "a%2Fb+c" into "a/b c". A name without a value gives an empty string, which callers can tell
// from the `nullopt` of a missing name.
TEST(UrlTest, QueryValueTakesTheFirstExactNameFormDecoded) {
  auto url = Url::parse("quorvel://auth/callback?code=a%2Fb+c&state=s1&code=second&Code=upper&empty=&bare");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "quorvel");
  EXPECT_EQ(url->host, "auth");
  EXPECT_EQ(url->path, "/callback");
  EXPECT_EQ(query_value(*url, "code"), "a/b c");
  EXPECT_EQ(query_value(*url, "state"), "s1");
  EXPECT_EQ(query_value(*url, "CODE"), std::nullopt);
  EXPECT_EQ(query_value(*url, "empty"), "");
  EXPECT_EQ(query_value(*url, "bare"), "");
  EXPECT_EQ(query_value(*url, "missing"), std::nullopt);
  EXPECT_EQ(query_value(*Url::parse("quorvel://auth/callback"), "code"), std::nullopt);
  // Broken escapes are kept as text: "zz" is not hexadecimal, and "%4" lacks its second digit.
  EXPECT_EQ(query_value(*Url::parse("quorvel://auth/callback?x=%zz%4"), "x"), "%zz%4");
}

TEST(UrlTest, ParseRefusesWhatNoUrlHolds) {
  for (const char *text : {"", "no scheme", "/relative", "1http://x", "https://a b", "https://x\r\n", "https://[::1",
                           "https://h:port", "https:///path", "http://a@b@"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
  auto v6 = Url::parse("https://[::1]:8443/p");
  ASSERT_TRUE(v6);
  // The origin keeps the brackets, without which the port could not be told from the address.
  EXPECT_EQ(v6->origin(), "https://[::1]:8443");
}

}  // namespace
}  // namespace auth
