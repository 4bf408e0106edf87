// A JSON text read for its value and for the member names of chosen objects as they are written.
// A parsed value keeps only the last of a repeated member, so a reader that must refuse repeats
// looks at the names kept here. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace support {

// One step from the top of a JSON text to a value inside it: a member name or an array index.
using JsonStep = std::variant<std::string, std::size_t>;

struct WrittenObject {
  std::vector<JsonStep> path;      // empty for the top-level object
  std::vector<std::string> names;  // in the order written, repeats included
};

struct WrittenJson {
  nlohmann::json value;                // of repeated members the last counts
  std::vector<WrittenObject> objects;  // those `keep` chose, in the order they open
};

// Asked once per object with its path; true keeps the object's member names.
using KeepObject = std::function<bool(std::span<const JsonStep> path)>;

// Nullopt when `text` is not one JSON text (invalid UTF-8 and trailing bytes included) or nests
// deeper than `max_depth` levels; the depth is checked before anything is built.
std::optional<WrittenJson> read_written_json(std::string_view text, const KeepObject &keep,
                                             std::size_t max_depth = std::numeric_limits<std::size_t>::max());

// True when one of `fields` appears more than once in `names`.
bool repeats_any(std::span<const std::string> names, std::span<const std::string_view> fields);
// True when any name appears more than once in `names`.
bool repeats_any(std::span<const std::string> names);

}  // namespace support
