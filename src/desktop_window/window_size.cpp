/*
 * Keeps the main window's size in a small JSON file and widens the window for the reader's side
 * panels. At start-up the stored size is read, checked, fitted, applied and centred; a listener
 * then writes the size back on later resizes. The two halves meet in ReaderExpansion: while its
 * base is set or its lock is taken, resizes are not written. The window reports physical pixels
 * but is sized and placed in logical ones, so values are divided by the scale factor before they
 * are applied, saved or returned.
 */
#include "desktop_window/window_size.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "desktop_window/reader_geometry.h"

namespace desktop_window {

// Gives the command body below the expansion's lock and base without making them public.
struct ExpansionAccess {
  // Hold this mutex for as long as the reference from base() is in use.
  static std::mutex &mutex(ReaderExpansion &e) { return e.mutex_; }
  static std::optional<BaseRect> &base(ReaderExpansion &e) { return e.base_; }
};

namespace {

constexpr std::string_view kAlphanumerics = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string temp_name() {
  // One generator per thread, so concurrent saves need no lock here.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphanumerics.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kAlphanumerics[pick(generator)];
  return name;
}

// The smaller of the two, or `saved` when the comparison is undefined (NaN on either side).
double smaller_or_saved(double saved, double limit) { return limit < saved ? limit : saved; }

// Rounds half away from zero and saturates to signed 32-bit; an undefined value gives 0.
std::int32_t to_physical(double value) {
  // NaN and out-of-range values must be caught before the cast, which is undefined for them.
  // Otherwise 2.5 gives 3 and -2.5 gives -3.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rounded);
}

// A failed query counts as no, so the expansion goes on as for a normal window; on_resized takes a
// failure the other way.
bool answered_yes(platform::Expected<bool> answer) { return answer && *answer; }

std::unexpected<std::string> error_of(const std::string &text) { return std::unexpected(text); }

// Centres the window in its monitor's work area; does nothing without a monitor.
void center(platform::Window &window) {
  auto monitor = window.current_monitor();
  auto outer = window.outer_size();
  if (!monitor || !*monitor || !outer) return;
  const auto &m = **monitor;
  const double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
  // Half the free space goes on each side: a 1200 wide window in a 1920 wide area at 0 lands at
  // 360. One 2000 wide would give -40, which the clamp below moves to the area's edge. The double
  // conversion keeps the unsigned sizes from wrapping.
  const double x = m.work_area_position.x + (static_cast<double>(m.work_area_size.width) - outer->width) / 2;
  const double y = m.work_area_position.y + (static_cast<double>(m.work_area_size.height) - outer->height) / 2;
  (void)window.set_position({std::max(x, static_cast<double>(m.work_area_position.x)) / scale,
                             std::max(y, static_cast<double>(m.work_area_position.y)) / scale});
}

std::optional<std::string> read_file(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Call it straight after the failing call, before anything else can change errno.
NativeError errno_error() { return NativeError::from_io(std::error_code(errno, std::generic_category())); }

}  // namespace

std::string saved_size_json(const SavedSize &size) {
  nlohmann::ordered_json json{{"width", size.width}, {"height", size.height}};
  return json.dump();
}

std::optional<SavedSize> parse_saved_size(std::string_view text) {
  // The last argument turns parse exceptions off, so malformed text comes back as a discarded
  // value. Ranges are left to is_usable.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto width = json.find("width");
  auto height = json.find("height");
  if (width == json.end() || height == json.end() || !width->is_number() || !height->is_number()) return std::nullopt;
  return SavedSize{width->get<double>(), height->get<double>()};
}

bool is_usable(const SavedSize &size) {
  // The finite test also covers sizes computed in on_resized, where dividing by a scale of 0 gives
  // infinity or NaN.
  return std::isfinite(size.width) && std::isfinite(size.height) && size.width >= kMinWidth &&
         size.height >= kMinHeight;
}

SavedSize fit_to_work_area(const SavedSize &size, double area_width, double area_height) {
  // The cap comes first and the minimum last, so the minimum wins: a saved width of 1600 becomes
  // 1280 in a 1280 wide area, but 800 in a 700 wide one.
  return {std::max(smaller_or_saved(size.width, area_width), kMinWidth),
          std::max(smaller_or_saved(size.height, area_height), kMinHeight)};
}

VoidResult save_size_file(const std::filesystem::path &file, const SavedSize &size) {
  const auto directory = file.parent_path();
  if (directory.empty()) return fail(error_codes::kFileOperationFailed, "missing settings directory");
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return fail(NativeError::from_io(error));

  // The temporary file shares the target's directory because rename cannot cross file systems.
  // Readers of the target see the old contents or the new, not a half-written file.
  const auto temp = directory / temp_name();
  const std::string contents = saved_size_json(size);
  // O_EXCL makes an existing file of the same name an error instead of overwriting it; no second
  // name is tried.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_error());
  auto discard = [&](NativeError why) -> VoidResult {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(std::move(why));
  };
  std::size_t written = 0;
  // A write may take only part of the text, so the loop goes on from the count written so far and
  // repeats a call interrupted by a signal.
  while (written < contents.size()) {
    const auto n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Taken before close(), which may overwrite errno.
      auto why = errno_error();
      ::close(fd);
      return discard(std::move(why));
    }
    written += static_cast<std::size_t>(n);
  }
  // close() can report a delayed write error, so the target is replaced only after it succeeds.
  if (::close(fd) != 0) return discard(errno_error());
  std::filesystem::rename(temp, file, error);
  if (error) return discard(NativeError::from_io(error));
  return {};
}

bool ReaderExpansion::should_persist_size() const {
  // Does not wait: a resize that arrives while a command is changing the window is skipped, not
  // held up until the command ends.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  return !base_.has_value();
}

nlohmann::ordered_json ReaderExpansionResult::to_json() const {
  return {{"left", left}, {"right", right}, {"base_width", base_width}, {"reader_width", reader_width}};
}

platform::Expected<ReaderExpansionResult> desktop_reader_expansion(ReaderExpansion &expansion, platform::Window &window,
                                                                   double left, double right) {
  auto scale_read = window.scale_factor();
  if (!scale_read) return error_of(scale_read.error());
  const double s = *scale_read;

  // Held until the command returns, so two commands cannot interleave their window changes and
  // on_resized sees the lock taken throughout.
  std::lock_guard lock(ExpansionAccess::mutex(expansion));
  auto &stored = ExpansionAccess::base(expansion);
  const bool asked = left > 0 || right > 0;
  if (!stored) {
    // Nothing is expanded and nothing is asked for: the window stays as it is, and its whole inner
    // width is the reader's.
    if (!asked) {
      auto inner = window.inner_size();
      if (!inner) return error_of(inner.error());
      const double w = inner->width / s;
      return ReaderExpansionResult{0, 0, w, w};
    }
    auto position = window.outer_position();
    if (!position) return error_of(position.error());
    auto inner = window.inner_size();
    if (!inner) return error_of(inner.error());
    // Stored before the window changes, so later calls widen from this rectangle and not from an
    // already widened one. It also survives an error further down.
    stored = BaseRect{position->x, position->y, inner->width, inner->height};
  }
  const BaseRect base = *stored;
  const std::int32_t physical_left = to_physical(std::max(left, 0.0) * s);
  const std::int32_t physical_right = to_physical(std::max(right, 0.0) * s);

  // A maximised or full-screen window is neither moved nor resized; the sides are taken out of its
  // present width. At scale 1, an inner width of 1920 with sides of 240 and 300 leaves 1380 for
  // the reader.
  if (answered_yes(window.is_maximized()) || answered_yes(window.is_fullscreen())) {
    auto inner = window.inner_size();
    if (!inner) return error_of(inner.error());
    const auto g = reader_window_geometry(0, inner->width, physical_left, physical_right, WorkArea{0, inner->width});
    if (!asked) stored.reset();
    const double reader = std::max<double>(static_cast<double>(inner->width) - g.left - g.right, 0);
    return ReaderExpansionResult{g.left / s, g.right / s, base.width / s, reader / s};
  }

  auto outer = window.outer_size();
  if (!outer) return error_of(outer.error());
  auto inner = window.inner_size();
  if (!inner) return error_of(inner.error());
  // The geometry works on inner widths, so the frame is taken off the work area: outer 1216 and
  // inner 1200 leave 1904 of 1920. Signed 64-bit arithmetic keeps the difference from wrapping.
  const std::int64_t frame = std::max<std::int64_t>(static_cast<std::int64_t>(outer->width) - inner->width, 0);
  std::optional<WorkArea> area;
  if (auto monitor = window.current_monitor(); monitor && *monitor) {
    const auto &m = **monitor;
    area = WorkArea{m.work_area_position.x, static_cast<std::uint32_t>(std::max<std::int64_t>(
                                                static_cast<std::int64_t>(m.work_area_size.width) - frame, 0))};
  }
  const auto g = reader_window_geometry(base.x, base.width, physical_left, physical_right, area);

  auto current = window.inner_size();
  if (!current) return error_of(current.error());
  const platform::LogicalSize size{g.width / s, base.height / s};
  const platform::LogicalPosition position{g.x / s, base.y / s};
  const bool shrinking = g.width < current->width;
  for (int step = 0; step < 2; ++step) {
    // Shrinking sets the size first, then the position; growing, or an equal width, moves first.
    // The other order could push the wide window past the right edge between the two steps.
    const bool size_step = (step == 0) == shrinking;
    auto done = size_step ? window.set_size(size) : window.set_position(position);
    if (!done) return error_of(done.error());
  }
  // Reached only when both steps succeeded, so a failed return to the base can be tried again.
  if (!asked) stored.reset();
  const double reader = std::max<double>(static_cast<double>(g.width) - g.left - g.right, 0);
  return ReaderExpansionResult{g.left / s, g.right / s, base.width / s, reader / s};
}

void on_resized(platform::Window &window, const std::filesystem::path &file, const ReaderExpansion &expansion) {
  if (!expansion.should_persist_size()) return;
  for (auto query :
       {&platform::Window::is_maximized, &platform::Window::is_fullscreen, &platform::Window::is_minimized}) {
    auto answer = (window.*query)();
    // An unanswered query also stops the save, so a size of doubtful origin does not replace the
    // stored one.
    if (!answer || *answer) return;
  }
  auto inner = window.inner_size();
  if (!inner) return;
  auto scale = window.scale_factor();
  if (!scale) return;
  const SavedSize size{inner->width / *scale, inner->height / *scale};
  if (!is_usable(size)) return;
  if (auto saved = save_size_file(file, size); !saved) {
    std::fprintf(stderr, "Could not save window size: %s\n", saved.error().text().c_str());
  }
}

void restore_size(std::shared_ptr<platform::Window> window, const std::filesystem::path &data_dir,
                  std::shared_ptr<ReaderExpansion> expansion) {
  const auto file = data_dir / kWindowSizeFile;
  if (auto text = read_file(file)) {
    if (auto saved = parse_saved_size(*text); saved && is_usable(*saved)) {
      SavedSize size = *saved;
      if (auto monitor = window->current_monitor(); monitor && *monitor) {
        const auto &m = **monitor;
        const double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
        // The work area is physical and the saved size logical: 2560 pixels at scale 2 allow a
        // width of 1280.
        size = fit_to_work_area(size, m.work_area_size.width / scale, m.work_area_size.height / scale);
      }
      (void)window->set_size({size.width, size.height});
      center(*window);
    }
  }
  // Added even when no size was restored. The path and the shared expansion are captured by value,
  // because the listener runs after this function has returned.
  window->add_event_listener([file, expansion](platform::Window &target, const platform::WindowEvent &event) {
    if (event.kind != platform::WindowEvent::Kind::Resized) return;
    on_resized(target, file, *expansion);
  });
}

}  // namespace desktop_window
