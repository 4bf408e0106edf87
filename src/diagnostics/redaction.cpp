#include "diagnostics/redaction.h"

#include <array>
#include <mutex>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "support/utf8.h"

namespace diagnostics {
namespace {

struct Pattern {
  const char *source;
  const char *replacement;
};

constexpr std::array<Pattern, 7> kPatterns{{
    {R"re((?:\b[A-Za-z]:[\\/]|\\\\|/(?:Users|home|private|var|tmp|mnt|media|Volumes|opt|etc)/)[^\s\"']+)re",
     "[LOCAL_PATH]"},
    // "#" starts a parameter too: sign-in answers carry tokens in the fragment.
    {R"re((?i)([?&#](?:access[_-]?token|refresh[_-]?token|token|authorization|code|state)=)[^&#\s]*)re",
     "${1}[REDACTED]"},
    {R"re((?i)\bBearer\s+[A-Za-z0-9._~+/=-]+)re", "Bearer [REDACTED]"},
    // Names and values may stand in double quotes, as in JSON text logged as a string; a quoted
    // value is replaced whole, spaces included.
    {R"re((?i)((?:^|[\s,{])"?(?:password|secret|token|cookie|authorization)"?\s*[:=]\s*)(?:"[^"]*"|[^\s,;]+))re",
     "${1}[REDACTED]"},
    {R"re([\w.+-]+@[\w.-]+\.[A-Za-z]{2,})re", "[EMAIL]"},
    // The account service's own names end in "token" with a prefix ("access_token", "userToken",
    // "refreshToken", the headers "x-token" and "x-refresh-token"), which the assignment above
    // does not take: as a JSON member, a header or a bare assignment, quoted or not.
    {R"re((?i)((?<![\w-])"?[\w-]*token"?\s*[:=]\s*)(?:"[^"]*"|"?[^\s,;&"]+))re", "${1}[REDACTED]"},
    // A JSON Web Token standing alone: base64url segments joined by dots, the first one the
    // encoding of a JSON object's start.
    {R"re(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]+)*)re", "[REDACTED]"},
}};

constexpr std::array<std::string_view, 22> kSensitiveFragments{
    "authorization", "cookie", "token",        "password", "secret", "content",   "body",     "note",
    "text",          "path",   "filename",     "source",   "ssml",   "email",     "username", "refresh",
    "credential",    "apikey", "codeverifier", "sign",     "pwd",    "sessionkey"};

struct Compiled {
  pcre2_code *code = nullptr;
  const char *replacement = nullptr;
};

using CompiledTable = std::array<Compiled, kPatterns.size()>;

// Compiled once per process and never freed: records are still made during static destruction.
const CompiledTable &patterns() {
  static const CompiledTable *table = [] {
    auto *compiled = new CompiledTable;
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      // UCP gives \b, \s and \w their Unicode meaning; input is made valid UTF-8 before matching.
      (*compiled)[i].code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPatterns[i].source), PCRE2_ZERO_TERMINATED,
                                          PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error, &offset, nullptr);
      if ((*compiled)[i].code != nullptr) pcre2_jit_compile((*compiled)[i].code, PCRE2_JIT_COMPLETE);
      (*compiled)[i].replacement = kPatterns[i].replacement;
    }
    return compiled;
  }();
  return *table;
}

// Replaces every match of one pattern; "${1}" in the replacement is capture group 1.
std::string replace_all(const Compiled &pattern, const std::string &text, pcre2_match_data *match) {
  std::string out;
  std::string_view replacement = pattern.replacement;
  const bool uses_group = replacement.starts_with("${1}");
  if (uses_group) replacement.remove_prefix(4);
  PCRE2_SIZE start = 0;
  std::size_t copied = 0;
  bool changed = false;
  const auto *subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  while (start <= text.size()) {
    int rc = pcre2_match(pattern.code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, match, nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(match);
    if (!changed) out.reserve(text.size());
    changed = true;
    out.append(text, copied, ovector[0] - copied);
    if (uses_group && rc > 1 && ovector[2] != PCRE2_UNSET) out.append(text, ovector[2], ovector[3] - ovector[2]);
    out += replacement;
    copied = ovector[1];
    if (ovector[1] == ovector[0]) {
      // An empty match cannot happen with these patterns; step past one character regardless.
      if (ovector[1] >= text.size()) break;
      start = ovector[1] + 1;
      while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    } else {
      start = ovector[1];
    }
  }
  if (!changed) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

struct MatchData {
  pcre2_match_data *data = pcre2_match_data_create(4, nullptr);
  ~MatchData() { pcre2_match_data_free(data); }
};

// True when no pattern can match: every match needs one of these characters (a slash or
// backslash, a query or fragment delimiter, "=" or ":", "@"), the word "bearer" or a token's
// "eyJ".
bool cannot_match(std::string_view text) {
  if (text.find_first_of("/\\?&#=:@") != std::string_view::npos) return false;
  if (text.find("eyJ") != std::string_view::npos) return false;
  constexpr std::string_view kWord = "bearer";
  for (std::size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    std::size_t j = 0;
    // OR-ing 0x20 lower-cases ASCII letters; a stray match of another byte only costs the skip.
    while (j < kWord.size() && (static_cast<unsigned char>(text[i + j]) | 0x20) == static_cast<unsigned char>(kWord[j]))
      ++j;
    if (j == kWord.size()) return false;
  }
  return true;
}

}  // namespace

std::string scrub_string(std::string_view input) {
  std::string text = support::is_valid_utf8(input) ? std::string(input) : support::to_valid_utf8(input);
  if (cannot_match(text)) return text;
  const auto &table = patterns();
  MatchData match;
  if (match.data == nullptr) return text;
  for (const auto &pattern : table) {
    if (pattern.code == nullptr) continue;
    text = replace_all(pattern, text, match.data);
  }
  return text;
}

bool is_sensitive_key(std::string_view key) {
  std::string lower = support::ascii_lower(key);
  if (lower == "code") return true;
  for (std::string_view fragment : kSensitiveFragments) {
    if (lower.find(fragment) != std::string::npos) return true;
  }
  return false;
}

nlohmann::json scrub(nlohmann::json value, std::size_t depth) {
  if (depth >= kMaxScrubDepth) return "[MAX_DEPTH]";
  if (value.is_string()) return scrub_string(value.get_ref<const std::string &>());
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    std::size_t kept = 0;
    for (auto &element : value) {
      if (kept++ == kMaxScrubWidth) break;
      out.push_back(scrub(std::move(element), depth + 1));
    }
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    std::size_t kept = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (kept++ == kMaxScrubWidth) break;
      const std::string &key = it.key();
      out[scrub_string(key)] =
          is_sensitive_key(key) ? nlohmann::json("[REDACTED]") : scrub(std::move(it.value()), depth + 1);
    }
    return out;
  }
  return value;
}

}  // namespace diagnostics
