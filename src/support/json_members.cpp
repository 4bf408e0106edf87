/*
 * Reads a JSON text in two passes: a streaming pass records the member names of chosen objects and
 * enforces the nesting limit, then an ordinary parse builds the value. The streaming pass keeps a
 * stack of frames, one per open container, beside a path to the innermost one, and asks `keep`
 * with that path as an object opens. The repeat checks then work on the recorded names.
 */
#include "support/json_members.h"

#include <algorithm>
#include <set>

namespace support {
namespace {

using json = nlohmann::json;

// Walks the text once: keeps the member names of the chosen objects and refuses nesting deeper
// than the limit before the value is built.
class NameCollector : public nlohmann::json_sax<json> {
 public:
  NameCollector(const KeepObject &keep, std::size_t max_depth, std::vector<WrittenObject> &objects)
      : keep_(keep), max_depth_(max_depth), objects_(objects) {}

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t &) override { return value(); }
  bool string(string_t &) override { return value(); }
  bool binary(binary_t &) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t &name) override {
    Frame &frame = frames_.back();
    frame.key = name;
    if (frame.kept) objects_[*frame.kept].names.push_back(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

 private:
  struct Frame {
    bool object = false;
    std::string key;                  // the member being read (objects)
    std::size_t index = 0;            // the element being read (arrays)
    std::optional<std::size_t> kept;  // its entry in `objects_`
  };

  // A value of the innermost container is complete: an array moves to its next element.
  bool value() {
    // In [5,{"a":1}] the 5 moves the index to 1, so the object after it gets the path step 1.
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }
  bool open(bool object) {
    // Only containers count: a limit of 1 admits [1] and refuses [[1]], and 0 still admits a bare
    // number. Returning false stops the parse.
    if (frames_.size() >= max_depth_) return false;
    if (!frames_.empty()) {
      const Frame &parent = frames_.back();
      path_.push_back(parent.object ? JsonStep(parent.key) : JsonStep(parent.index));
    }
    Frame frame;
    frame.object = object;
    if (object && keep_ && keep_(path_)) {
      // An index, not a pointer, because a nested object can grow `objects_` and move its
      // elements.
      frame.kept = objects_.size();
      objects_.push_back(WrittenObject{path_, {}});
    }
    frames_.push_back(std::move(frame));
    return true;
  }
  // The path stays one step shorter than the stack, so closing the outermost container pops no
  // step. The closed container is itself a value of its parent, hence the call to value().
  bool close() {
    frames_.pop_back();
    if (!frames_.empty()) path_.pop_back();
    return value();
  }

  const KeepObject &keep_;
  std::size_t max_depth_;
  std::vector<WrittenObject> &objects_;
  std::vector<Frame> frames_;
  std::vector<JsonStep> path_;  // of the innermost container
};

}  // namespace

std::optional<WrittenJson> read_written_json(std::string_view text, const KeepObject &keep, std::size_t max_depth) {
  WrittenJson read;
  NameCollector collector(keep, max_depth, read.objects);
  // The last two arguments refuse trailing bytes and comments.
  if (!json::sax_parse(text.begin(), text.end(), &collector, json::input_format_t::json, true, false)) {
    return std::nullopt;
  }
  read.value = json::parse(text.begin(), text.end(), nullptr, false);
  if (read.value.is_discarded()) return std::nullopt;
  return read;
}

bool repeats_any(std::span<const std::string> names, std::span<const std::string_view> fields) {
  return std::ranges::any_of(fields, [&](std::string_view field) { return std::ranges::count(names, field) > 1; });
}

bool repeats_any(std::span<const std::string> names) {
  // The views point into `names`, which outlives the set; the search ends at the first failed
  // insert.
  std::set<std::string_view, std::less<>> seen;
  return std::ranges::any_of(names, [&](const std::string &name) { return !seen.insert(name).second; });
}

}  // namespace support
