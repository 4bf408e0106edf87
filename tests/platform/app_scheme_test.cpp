// The application scheme: the embedded pages under kAppOrigin, their content security policy
// and byte ranges, as both backends serve them.
#include "platform/app_scheme.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/headless/headless.h"

namespace {

using platform::SchemeRequest;

// An asset store over a map from path to content type and text. The map is not changed after
// construction, so the byte views handed out stay valid as long as the store lives.
class MemoryAssets final : public platform::Assets {
 public:
  explicit MemoryAssets(std::map<std::string, std::pair<std::string, std::string>, std::less<>> files)
      : files_(std::move(files)) {}
  std::optional<platform::Asset> get(std::string_view path) const override {
    // Looks up by string_view without building a string, which the map allows because its
    // comparator is std::less<>.
    auto found = files_.find(path);
    if (found == files_.end()) return std::nullopt;
    // Must be a reference: the returned span points into this text, and a local copy would be gone
    // by the time the caller reads it.
    const auto &[type, text] = found->second;
    return platform::Asset{type, {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()}};
  }

 private:
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> files_;
};

constexpr const char *kPolicy = "default-src 'self'; script-src 'self'";

// The pages cover the cases the tests need: a document, two kinds of non-document asset, and a
// name with a space that can only be reached through a percent escape.
platform::Context context_with_pages() {
  platform::Context context;
  context.config.content_security_policy = kPolicy;
  context.assets =
      std::make_shared<MemoryAssets>(std::map<std::string, std::pair<std::string, std::string>, std::less<>>{
          {"index.html", {"text/html; charset=utf-8", "<p>app</p>"}},
          {"assets/app.js", {"text/javascript; charset=utf-8", "0123456789"}},
          {"locales/en.json", {"application/json", "{}"}},
          {"a b.txt", {"text/plain; charset=utf-8", "spaced"}},
      });
  return context;
}

SchemeRequest get(std::string url, std::vector<platform::Header> headers = {}) {
  return {"GET", std::move(url), std::move(headers), {}, "main"};
}

// Compares names exactly, so the tests also fix the spelling of response headers. Returning
// nullopt keeps a missing header apart from an empty one.
std::optional<std::string> header(const platform::SchemeResponse &response, std::string_view name) {
  for (const auto &h : response.headers)
    if (h.name == name) return h.value;
  return std::nullopt;
}

std::string body(const platform::SchemeResponse &response) { return {response.body.begin(), response.body.end()}; }

TEST(AppScheme, OriginsCompareSchemeHostAndPortOnly) {
  // Path, query and fragment are dropped and scheme and host are lowered, while a port is kept.
  // The longer host localhost.evil.example must not be cut to localhost, and URLs without a host
  // have an empty origin.
  const std::pair<const char *, const char *> cases[] = {
      {"quorvel-app://localhost/index.html", "quorvel-app://localhost"},
      {"QUORVEL-APP://LocalHost/a?b#c", "quorvel-app://localhost"},
      {"quorvel-app://localhost.evil.example/", "quorvel-app://localhost.evil.example"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
      {"https://example.test", "https://example.test"},
      {"about:blank", ""},
      {"", ""},
  };
  for (const auto &[url, origin] : cases) EXPECT_EQ(platform::origin_of(url), origin) << url;
}

TEST(AppScheme, SingleByteRanges) {
  using Range = std::optional<std::pair<std::size_t, std::size_t>>;
  // Both ends of a range are inclusive, so the last byte of 1000 is 999. A suffix counts from the
  // end: -100 gives 1000 - 100 = 900 up to 999, and -5000 is cut to the whole asset. An end past
  // the asset is cut to 999, but a start at 1000 has no byte to give. Lists, reversed ends, other
  // units, empty assets and numbers too large for 64 bits give no range.
  const std::tuple<const char *, std::size_t, Range> cases[] = {
      {"bytes=0-99", 1000, std::pair<std::size_t, std::size_t>{0, 99}},
      {"bytes=900-", 1000, std::pair<std::size_t, std::size_t>{900, 999}},
      {"bytes=-100", 1000, std::pair<std::size_t, std::size_t>{900, 999}},
      {"bytes=-5000", 1000, std::pair<std::size_t, std::size_t>{0, 999}},
      {"bytes=990-5000", 1000, std::pair<std::size_t, std::size_t>{990, 999}},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=5-2", 1000, std::nullopt},
      {"bytes=0-1,5-6", 1000, std::nullopt},
      {"bytes=-0", 1000, std::nullopt},
      {"items=0-1", 1000, std::nullopt},
      {"bytes=a-b", 1000, std::nullopt},
      {"bytes=0-0", 0, std::nullopt},
      {"bytes=99999999999999999999-", 1000, std::nullopt},
  };
  for (const auto &[text, size, expected] : cases)
    EXPECT_EQ(platform::single_range(text, size), expected) << text << " of " << size;
}

// Documents (and only documents) carry the policy; routes of the single-page application are
// documents too.
TEST(AppScheme, DocumentsCarryTheContentSecurityPolicy) {
  const auto context = context_with_pages();
  struct Case {
    const char *url;
    int status;
    const char *body;
    bool policy;
  };
  // Paths such as /library that name no file get the index page, even with a broken escape like
  // %E0%A4%A, while a missing file under assets/ is a 404. The host must be localhost exactly; a
  // longer name that starts with it is refused.
  const Case cases[] = {
      {"quorvel-app://localhost/index.html", 200, "<p>app</p>", true},
      {"quorvel-app://localhost/", 200, "<p>app</p>", true},
      {"quorvel-app://localhost", 200, "<p>app</p>", true},
      {"quorvel-app://localhost/library?tab=all#top", 200, "<p>app</p>", true},
      {"quorvel-app://localhost/s/%E0%A4%A", 200, "<p>app</p>", true},
      {"quorvel-app://localhost/assets/app.js", 200, "0123456789", false},
      {"quorvel-app://localhost/locales/en.json", 200, "{}", false},
      {"quorvel-app://localhost/a%20b.txt", 200, "spaced", false},
      {"quorvel-app://localhost/assets/missing.js", 404, "", false},
      {"quorvel-app://other/index.html", 404, "", false},
      {"quorvel-app://localhost.evil/index.html", 404, "", false},
  };
  for (const auto &c : cases) {
    auto response = platform::serve_app_asset(context, get(c.url));
    EXPECT_EQ(response.status, c.status) << c.url;
    EXPECT_EQ(body(response), c.body) << c.url;
    // Comparing optionals checks two things at once: a document has exactly this policy, and
    // another asset has no such header at all, not even an empty one.
    EXPECT_EQ(header(response, "Content-Security-Policy"),
              c.policy ? std::optional<std::string>(kPolicy) : std::nullopt)
        << c.url;
  }

  // Changes a copy, so the shared context keeps its policy. With an empty policy the header is
  // left out and not sent empty.
  auto without_policy = context;
  without_policy.config.content_security_policy.clear();
  EXPECT_FALSE(
      header(platform::serve_app_asset(without_policy, get("quorvel-app://localhost/")), "Content-Security-Policy"));
}

TEST(AppScheme, RangesOfAnAsset) {
  const auto context = context_with_pages();
  // The header name is in lower case here and capitalised in the next request, so the lookup must
  // ignore case. Bytes 2 to 4 of "0123456789" are "234", and the total after the slash is 10.
  auto part =
      platform::serve_app_asset(context, get("quorvel-app://localhost/assets/app.js", {{"range", "bytes=2-4"}}));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(body(part), "234");
  EXPECT_EQ(header(part, "Content-Range"), "bytes 2-4/10");
  // The ten bytes end at index 9, so a start of 10 cannot be met. The 416 reply still tells the
  // asset's size, with * in place of a range.
  auto beyond =
      platform::serve_app_asset(context, get("quorvel-app://localhost/assets/app.js", {{"Range", "bytes=10-"}}));
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(header(beyond, "Content-Range"), "bytes */10");
}

TEST(AppScheme, HeadlessBackendServesTheSchemeFromItsContext) {
  auto app = platform::headless::HeadlessApp::create({}, context_with_pages(), {});
  ASSERT_TRUE(app->start(nullptr));
  // Goes through the running application and not through serve_app_asset directly, to show that
  // the backend has the scheme without a builder registering it.
  auto page = app->fetch(get("quorvel-app://localhost/index.html"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(header(page, "Content-Security-Policy"), kPolicy);
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  app->request_exit(0);
  EXPECT_EQ(app->wait_for_exit(), 0);
}

}  // namespace
