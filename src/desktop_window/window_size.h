// The main window's size across runs ("window-size.json" in the data directory) and the reader
// expansion, which widens the window for side panels without that width ever being saved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/native_error.h"
#include "platform/shell.h"

namespace desktop_window {

inline constexpr std::string_view kWindowSizeFile = "window-size.json";
inline constexpr double kMinWidth = 800;
inline constexpr double kMinHeight = 600;

// Logical pixels. On disk: {"width":W,"height":H}, whole numbers keeping their fraction.
struct SavedSize {
  double width = 0;
  double height = 0;
  bool operator==(const SavedSize &) const = default;
};

std::string saved_size_json(const SavedSize &size);
// Accepts the two members in any order and ignores others; a missing or non-numeric member,
// or text that is not a JSON object, gives none.
std::optional<SavedSize> parse_saved_size(std::string_view text);
// Both finite, width at least 800 and height at least 600.
bool is_usable(const SavedSize &size);
// Each dimension: the smaller of the saved value and the work area (the saved value when the
// comparison is undefined), then at least 800 by 600.
SavedSize fit_to_work_area(const SavedSize &size, double area_width, double area_height);

// Writes the file through a temporary ".tmp" + 6 alphanumerics in its directory, renamed over
// it; the directory is created when missing. Not synced: the file is a convenience.
VoidResult save_size_file(const std::filesystem::path &file, const SavedSize &size);

// The window's base rectangle in physical pixels while the reader is expanded.
struct BaseRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The expansion state: empty means not expanded. Thread safety: all members.
class ReaderExpansion {
 public:
  // False while expanded or while a command holds the lock: a resize then is not saved.
  bool should_persist_size() const;

 private:
  friend struct ExpansionAccess;
  mutable std::mutex mutex_;
  std::optional<BaseRect> base_;
};

struct ReaderExpansionResult {
  double left = 0;
  double right = 0;
  double base_width = 0;
  double reader_width = 0;
  nlohmann::ordered_json to_json() const;  // {"left","right","base_width","reader_width"}
};

// Command `desktop_reader_expansion`: widens the window by `left` and `right` logical pixels
// from its base rectangle (captured at the first call with a positive side); both at 0 or below
// put it back and forget the base. Errors are the window's failure texts.
platform::Expected<ReaderExpansionResult> desktop_reader_expansion(ReaderExpansion &expansion, platform::Window &window,
                                                                   double left, double right);

// Applies a usable saved size at start-up (fitted to the work area, then centred) and starts
// saving the size on resize. Never fails; a missing or unusable file leaves the window as built.
void restore_size(std::shared_ptr<platform::Window> window, const std::filesystem::path &data_dir,
                  std::shared_ptr<ReaderExpansion> expansion);

// What a resize of the main window does: unless expanded, maximised, full screen or minimised,
// saves the current inner size in logical pixels when usable. A save failure goes to stderr.
void on_resized(platform::Window &window, const std::filesystem::path &file, const ReaderExpansion &expansion);

}  // namespace desktop_window
