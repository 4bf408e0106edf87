// A small absolute-URL reader for the sign-in code: the account service's origin, the paths
// joined to it, the authorization page the service names and the sign-in callback's link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace auth {

struct Url {
  std::string scheme;         // lower-case
  bool hierarchical = false;  // the scheme is followed by "//"
  std::string userinfo;       // without the "@"
  std::string host;           // lower-case for http and https; IPv6 literals keep their brackets
  std::optional<int> port;    // absent when not given or equal to the scheme's default
  std::string path;
  std::optional<std::string> query;     // present (maybe empty) when the URL has a "?"
  std::optional<std::string> fragment;  // present (maybe empty) when the URL has a "#"

  // Reads an absolute URL. Refuses relative references, control characters and white space,
  // hosts with forbidden characters, bad ports, and http(s) URLs without a host.
  static std::optional<Url> parse(std::string_view text);

  // Reads a link handed to the application by the URL standard's basic parser, which the system
  // and browsers follow: surrounding C0 controls and spaces, and tabs and line breaks anywhere,
  // are dropped; the scheme is lower-cased; the host of these schemes is kept as written (not
  // lower-cased) and must be free of forbidden host characters; "." and ".." path segments are
  // resolved; other characters are percent-encoded as the standard's sets say. `to_string`
  // gives the standard's serialisation. Only non-special schemes are read: a link of http,
  // https, ws, wss, ftp or file gives nullopt, as does anything that does not parse.
  static std::optional<Url> parse_link(std::string_view text);

  // Resolves an absolute-path reference ("/api/x?y") against this URL as a browser does: the
  // scheme and authority stay, path, query and fragment come from the reference. Other kinds of
  // reference give nullopt.
  std::optional<Url> resolve_path(std::string_view reference) const;

  // scheme "://" host [":" port]; nullopt for URLs without an authority.
  std::optional<std::string> origin() const;
  std::string to_string() const;
};

// The value of the first query parameter named exactly `name`, form-decoded (percent escapes,
// "+" as a space); nullopt when the URL has no query or no such parameter.
std::optional<std::string> query_value(const Url &url, std::string_view name);

}  // namespace auth
