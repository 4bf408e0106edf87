/*
 * Turns text into a Url in two ways and writes it back. Url::parse is strict and changes little:
 * it refuses white space and control characters and encodes nothing. Url::parse_link handles only
 * non-special schemes and follows the URL standard, trimming the input, percent-encoding each part
 * and resolving dot segments. Both cut the text into scheme, authority, path, query and fragment,
 * and any part that breaks the rules makes the whole result nullopt. An absent query or fragment
 * is kept apart from an empty one.
 */
#include "auth/url.h"

#include <charconv>
#include <vector>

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

// Having a default port is what makes a scheme special for Url::parse: it then needs "//" and a
// host, the host is lower-cased and an empty path becomes "/".
bool is_special(std::string_view scheme) { return default_port(scheme).has_value(); }

// Control characters, white space and bytes a URL never carries raw.
bool has_forbidden_byte(std::string_view text) {
  // The bytes must be taken as unsigned. With a signed char the bytes of non-ASCII characters
  // would be negative and count as control characters.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A bracketed host needs at least one character between the brackets, and only its characters are
// checked, not the structure of the address. An empty host passes; parse_authority refuses it
// afterwards for special schemes.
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
      // "%41" gives 4 * 16 + 1 = 65, the letter "A", and the index skips the two digits. In "100%"
      // or "%4" there are not two characters left, so the percent sign is copied as text.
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
  // The fragment is cut off first, because a "?" after "#" belongs to it: "/a#b?c" has the path
  // "/a", the fragment "b?c" and no query. A part that is absent leaves the field of `url`
  // untouched.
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
  // The last "@" separates the user information, so "a@b@host" gives the userinfo "a@b" and the
  // host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A colon inside brackets belongs to the address. In "[::1]" the last colon comes before "]", so
  // there is no port; in "[::1]:80" it comes after and starts one.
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
    // from_chars accepts a leading minus, so "-0" would pass the range check as 0; requiring a
    // digit first refuses it. Comparing `end` refuses trailing text such as "80x".
    if (error != std::errc{} || end != port.data() + port.size() || value < 0 || value > 65535 || !is_digit(port[0])) {
      return false;
    }
    if (default_port(url.scheme) != value) url.port = value;
  }
  url.host = is_special(url.scheme) ? support::ascii_lower(host) : std::string(host);
  return !(is_special(url.scheme) && url.host.empty());
}

// ---- The URL standard's basic parser, for links of non-special schemes ----------------------

bool is_special_link_scheme(std::string_view scheme) {
  // Wider than is_special, with "ftp" and "file" added. parse_link refuses all of these, as its
  // rules for hosts and paths hold only for other schemes.
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss";
}

// The standard's percent-encode sets, as far as these schemes use them. Every byte of a
// non-ASCII character lies above U+007E and is in every set.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// Each set builds on a smaller one, so adding a character to the query set also changes the path
// and userinfo sets.
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". The percent sign is in none of the sets,
// so text that is already encoded is not encoded twice.
std::string percent_encode(std::string_view text, bool (*in_set)(unsigned char)) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (!in_set(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

// Encoded dots count as dots too, in either letter case; otherwise "%2E%2E" would survive as an
// ordinary segment.
bool is_single_dot(std::string_view segment) { return segment == "." || support::ascii_lower(segment) == "%2e"; }
bool is_double_dot(std::string_view segment) {
  std::string lower = support::ascii_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path state: `path` starts after the slash that opened it and ends before "?" or "#".
std::string parse_link_path(std::string_view path) {
  std::vector<std::string> segments;
  std::string buffer;
  // The loop runs one step past the last character, so the end of the text closes the final
  // segment just as a slash does.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    const bool end = i == path.size();
    if (!end && path[i] != '/') {
      buffer += percent_encode(path.substr(i, 1), in_path_set);
      continue;
    }
    // ".." removes the segment before it and does nothing at the root: "a/../b" gives "/b". A dot
    // segment at the very end leaves an empty segment, which keeps the closing slash, so "a/.."
    // gives "/" and "a/." gives "/a/".
    if (is_double_dot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      if (end) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (end) segments.emplace_back();
    } else {
      segments.push_back(std::move(buffer));
    }
    buffer.clear();
  }
  std::string out;
  for (const auto &segment : segments) out += "/" + segment;
  return out;
}

// The opaque host of a non-special scheme; nullopt for a forbidden host character.
std::optional<std::string> parse_opaque_host(std::string_view host) {
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || !is_valid_host(host)) return std::nullopt;
    return std::string(host);
  }
  // The length is given because the list begins with a NUL; counted as a C string it would be
  // empty and forbid nothing.
  constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  if (host.find_first_of(kForbidden) != std::string_view::npos) return std::nullopt;
  return percent_encode(host, in_c0_control_set);
}

// The authority after "//": user information, host and port.
bool parse_link_authority(std::string_view authority, Url &url) {
  // Splits at the last "@" and encodes earlier ones, so "a@b@h" gives the userinfo "a%40b". User
  // information without anything after it is refused.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (authority.empty()) return false;
    // The first colon ends the user name; later ones belong to the password and become "%3A". An
    // empty password loses its colon, so "u:@h" gives just "u".
    auto colon = credentials.find(':');
    std::string username = percent_encode(credentials.substr(0, colon), in_userinfo_set);
    std::string password = colon == std::string_view::npos
                               ? std::string()
                               : percent_encode(credentials.substr(colon + 1), in_userinfo_set);
    url.userinfo = password.empty() ? username : username + ":" + password;
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // The search for the port starts at the last "]", which skips the colons of a bracketed address.
  const auto bracket = authority.rfind(']');
  const auto colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.empty()) return false;
  }
  auto parsed_host = parse_opaque_host(host);
  if (!parsed_host) return false;
  url.host = std::move(*parsed_host);
  if (port && !port->empty()) {
    int value = 0;
    // The range is checked after every digit, so the value never passes 655359 before it is
    // refused and a long row of digits cannot overflow it.
    for (char c : *port) {
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
      if (value > 65535) return false;
    }
    url.port = value;
  }
  return true;
}

}  // namespace

std::optional<Url> Url::parse_link(std::string_view input) {
  if (!support::is_valid_utf8(input)) return std::nullopt;
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  // Tabs and line breaks are removed everywhere before the text is split, so they cannot break up
  // a scheme or host. The views taken below point into `text`, which must stay alive and unchanged
  // until the end.
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (char c : std::string_view(text).substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  Url url;
  url.scheme = support::ascii_lower(std::string_view(text).substr(0, colon));
  if (is_special_link_scheme(url.scheme)) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(colon + 1);

  std::optional<std::string_view> fragment;
  // Taken off first, so that a "/" or "?" in the fragment is not mistaken for the start of a path
  // or query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  std::string_view before_query = rest;
  if (rest.starts_with("//")) {
    // The authority ends at the first "/", "?" or "#"; a "?" inside it opens the query.
    auto end = rest.find_first_of("/?", 2);
    url.hierarchical = true;
    // `end` counts from the start of `rest`, including the two slashes: for "//h/p" it is 3, and 3
    // - 2 leaves the one character "h".
    if (!parse_link_authority(rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2), url)) {
      return std::nullopt;
    }
    before_query = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  if (auto question = before_query.find('?'); question != std::string_view::npos) {
    query = before_query.substr(question + 1);
    before_query = before_query.substr(0, question);
  }
  // Only a path that begins with a slash has segments and gets its dots resolved. In "app:a/../b"
  // the path is opaque and keeps its dots.
  if (before_query.starts_with('/')) {
    url.path = parse_link_path(before_query.substr(1));
  } else {
    url.path = percent_encode(before_query, in_c0_control_set);  // an opaque path
  }
  if (query) url.query = percent_encode(*query, in_query_set);
  if (fragment) url.fragment = percent_encode(*fragment, in_fragment_set);
  return url;
}

// Unlike parse_link it does not trim or repair its input: one space anywhere makes it fail.
// Schemes outside the special ones are accepted with or without "//".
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
  // Only references of the form "/path" are resolved. One that starts with "//" would name another
  // host, so it is refused and the result stays on the host of this URL.
  if (!hierarchical || !reference.starts_with('/') || reference.starts_with("//")) return std::nullopt;
  if (has_forbidden_byte(reference) || !support::is_valid_utf8(reference)) return std::nullopt;
  Url resolved = *this;
  // split_tail writes only the parts that it finds, so without these resets the old query and
  // fragment would reappear. Dot segments in the reference are kept as written.
  resolved.query.reset();
  resolved.fragment.reset();
  split_tail(reference, resolved);
  return resolved;
}

// The user information is left out. The port appears only if it is set, which after Url::parse
// means that it is not the scheme's default.
std::optional<std::string> Url::origin() const {
  if (!hierarchical || host.empty()) return std::nullopt;
  std::string text = scheme + "://" + host;
  if (port) text += ":" + std::to_string(*port);
  return text;
}

// A query or fragment that is present but empty still writes its "?" or "#". A path "//a" without
// authority becomes "x:/.//a", which parse_link reads back as "//a".
std::string Url::to_string() const {
  std::string text = scheme + ":";
  if (hierarchical) {
    text += "//";
    if (!userinfo.empty()) text += userinfo + "@";
    text += host;
    if (port) text += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    text += "/.";  // so that the path is not read back as an authority
  }
  text += path;
  if (query) text += "?" + *query;
  if (fragment) text += "#" + *fragment;
  return text;
}

// Returns the first match, comparing names after decoding: "x=1&x=2" gives "1". A name without "="
// gives an empty string, which differs from nullopt for a missing name. Only the first "="
// separates, so "k=a=b" has the value "a=b".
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
