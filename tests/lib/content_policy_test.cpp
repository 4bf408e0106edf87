// The production content security policy: its text, the same as the web build's
// (web/scripts/policy.ts), and the header of the app scheme's documents.
#include "lib/content_policy.h"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "shell_harness.h"
#include "support/build_identity.h"

namespace {

using shell_test::Shell;

// Compared character for character, so the order of the directives, the "; " between them and the
// missing one at the end are all part of the check. The directives are in alphabetical order.
constexpr const char *kWithoutOrigins =
    "base-uri 'self'; connect-src 'self' https: wss: blob: data:; default-src 'self'; "
    "font-src 'self' blob: data: https:; form-action 'none'; frame-ancestors 'self' quorvel-app://localhost; frame-src "
    "'self' blob:; "
    "img-src 'self' blob: data: https:; media-src 'self' blob: data: https:; object-src 'none'; "
    "script-src 'self'; script-src-attr 'none'; style-src 'self' 'unsafe-inline' blob: https:; "
    "worker-src 'self' blob:";

// Used for both the C++ function and the web build's script, so the two are compared on equal
// input.
constexpr const char *kFrames = "https://accounts.example https://docs.example";
constexpr const char *kScripts = "https://apis.example";

// Differs from the text above in two directives: frame-src gains the two frame origins and
// script-src the script origin. script-src-attr stays 'none'.
constexpr const char *kWithOrigins =
    "base-uri 'self'; connect-src 'self' https: wss: blob: data:; default-src 'self'; "
    "font-src 'self' blob: data: https:; form-action 'none'; frame-ancestors 'self' quorvel-app://localhost; "
    "frame-src 'self' blob: https://accounts.example https://docs.example; "
    "img-src 'self' blob: data: https:; media-src 'self' blob: data: https:; object-src 'none'; "
    "script-src 'self' https://apis.example; script-src-attr 'none'; style-src 'self' 'unsafe-inline' blob: https:; "
    "worker-src 'self' blob:";

// productionPolicy() of web/scripts/policy.ts, run by Node with the page's TypeScript compiler,
// under the given environment prefix; none when Node or the web packages are not installed.
std::optional<std::string> web_policy(const std::string &environment) {
  const std::filesystem::path web = std::filesystem::path(QV_SOURCE_DIR) / "web";
  if (!std::filesystem::exists(web / "node_modules" / "typescript")) return std::nullopt;
  // The script is placed between double quotes on a shell command line, so it must not contain
  // double quotes, dollar signs or backquotes. It compiles the TypeScript in memory and runs it
  // with a module object of its own, then prints the policy without a newline, which would break
  // the comparison.
  const std::string script =
      "const ts=require('typescript');const fs=require('fs');"
      "const js=ts.transpileModule(fs.readFileSync('scripts/policy.ts','utf8'),"
      "{compilerOptions:{module:ts.ModuleKind.CommonJS}}).outputText;"
      "const m={exports:{}};new Function('module','exports','require',js)(m,m.exports,require);"
      "process.stdout.write(m.exports.productionPolicy());";
  // The cd is needed because the script reads policy.ts by a relative path and finds the
  // typescript package from there. Inherited origin variables are removed first, and the caller's
  // assignments come after that, so the result depends on the argument alone.
  const std::string command = "cd '" + web.string() + "' && env -u QV_FRAME_ORIGINS -u QV_SCRIPT_ORIGINS " +
                              environment + " node -e \"" + script + "\" 2>/dev/null";
  FILE *pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  // A missing node gives a failing exit status, as does an error in the script; either way the
  // output is discarded.
  if (::pclose(pipe) != 0) return std::nullopt;
  return output;
}

TEST(ContentPolicy, ProductionTextWithAndWithoutOutsideOrigins) {
  EXPECT_EQ(lib::content_security_policy("", ""), kWithoutOrigins);
  // Blank text counts as no origins and must not leave extra spaces in the directives.
  EXPECT_EQ(lib::content_security_policy("  ", "\t"), kWithoutOrigins);
  EXPECT_EQ(lib::content_security_policy(kFrames, kScripts), kWithOrigins);
  // Origins may be separated by any mix of spaces and line breaks; the policy joins them with
  // single spaces.
  EXPECT_EQ(lib::content_security_policy(" https://accounts.example \n https://docs.example ", " https://apis.example"),
            kWithOrigins);
  EXPECT_EQ(lib::production_content_security_policy(),
            lib::content_security_policy(build_identity::kFrameOrigins, build_identity::kScriptOrigins));
}

TEST(ContentPolicy, EqualsTheWebBuildsPolicy) {
  auto plain = web_policy("");
  if (!plain) GTEST_SKIP() << "Node or the web packages are not installed (web/scripts/build.sh installs them)";
  EXPECT_EQ(*plain, kWithoutOrigins);
  // Single quotes keep the two frame origins, which have a space between them, in one shell word.
  // By now Node is known to work, so an empty result fails the test instead of skipping it.
  EXPECT_EQ(web_policy(std::string("QV_FRAME_ORIGINS='") + kFrames + "' QV_SCRIPT_ORIGINS='" + kScripts + "'"),
            kWithOrigins);
}

// Holds a single page. Its text is static, so the pointer handed out in an Asset stays valid even
// after this object is gone.
class PageAssets final : public platform::Assets {
 public:
  std::optional<platform::Asset> get(std::string_view path) const override {
    if (path != "index.html") return std::nullopt;
    return platform::Asset{"text/html; charset=utf-8",
                           {reinterpret_cast<const std::uint8_t *>(kPage.data()), kPage.size()}};
  }

 private:
  static constexpr std::string_view kPage = "<!doctype html><title>Quorvel</title>";
};

TEST(ContentPolicy, IsTheHeaderOfTheAppSchemesDocuments) {
  EXPECT_EQ(lib::application_context().config.content_security_policy, lib::production_content_security_policy());
  lib::LaunchOptions launch;
  // Starts from the real application context and swaps only the assets, so the policy under test
  // is the one the application would use.
  launch.make_context = [] {
    auto context = lib::application_context();
    context.assets = std::make_shared<PageAssets>();
    return context;
  };
  Shell shell(std::move(launch));
  ASSERT_TRUE(shell.started) << shell.started.error();
  // There is no asset named library, so the second URL must be answered with the index page,
  // status 200 and the same policy.
  for (const char *url : {"quorvel-app://localhost/index.html", "quorvel-app://localhost/library"}) {
    auto page = shell.app->fetch({"GET", url, {}, {}, "main"});
    EXPECT_EQ(page.status, 200) << url;
    // Stays empty when the header is missing, and an empty optional does not equal the policy, so
    // absence fails the check too.
    std::optional<std::string> policy;
    for (const auto &header : page.headers)
      if (header.name == "Content-Security-Policy") policy = header.value;
    EXPECT_EQ(policy, lib::production_content_security_policy()) << url;
  }
}

}  // namespace
