// The application scheme: the embedded web application served under kAppOrigin, the same in
// every backend. Documents carry the configuration's content security policy as a header.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/shell.h"

namespace platform {

inline constexpr std::string_view kAppScheme = "quorvel-app";

// "scheme://host[:port]" of an absolute URL in lower case, or empty.
std::string origin_of(std::string_view url);

// One "bytes=a-b" range of a body of `size` bytes as [first, last]; none when it cannot be
// served (several ranges, malformed, or outside the body).
std::optional<std::pair<std::size_t, std::size_t>> single_range(const std::string &header, std::size_t size);

// The answer to `request` from the context's assets: 404 outside kAppOrigin or for a missing
// file; a path without a file name extension is a route of the single-page application and gets
// "index.html". HTML documents carry the header "Content-Security-Policy" with the
// configuration's policy (none when it is empty). A "Range" header gets 206 or 416.
SchemeResponse serve_app_asset(const Context &context, const SchemeRequest &request);

}  // namespace platform
