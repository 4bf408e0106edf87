#include "auth/url.h"

#include <charconv>

#include "support/utf8.h"

namespace auth {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value(); }

// Control characters, white space and bytes a URL never carries raw.
bool has_forbidden_byte(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool is_valid_host(std::string_view host) {
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3) return false;
    for (char c : host.substr(1, host.size() - 2)) {
      bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    return true;
  }
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  for (char c : host) {
    if (kForbidden.find(c) != std::string_view::npos) return false;
  }
  return true;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: "+" is a space, a valid "%XX" is its byte, any
// other "%" stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits "path?query#fragment" into the three parts of `url`.
void split_tail(std::string_view tail, Url &url) {
  if (auto hash = tail.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(tail.substr(hash + 1));
    tail = tail.substr(0, hash);
  }
  if (auto question = tail.find('?'); question != std::string_view::npos) {
    url.query = std::string(tail.substr(question + 1));
    tail = tail.substr(0, question);
  }
  url.path = std::string(tail);
}

bool parse_authority(std::string_view authority, Url &url) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  auto colon = authority.rfind(':');
  bool in_brackets = authority.starts_with('[') && colon != std::string_view::npos &&
                     authority.find(']') != std::string_view::npos && colon < authority.find(']');
  if (colon != std::string_view::npos && !in_brackets) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!is_valid_host(host)) return false;
  if (!port.empty()) {
    int value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc{} || end != port.data() + port.size() || value < 0 || value > 65535 || !is_digit(port[0])) {
      return false;
    }
    if (default_port(url.scheme) != value) url.port = value;
  }
  url.host = is_special(url.scheme) ? support::ascii_lower(host) : std::string(host);
  return !(is_special(url.scheme) && url.host.empty());
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty() || has_forbidden_byte(text) || !support::is_valid_utf8(text)) return std::nullopt;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  Url url;
  url.scheme = support::ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    url.hierarchical = true;
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (!parse_authority(authority, url)) return std::nullopt;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  } else if (is_special(url.scheme)) {
    return std::nullopt;
  }
  split_tail(rest, url);
  if (url.hierarchical && is_special(url.scheme) && url.path.empty()) url.path = "/";
  return url;
}

std::optional<Url> Url::resolve_path(std::string_view reference) const {
  if (!hierarchical || !reference.starts_with('/') || reference.starts_with("//")) return std::nullopt;
  if (has_forbidden_byte(reference) || !support::is_valid_utf8(reference)) return std::nullopt;
  Url resolved = *this;
  resolved.query.reset();
  resolved.fragment.reset();
  split_tail(reference, resolved);
  return resolved;
}

std::optional<std::string> Url::origin() const {
  if (!hierarchical || host.empty()) return std::nullopt;
  std::string text = scheme + "://" + host;
  if (port) text += ":" + std::to_string(*port);
  return text;
}

std::string Url::to_string() const {
  std::string text = scheme + ":";
  if (hierarchical) {
    text += "//";
    if (!userinfo.empty()) text += userinfo + "@";
    text += host;
    if (port) text += ":" + std::to_string(*port);
  }
  text += path;
  if (query) text += "?" + *query;
  if (fragment) text += "#" + *fragment;
  return text;
}

std::optional<std::string> query_value(const Url &url, std::string_view name) {
  if (!url.query) return std::nullopt;
  std::string_view query = *url.query;
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string key = form_decode(pair.substr(0, eq));
      if (key == name) {
        return eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
      }
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query = query.substr(amp + 1);
  }
}

}  // namespace auth
