#include "lib/content_policy.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/shell.h"
#include "support/build_identity.h"

namespace lib {

namespace {

struct Directive {
  std::string_view name;
  std::string_view sources;
  // What follows the fixed sources: outside origins of the build, or the shell's own origin.
  enum class Then { Nothing, FrameOrigins, ScriptOrigins, AppOrigin } then = Then::Nothing;
};

// In the order of policy.ts.
constexpr std::array<Directive, 14> kDirectives{{
    {"base-uri", "'self'"},
    {"connect-src", "'self' https: wss: blob: data:"},
    {"default-src", "'self'"},
    {"font-src", "'self' blob: data: https:"},
    {"form-action", "'none'"},
    // WebKitGTK gives a blob: document (a book's section in a frame) the page's policy, where
    // 'self' does not match the app scheme: without the origin named, the frame stays empty.
    {"frame-ancestors", "'self'", Directive::Then::AppOrigin},
    {"frame-src", "'self' blob:", Directive::Then::FrameOrigins},
    {"img-src", "'self' blob: data: https:"},
    {"media-src", "'self' blob: data: https:"},
    {"object-src", "'none'"},
    {"script-src", "'self'", Directive::Then::ScriptOrigins},
    {"script-src-attr", "'none'"},
    {"style-src", "'self' 'unsafe-inline' blob: https:"},
    {"worker-src", "'self' blob:"},
}};

std::vector<std::string_view> words(std::string_view list) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  std::vector<std::string_view> found;
  for (auto start = list.find_first_not_of(kBlanks); start != std::string_view::npos;
       start = list.find_first_not_of(kBlanks, start)) {
    const auto end = std::min(list.find_first_of(kBlanks, start), list.size());
    found.push_back(list.substr(start, end - start));
    start = end;
  }
  return found;
}

}  // namespace

std::string content_security_policy(std::string_view frame_origins, std::string_view script_origins) {
  std::string policy;
  for (const auto &directive : kDirectives) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    policy += ' ';
    policy += directive.sources;
    std::string_view then;
    switch (directive.then) {
      case Directive::Then::Nothing:
        break;
      case Directive::Then::FrameOrigins:
        then = frame_origins;
        break;
      case Directive::Then::ScriptOrigins:
        then = script_origins;
        break;
      case Directive::Then::AppOrigin:
        then = platform::kAppOrigin;
        break;
    }
    for (auto origin : words(then)) {
      policy += ' ';
      policy += origin;
    }
  }
  return policy;
}

std::string production_content_security_policy() {
  return content_security_policy(build_identity::kFrameOrigins, build_identity::kScriptOrigins);
}

}  // namespace lib
