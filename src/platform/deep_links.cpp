/*
 * Picks deep links out of command lines and passes them to the application's listener. `listen`
 * and `deliver` share the handler and the kept links under one mutex, and both call the handler
 * after releasing it, so a handler may call either of them again without a deadlock.
 */
#include "platform/deep_links.h"

#include <algorithm>
#include <cctype>

namespace platform {

namespace {

// As the URL standard reads a link: leading C0 controls and spaces are dropped, and tabs and
// line breaks do not count anywhere.
bool starts_with_scheme(std::string_view text, std::string_view scheme) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  std::string prefix;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    prefix.push_back(c);
    // One character past the scheme's length is enough to check the colon: for "app", "App:" is
    // all that is needed.
    if (prefix.size() > scheme.size()) break;
  }
  if (prefix.size() <= scheme.size() || prefix[scheme.size()] != ':') return false;
  return std::equal(scheme.begin(), scheme.end(), prefix.begin(),
                    [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

}  // namespace

std::vector<std::string> scheme_links(const std::vector<std::string> &args, const std::vector<std::string> &schemes) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (std::ranges::any_of(schemes, [&](const std::string &scheme) { return starts_with_scheme(args[i], scheme); }))
      links.push_back(args[i]);
  }
  return links;
}

void DeepLinkListener::listen(App &app, DeepLinkHandler handler) {
  std::vector<std::string> kept;
  {
    std::lock_guard lock(mutex_);
    handler_ = handler;
    // An empty handler takes nothing, so the kept links wait for a real one.
    if (handler_) kept.swap(kept_);
  }
  if (handler && !kept.empty()) handler(app, std::move(kept));
}

void DeepLinkListener::deliver(App &app, std::vector<std::string> links) {
  if (links.empty()) return;
  DeepLinkHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!handler_) {
      kept_.insert(kept_.end(), std::make_move_iterator(links.begin()), std::make_move_iterator(links.end()));
      return;
    }
    handler = handler_;
  }
  handler(app, std::move(links));
}

}  // namespace platform
