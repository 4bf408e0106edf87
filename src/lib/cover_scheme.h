// The "quorvel-cover" scheme: cover images of local books, answered like a small HTTP file
// server (GET and HEAD, one byte range, a fixed cache policy, cross-origin permission for the
// application's own page origins only). Every outcome is an HTTP answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/native_error.h"
#include "lib/byte_range.h"
#include "platform/shell.h"

namespace cover_scheme {

inline constexpr std::string_view kScheme = "quorvel-cover";
using platform::kAppOrigin;

struct CoverFile {
  std::filesystem::path path;
  std::string content_type;
};

// Finds the cover of a local book by its id text (the repository's cover lookup).
using CoverLookup = std::function<Result<CoverFile>(std::string_view local_book_id)>;

// The page origins allowed to read covers cross-origin.
const std::vector<std::string> &allowed_origins();

// Answers one request; synchronous.
platform::SchemeResponse handle(const platform::SchemeRequest &request, const CoverLookup &lookup);

}  // namespace cover_scheme
