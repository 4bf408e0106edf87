/*
 * Answers requests for the embedded web application from its assets. `serve_app_asset` checks the
 * origin, turns the URL into a file name, falls back to the application's page for routes, and
 * then sends the whole file or the one range that `single_range` accepts. The functions share no
 * mutable state, so each answer depends on the context and the request alone.
 */
#include "platform/app_scheme.h"

#include <algorithm>
#include <cctype>

namespace platform {

namespace {

std::string lower(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path with its percent escapes decoded; none for a malformed escape or an escaped NUL.
std::optional<std::string> unescape(std::string_view path) {
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    // Both digits must be present: "%2F" gives 2 * 16 + 15 = 47, a slash, while "%2" at the end is
    // malformed. A valid `high` also proves that the index for `low` is in bounds.
    const int high = i + 2 < path.size() ? hex_value(path[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(path[i + 2]) : -1;
    if (low < 0 || (high == 0 && low == 0)) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

SchemeResponse not_found() { return {404, {{"Content-Type", "text/plain"}}, {}}; }

}  // namespace

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto host_end = url.find_first_of("/?#", scheme_end + 3);
  return lower(url.substr(0, host_end == std::string_view::npos ? url.size() : host_end));
}

std::optional<std::pair<std::size_t, std::size_t>> single_range(const std::string &header, std::size_t size) {
  if (header.rfind("bytes=", 0) != 0 || header.find(',') != std::string::npos || size == 0) return std::nullopt;
  const std::string spec = header.substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto number = [](const std::string &text) -> std::optional<std::size_t> {
    // Eighteen digits at most stay below 2^64, so `stoull` cannot overflow and throw.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18)
      return std::nullopt;
    return static_cast<std::size_t>(std::stoull(text));
  };
  if (a.empty()) {
    auto suffix = number(b);
    if (!suffix || *suffix == 0) return std::nullopt;
    // The last bytes of the body: "bytes=-200" of 1000 gives [800, 999]. A suffix longer than the
    // body gives all of it.
    return std::pair{size - std::min(*suffix, size), size - 1};
  }
  auto first = number(a);
  if (!first || *first >= size) return std::nullopt;
  if (b.empty()) return std::pair{*first, size - 1};
  auto last = number(b);
  if (!last || *last < *first) return std::nullopt;
  // An end past the body is cut back: "bytes=900-5000" of 1000 gives [900, 999].
  return std::pair{*first, std::min(*last, size - 1)};
}

SchemeResponse serve_app_asset(const Context &context, const SchemeRequest &request) {
  if (origin_of(request.url) != kAppOrigin || !context.assets) return not_found();
  std::string_view path(request.url);
  // Lowering the case does not change the length, so the constant's size also fits an origin
  // written in capitals.
  path.remove_prefix(kAppOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  // A path that does not decode names no file; as a route it still gets the application's page.
  std::string file = unescape(path).value_or(std::string(path));
  while (!file.empty() && file.front() == '/') file.erase(0, 1);
  if (file.empty()) file = "index.html";
  auto asset = context.assets->get(file);
  // A missing "books/12" becomes the page, a missing "js/app.js" stays a 404. The dot counts
  // anywhere in the path, not only in its last part.
  if (!asset && file.find('.') == std::string::npos) {
    file = "index.html";
    asset = context.assets->get(file);
  }
  if (!asset) return not_found();

  SchemeResponse response;
  response.headers.push_back({"Content-Type", asset->mime_type});
  response.headers.push_back({"Accept-Ranges", "bytes"});
  const auto &policy = context.config.content_security_policy;
  if (asset->mime_type.rfind("text/html", 0) == 0 && !policy.empty())
    response.headers.push_back({"Content-Security-Policy", policy});
  const auto &bytes = asset->bytes;
  if (auto range_header = request.header("Range")) {
    auto range = single_range(*range_header, bytes.size());
    if (!range) {
      response.status = 416;
      response.headers.push_back({"Content-Range", "bytes */" + std::to_string(bytes.size())});
      return response;
    }
    response.status = 206;
    response.headers.push_back({"Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                     std::to_string(range->second) + "/" +
                                                     std::to_string(bytes.size())});
    // The range includes its last byte, while the iterator end does not, hence the + 1.
    response.body.assign(bytes.begin() + static_cast<std::ptrdiff_t>(range->first),
                         bytes.begin() + static_cast<std::ptrdiff_t>(range->second + 1));
    return response;
  }
  response.body.assign(bytes.begin(), bytes.end());
  return response;
}

}  // namespace platform
