// Redaction of log records: local paths, URL secrets, bearer credentials, password- and
// token-like assignments and e-mail addresses become fixed markers; metadata members with a
// sensitive key lose their whole value; depth and width are bounded. Pure and never failing;
// invalid UTF-8 is replaced by U+FFFD first, so it is redacted like any other text.
// Thread safety: safe from any thread; the compiled patterns are built once and never freed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace diagnostics {

inline constexpr std::size_t kMaxScrubDepth = 7;
inline constexpr std::size_t kMaxScrubWidth = 50;

// The text with the patterns applied in order: the five of local paths, URL secrets, bearer
// credentials, assignments and e-mail addresses, then the service's token names and bare tokens.
std::string scrub_string(std::string_view text);
// The value redacted at `depth` (0 for the top level).
nlohmann::json scrub(nlohmann::json value, std::size_t depth = 0);
// True when a metadata key hides its value entirely.
bool is_sensitive_key(std::string_view key);

}  // namespace diagnostics
