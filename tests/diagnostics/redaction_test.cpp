#include <gtest/gtest.h>

#include "diagnostics/redaction.h"

namespace diagnostics {
namespace {

struct StringCase {
  const char *name;
  std::string input;
  std::string expected;
};

TEST(ScrubString, RedactsEachKindOfSecret) {
  const StringCase cases[] = {
      {"authorization header", "Authorization: Bearer eyJhbGciOi.J9x_y-z", "Authorization: [REDACTED] [REDACTED]"},
      {"lower-case bearer", "sent bearer abc.DEF~123", "sent Bearer [REDACTED]"},
      {"mixed-case bearer alone", "BeArEr xyz", "Bearer [REDACTED]"},
      {"home path then words", "opened /home/ana/Books/a b.epub now", "opened [LOCAL_PATH] b.epub now"},
      {"file url keeps scheme", "file:///Users/ana/x.pdf", "file://[LOCAL_PATH]"},
      {"windows drive", R"(C:\Users\ana\book.epub)", "[LOCAL_PATH]"},
      {"unc path", R"(\\server\share\file)", "[LOCAL_PATH]"},
      {"usr is not private", "/usr/lib/libz.so", "/usr/lib/libz.so"},
      {"prefix alone", "/tmp/", "/tmp/"},
      {"code and state keep fragment", "https://a.test/cb?code=abc123&state=xyz#frag",
       "https://a.test/cb?code=[REDACTED]&state=[REDACTED]#frag"},
      {"token names any case", "x?Access-Token=1&REFRESH_TOKEN=2&authorization=3&other=4",
       "x?Access-Token=[REDACTED]&REFRESH_TOKEN=[REDACTED]&authorization=[REDACTED]&other=4"},
      {"empty query value", "u?token=&a=1", "u?token=[REDACTED]&a=1"},
      {"token in fragment assignment", "https://a.test/#access_token=SECRET123&x=1",
       "https://a.test/#access_token=[REDACTED]&x=1"},
      {"assignment at start", "password=hunter2;rest", "password=[REDACTED];rest"},
      {"assignment with spaces", "db secret : s3cr3t, next", "db secret : [REDACTED], next"},
      {"json inside a string", R"({"token":"abc def","user":"x"})", R"({"token":[REDACTED],"user":"x"})"},
      {"quoted password", R"(sent "password": "pa ss", ok)", R"(sent "password": [REDACTED], ok)"},
      {"fragment keeps other parameters", "cb#state=s1&x=1", "cb#state=[REDACTED]&x=1"},
      {"json with brace delimiter", R"({token: abc, x: 1})", R"({token: [REDACTED], x: 1})"},
      {"cookie header", "Cookie: sid=abcdef", "Cookie: [REDACTED]"},
      {"email", "mail ana.b+x@example.co.uk please", "mail [EMAIL] please"},
      {"unicode word email", "üser@bücher.de", "[EMAIL]"},
      {"plain text untouched", "nothing to hide here", "nothing to hide here"},
      // The account service's token shapes, each in every form a request log may show.
      {"bare jwt", "got eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl-_x end", "got [REDACTED] end"},
      {"jwt without signature", "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.", "[REDACTED]."},
      {"json access_token", R"({"access_token":"a1.b2","x":1})", R"({"access_token":[REDACTED],"x":1})"},
      {"json userToken", R"({"userToken": "u1", "ok":true})", R"({"userToken": [REDACTED], "ok":true})"},
      {"json refreshToken unquoted value", R"({"refreshToken":r1-2,"a":1})", R"({"refreshToken":[REDACTED],"a":1})"},
      {"json guest members", R"({"guestToken":"g1","guestRefreshToken":"g2"})",
       R"({"guestToken":[REDACTED],"guestRefreshToken":[REDACTED]})"},
      {"bare access_token", "access_token=a1b2&expires_in=3600", "access_token=[REDACTED]&expires_in=3600"},
      {"x-token header", "x-token: t0k3n", "x-token: [REDACTED]"},
      {"x-token header in a list", "headers x-token:t0k3n, x-g-token: g0k3n; done",
       "headers x-token:[REDACTED], x-g-token: [REDACTED]; done"},
      {"x-refresh-token assignment", "x-refresh-token=r3fr3sh", "x-refresh-token=[REDACTED]"},
      {"quoted header names", R"({"x-token":"t","X-Refresh-Token":"r"})",
       R"({"x-token":[REDACTED],"X-Refresh-Token":[REDACTED]})"},
      {"unterminated quoted value", R"(userToken="abc)", "userToken=[REDACTED]"},
      {"words near token names stay", "tokens: 5, tokenizer=x, maxTokens=9", "tokens: 5, tokenizer=x, maxTokens=9"},
  };
  for (const auto &c : cases) EXPECT_EQ(scrub_string(c.input), c.expected) << c.name;
}

TEST(ScrubString, InvalidUtf8IsRepairedAndStillRedacted) {
  std::string input = "bad \xff\xfe byte password=hunter2 /home/ana/\xc3";
  std::string out = scrub_string(input);
  EXPECT_EQ(out, "bad \xEF\xBF\xBD\xEF\xBF\xBD byte password=[REDACTED] [LOCAL_PATH]");
}

TEST(Scrub, SensitiveKeysLoseTheirWholeValue) {
  nlohmann::json metadata = {
      {"contentType", "text/html"},
      {"notes", {1, 2}},
      {"filePath", {{"a", 1}}},
      {"accessToken", 5},
      {"PASSWORD", "x"},
      {"code", "c"},
      {"CODE", "c"},
      {"statusCode", 404},
      {"codeName", "/home/a/b"},
      {"count", 3},
      {"ok", true},
      {"nothing", nullptr},
      {"refresh", "r"},
      {"credential", {{"k", "v"}}},
      {"apiKey", "k"},
      {"codeVerifier", "v"},
      {"sign", "s"},
      {"pwd", "p"},
      {"sessionKey", "s"},
      {"x-refresh-token", "r"},
  };
  nlohmann::json expected = {
      {"contentType", "[REDACTED]"},
      {"notes", "[REDACTED]"},
      {"filePath", "[REDACTED]"},
      {"accessToken", "[REDACTED]"},
      {"PASSWORD", "[REDACTED]"},
      {"code", "[REDACTED]"},
      {"CODE", "[REDACTED]"},
      {"statusCode", 404},
      {"codeName", "[LOCAL_PATH]"},
      {"count", 3},
      {"ok", true},
      {"nothing", nullptr},
      {"refresh", "[REDACTED]"},
      {"credential", "[REDACTED]"},
      {"apiKey", "[REDACTED]"},
      {"codeVerifier", "[REDACTED]"},
      {"sign", "[REDACTED]"},
      {"pwd", "[REDACTED]"},
      {"sessionKey", "[REDACTED]"},
      {"x-refresh-token", "[REDACTED]"},
  };
  EXPECT_EQ(scrub(metadata), expected);
}

TEST(Scrub, KeysAreRedactedAndReordered) {
  nlohmann::json metadata = {{"a@example.com", 1}, {"b", 2}};
  auto out = scrub(metadata);
  EXPECT_EQ(out.dump(), R"({"[EMAIL]":1,"b":2})");
}

TEST(Scrub, WidthAndDepthAreBounded) {
  nlohmann::json numbers = nlohmann::json::array();
  for (int i = 0; i < 60; ++i) numbers.push_back(i);
  auto kept = scrub(numbers);
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.back(), 49);

  nlohmann::json members = nlohmann::json::object();
  for (int i = 0; i < 60; ++i) members["k" + std::to_string(100 + i)] = i;
  auto kept_members = scrub(members);
  ASSERT_EQ(kept_members.size(), 50u);
  EXPECT_TRUE(kept_members.contains("k100"));
  EXPECT_TRUE(kept_members.contains("k149"));
  EXPECT_FALSE(kept_members.contains("k150"));

  auto nest = [](nlohmann::json value, int levels) {
    for (int i = 0; i < levels; ++i) value = nlohmann::json::array({value});
    return value;
  };
  // Under six levels of nesting the value sits at depth 6 and is kept (redacted); under seven
  // it sits at depth 7 and is cut.
  EXPECT_EQ(scrub(nest("/home/a/b", 6)), nest("[LOCAL_PATH]", 6));
  EXPECT_EQ(scrub(nest("/home/a/b", 7)), nest("[MAX_DEPTH]", 7));
  EXPECT_EQ(scrub(nest({{"k", 1}}, 6)), nest({{"k", "[MAX_DEPTH]"}}, 6));
  EXPECT_EQ(scrub(42, 7), "[MAX_DEPTH]");
  EXPECT_EQ(scrub(nullptr, 7), "[MAX_DEPTH]");
}

}  // namespace
}  // namespace diagnostics
